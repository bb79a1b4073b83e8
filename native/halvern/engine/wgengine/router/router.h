// File: wgengine/router/router.h
//
// What the OS routing should look like (`Config`), the `Router` that applies
// it, and the no-op router used where the host has no routing to program.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/netip/netip.h"
#include "types/logger/logger.h"

namespace halvern::router {

// Prefix lists are optional: an absent list is not the same as an empty one.
struct Config {
  static constexpr std::string_view kTypeName = "router.Config";

  std::optional<std::vector<netip::Prefix>> LocalAddrs;
  std::optional<std::vector<netip::Prefix>> Routes;
  std::optional<std::vector<netip::Prefix>> LocalRoutes;
  int NewMTU = 0;
  std::optional<std::vector<netip::Prefix>> SubnetRoutes;
  bool SNATSubnetRoutes = false;
  bool StatefulFiltering = false;
  int NetfilterMode = 0;
  std::string NetfilterKind;
  bool RemoveCGNATDropRule = false;
};

// Both absent: true; one absent: false; otherwise every field equal.
bool Equal(const Config* a, const Config* b);
// A copy with its own prefix lists; absent stays absent.
std::shared_ptr<Config> Clone(const Config* c);

// The magic socket's UDP socket of one network ("udp4" or "udp6") was bound
// to a new port.
struct PortUpdate {
  static constexpr std::string_view kTypeName = "router.PortUpdate";
  uint16_t UDPPort = 0;
  std::string EndpointNetwork;
};

class Router {
 public:
  virtual ~Router() = default;
  virtual Error Close() = 0;
  // Applies cfg; null clears every setting.
  virtual Error Set(const Config* cfg) = 0;
  virtual Error Up() = 0;
};

// A router that only logs that it does nothing.
std::shared_ptr<Router> NewFake(logger::Logf logf);

}  // namespace halvern::router
