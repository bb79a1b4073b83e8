#include "wgengine/wgcfg/wgcfg.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "util/clientmetric/clientmetric.h"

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
  // Never destroyed: the published metrics read it for the life of the process.
  static wireguard::DeviceCounters* const counters = [] {
    auto* c = new wireguard::DeviceCounters;
    const std::pair<std::string_view, const std::atomic<int64_t>*> published[] = {
        {"wireguard_message_initiation_tx_attempt_initial", &c->initiation_tx_attempt_initial},
        {"wireguard_message_initiation_tx_attempt_retry", &c->initiation_tx_attempt_retry},
        {"wireguard_message_response_tx_attempt", &c->response_tx_attempt},
        {"wireguard_message_cookie_reply_tx_attempt", &c->cookie_reply_tx_attempt},
        {"wireguard_handshake_initiator_completed", &c->handshake_initiator_completed},
        {"wireguard_handshake_responder_completed", &c->handshake_responder_completed},
        {"wireguard_message_transport_rx_dropped_replay", &c->transport_rx_dropped_replay},
    };
    for (const auto& m : published) {
      clientmetric::NewCounterFunc(m.first, [v = m.second] { return v->load(std::memory_order_relaxed); });
    }
    return c;
  }();
  return *counters;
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
