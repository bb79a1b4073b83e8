// File: ipn/peerapi/backend.h
//
// The backend operations that the peer API server and its route handlers
// call, and nothing more: the local backend implements them; tests use a fake.
// Every method may be called from any connection's task and takes the
// backend's own locks, so none may be called with those locks held.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>

#include "base/error.h"
#include "corvcfg/ids.h"
#include "corvcfg/node.h"
#include "net/netip/netip.h"
#include "types/netmap/netmap.h"

namespace halvern::qvd {
class System;
}
namespace halvern::filter {
class Filter;
}
namespace halvern::ipnext {
class Extension;
}

namespace halvern::peerapi {

class Backend {
 public:
  virtual ~Backend() = default;

  // A node and its owner.
  struct WhoIsResult {
    corvcfg::NodeView node;
    corvcfg::UserProfileView profile;
  };
  // The node that owns ipp for proto ("tcp"), and its owner's profile; none
  // when unknown.
  virtual std::optional<WhoIsResult> WhoIs(const std::string& proto, const netip::AddrPort& ipp) = 0;
  // The current network map without its peers; null before the first.
  virtual std::shared_ptr<const netmap::NetworkMap> NetMapNoPeers() = 0;
  // The peer capabilities the current packet filter grants to src.
  virtual std::optional<corvcfg::PeerCapMap> PeerCaps(const netip::Addr& src) = 0;
  // The preferences advertise both default routes.
  virtual bool OfferingExitNode() = 0;
  // An app connector runs.
  virtual bool OfferingAppConnector() = 0;
  // Whether a peer using this node as exit node may resolve name.
  virtual bool allowExitNodeDNSProxyToServeName(std::string_view name) = 0;
  // Lets the app connector learn addresses from a DNS response.
  virtual Error ObserveDNSResponse(std::span<const uint8_t> res) = 0;
  // The current packet filter; null when none.
  virtual std::shared_ptr<const filter::Filter> GetFilter() = 0;
  // The engine runs only on its userspace TCP/IP stack (no TUN device).
  virtual bool OnlyNetstack() = 0;
  // The active extension of that concrete type; null when none.
  virtual std::shared_ptr<ipnext::Extension> FindExtension(std::type_index type) = 0;
  // The system container; may be null in tests.
  virtual qvd::System* Sys() = 0;
};

// The backend's extension of concrete type T; null when none.
template <typename T>
std::shared_ptr<T> GetExt(Backend& b) {
  return std::static_pointer_cast<T>(b.FindExtension(std::type_index(typeid(T))));
}

}  // namespace halvern::peerapi
