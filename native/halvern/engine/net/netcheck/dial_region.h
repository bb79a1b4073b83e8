// File: net/netcheck/dial_region.h
//
// Dialing a relay region over TLS, as the relay client does for a real
// connection: a TCP connection to one of the region's relay nodes, then the
// TLS handshake with the node's host name. The latency check rides on the
// connection this returns, so the handshake is not part of what it times.
#pragma once

#include <memory>

#include "base/result.h"
#include "corvcfg/zuzu.h"
#include "net/netmon/monitor.h"
#include "net/tlsconn/certificate.h"
#include "net/tlsconn/conn.h"
#include "runtime/context.h"
#include "types/logger/logger.h"

namespace halvern::netcheck {

struct RegionConn {
  std::shared_ptr<tlsconn::Conn> tls;
  std::shared_ptr<netio::Conn> raw;  // the TCP connection under tls
  corvcfg::ZUZUNode node;            // the node dialled
};

struct RegionDialer {
  logger::Logf logf;
  std::shared_ptr<netmon::Monitor> mon;
  std::shared_ptr<const tlsconn::CertPool> roots;  // none: the system's

  // Dials the first relay node (not STUN-only) of the region, at its
  // literal address or its host name, on its relay port (443 when 0). A
  // dial failure is "dialRegion(<id>): <error>"; a handshake failure is
  // the handshake's error; an ended ctx gives ctx's error. On success the
  // caller owns both connections.
  Result<RegionConn> DialRegionTLS(const Context& ctx, const corvcfg::ZUZURegion& reg) const;
};

}  // namespace halvern::netcheck
