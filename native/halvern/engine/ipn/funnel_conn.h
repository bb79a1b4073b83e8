// File: ipn/funnel_conn.h
//
// A connection of public ingress, handed on with the target the public client
// asked for and the address it came from; every connection call is the
// wrapped connection's.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "net/netio/forwarding_conn.h"
#include "net/netip/netip.h"

namespace halvern::ipn {

class FunnelConn final : public netio::ForwardingConn {
 public:
  FunnelConn(std::shared_ptr<netio::Conn> conn, std::string target, netip::AddrPort src)
      : ForwardingConn(std::move(conn)), Target(std::move(target)), Src(src) {}

  const std::shared_ptr<netio::Conn>& Conn() const { return c_; }

  const std::string Target;  // host:port
  const netip::AddrPort Src;
};

}  // namespace halvern::ipn
