// File: devnet/svc/control_link.h
//
// `ControlLink`: what the service knows of devnet-control, whose registry it
// shares: its plain listener (the coordination requests are passed there)
// and its admin API (users, keys and nodes). Every call is bounded by five
// seconds; nothing of the service is locked across one.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/result.h"
#include "base/time.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"

namespace halvern::svc {

inline constexpr Duration kControlCallLimit = 5 * kSecond;

struct ControlLink {
  netip::AddrPort http;
  netip::AddrPort admin;
  std::string admin_token;

  // Status and body of one admin call.
  Result<std::pair<int, std::string>> Admin(const std::string& method, const std::string& path,
                                            const std::string& body) const;
  // A connection to the plain listener.
  Result<std::shared_ptr<netio::Conn>> DialHTTP() const;
};

}  // namespace halvern::svc
