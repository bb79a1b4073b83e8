// File: wgengine/wgcfg/wgcfg.h
//
// The node's WireGuard configuration, per-peer configuration given on demand,
// creation of the WireGuard device and the peer-lookup function through which
// the device learns peers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "net/netip/netip.h"
#include "platform/wireguard/device.h"
#include "types/key/node.h"
#include "types/logger/logger.h"

namespace halvern::wgcfg {

// The node's WireGuard configuration. Peers are not part of it: the device
// asks for them when it needs them.
struct Config {
  static constexpr std::string_view kTypeName = "wgcfg.Config";

  key::NodePrivate PrivateKey;  // zero: none
  std::vector<netip::Prefix> Addresses;
};

// Both absent: true; one absent: false; otherwise the keys (compared in
// constant time) and the address lists, position by position.
bool Equal(const Config* a, const Config* b);
// A copy with its own address list; absent stays absent.
std::shared_ptr<Config> Clone(const Config* c);

struct PeerConfig {
  std::vector<netip::Prefix> AllowedIPs;
  std::array<uint8_t, 32> PresharedKey{};  // zero: none
};

// The engine's answer to "what is this peer's configuration?".
using PeerConfigFunc = std::function<std::optional<PeerConfig>(const key::NodePublic&)>;

// The process-wide counters every device created here bumps. The first call
// publishes the seven handshake and replay counters as client metrics named
// "wireguard_..." (see wgcfg.cc), so they reach the metrics log.
wireguard::DeviceCounters& Metrics();

// Queue sizes for `processors`: four per processor, at most 1024.
size_t QueueSize(int processors);

// Creates the device over the TUN device and bind, with queues sized for the
// processors seen at process start and the counters above.
std::shared_ptr<wireguard::Device> NewDevice(std::shared_ptr<wireguard::Tun> tun,
                                             std::shared_ptr<wireguard::Bind> bind,
                                             wireguard::DeviceLogger logger);

// The device's lookup for keys it has no peer for: asks `fn`, then makes the
// peer's endpoint from the key's 64 hex digits through the bind.
wireguard::PeerLookupFunc NewPeerLookupFunc(logger::Logf logf, PeerConfigFunc fn,
                                            std::shared_ptr<wireguard::Bind> bind);

}  // namespace halvern::wgcfg
