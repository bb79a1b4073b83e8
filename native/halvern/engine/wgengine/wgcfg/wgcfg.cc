#include "wgengine/wgcfg/wgcfg.h"

#include <algorithm>
#include <thread>

#include "base/hex.h"

namespace halvern::wgcfg {
namespace {

const int kProcessorsAtStart = int(std::thread::hardware_concurrency());

}  // namespace

bool Equal(const Config* a, const Config* b) {
  if (a == nullptr || b == nullptr) return a == b;
  bool keys = a->PrivateKey.Equal(b->PrivateKey);  // constant time
  if (!keys || a->Addresses.size() != b->Addresses.size()) return false;
  for (size_t i = 0; i < a->Addresses.size(); i++) {
    if (a->Addresses[i] != b->Addresses[i]) return false;
  }
  return true;
}

std::shared_ptr<Config> Clone(const Config* c) {
  if (c == nullptr) return nullptr;
  return std::make_shared<Config>(*c);
}

wireguard::DeviceCounters& Metrics() {
  static wireguard::DeviceCounters counters;
  return counters;
}

const std::atomic<int64_t>* MetricByName(std::string_view name) {
  auto& m = Metrics();
  const std::atomic<int64_t>* all[] = {
      &m.initiation_tx_attempt_initial, &m.initiation_tx_attempt_retry,   &m.response_tx_attempt,
      &m.cookie_reply_tx_attempt,       &m.handshake_initiator_completed, &m.handshake_responder_completed,
      &m.transport_rx_dropped_replay,
  };
  static_assert(std::size(all) == std::size(kMetricNames));
  for (size_t i = 0; i < std::size(kMetricNames); i++) {
    if (kMetricNames[i] == name) return all[i];
  }
  return nullptr;
}

size_t QueueSize(int processors) { return size_t(std::clamp(4 * std::max(processors, 1), 1, 1024)); }

std::shared_ptr<wireguard::Device> NewDevice(std::shared_ptr<wireguard::Tun> tun,
                                             std::shared_ptr<wireguard::Bind> bind,
                                             wireguard::DeviceLogger logger) {
  wireguard::DeviceOptions opts;
  opts.inbound_queue_size = QueueSize(kProcessorsAtStart);
  opts.outbound_queue_size = QueueSize(kProcessorsAtStart);
  opts.counters = &Metrics();
  return wireguard::Device::New(std::move(tun), std::move(bind), std::move(logger), opts);
}

wireguard::PeerLookupFunc NewPeerLookupFunc(logger::Logf logf, PeerConfigFunc fn,
                                            std::shared_ptr<wireguard::Bind> bind) {
  return [logf = std::move(logf), fn = std::move(fn),
          bind = std::move(bind)](const wireguard::Key& k) -> std::optional<wireguard::PeerConfig> {
    std::optional<PeerConfig> cfg = fn(key::NodePublicFromRaw32(k));
    if (!cfg) return std::nullopt;
    auto ep = bind->ParseEndpoint(HexEncode(k));
    if (!ep.ok()) {
      logf("wgcfg: failed to parse endpoint for peer %x: %v", std::string(k.begin(), k.begin() + 8), ep.error());
      return std::nullopt;
    }
    wireguard::PeerConfig pc;
    pc.allowed_ips = cfg->AllowedIPs;
    pc.preshared_key = cfg->PresharedKey;
    pc.endpoint = *ep;
    return pc;
  };
}

}  // namespace halvern::wgcfg
