// File: ipn/peerapi/peerapi.h
//
// The peer API's public surface for route handlers: the view of the calling
// peer that a handler receives (`PeerAPIHandler`), the process-wide path
// registry that features fill at start-up, and the helpers that form another
// node's peer API URL.
//
//   peerapi::RegisterPeerAPIHandler("/v0/put/", [](peerapi::PeerAPIHandler& h,
//       httpapi::ResponseWriter& w, const httpapi::Request& r) { ... });
//
// The registry is not locked: register during process start-up only, before
// any peer API server exists.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "corvcfg/ids.h"
#include "corvcfg/node.h"
#include "ipn/peerapi/backend.h"
#include "net/httpapi/httpapi.h"
#include "net/netip/netip.h"
#include "types/logger/logger.h"
#include "types/netmap/netmap.h"

namespace halvern::peerapi {

// The calling peer of one connection, as a route handler sees it. Fixed when
// the connection is accepted; safe to use from the connection's task only
// while the handler runs.
class PeerAPIHandler {
 public:
  virtual ~PeerAPIHandler() = default;
  // Whether the peer may read the debug routes.
  virtual bool CanDebug() const = 0;
  // Neither node is tagged and both belong to the same owner.
  virtual bool IsSelfUntagged() const = 0;
  virtual peerapi::Backend& LocalBackend() const = 0;
  // The backend's log function with "peerapi: " before the format.
  virtual logger::Logf Logf() const = 0;
  // For verbose lines: "[v1] peerapi: " before the format. A handler without
  // the backend's own function marks the line behind its prefix.
  virtual logger::Logf Logfv1() const { return logger::WithPrefix(Logf(), "[v1] "); }
  virtual corvcfg::NodeView Peer() const = 0;
  // What the packet filter grants the peer's address (empty when nothing).
  virtual corvcfg::PeerCapMap PeerCaps() const = 0;
  virtual netip::AddrPort RemoteAddr() const = 0;
  virtual corvcfg::NodeView Self() const = 0;
};

using RouteHandler =
    std::function<void(PeerAPIHandler& h, httpapi::ResponseWriter& w, const httpapi::Request& r)>;

// Stores h under the exact path, and also as a prefix when path ends in "/".
// A path registered twice aborts the process with "duplicate PeerAPI handler
// %q".
void RegisterPeerAPIHandler(const std::string& path, RouteHandler h);
// Stores h as a prefix only (a prefix without a trailing "/" matches any
// path that begins with it). A prefix registered twice aborts the process.
void RegisterPeerAPIPrefixHandler(const std::string& prefix, RouteHandler h);

// The registered handler of that exact path; null when none.
const RouteHandler* LookupPeerAPIHandler(const std::string& path);
// The handler of the first registered prefix that begins path; null when
// none.
const RouteHandler* LookupPeerAPIPrefixHandler(const std::string& path);

// The capability names this package tests: the node capability "debug" and
// the peer capabilities "debug-peer" and "ingress" under the capability
// origin.
const corvcfg::nodecap::Cap& CapDebug();
const corvcfg::peercap::Cap& CapDebugPeer();
const corvcfg::peercap::Cap& CapIngress();

// "http://<addr>:<port>" ("[addr]" for IPv6); empty for port 0 or an invalid
// address.
std::string PeerAPIURL(const netip::Addr& ip, uint16_t port);

// The peer's peer API over IPv4 when this node has an IPv4 address and the
// peer announces "peerapi4", else over IPv6 likewise with "peerapi6"; empty
// otherwise, or without a map, a peer or its host information.
std::string PeerAPIBase(const netmap::NetworkMap* nm, const corvcfg::NodeView& peer);

// The IPv4 and IPv6 peer API ports that n announces ("peerapi4",
// "peerapi6"; the last of each wins); (0, 0) without n or its host
// information.
std::pair<uint16_t, uint16_t> PeerAPIPorts(const corvcfg::NodeView& n);

}  // namespace halvern::peerapi
