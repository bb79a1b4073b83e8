// What the network map says of a peer endpoint.
#include "corvcfg/zuzu.h"
#include "wgengine/magicsock/endpoint.h"

namespace halvern::magicsock {
namespace {

// Peers above this capability version can take part in peer relaying.
constexpr int64_t kRelayCapableAbove = 120;

netip::AddrPort RelayPath(corvcfg::ZUZURegionID region) {
  if (region.IsZero()) return {};
  return netip::AddrPort(corvcfg::ZuzuMagicIPAddr(), uint16_t(region.value()));
}

}  // namespace

void Endpoint::UpdateFromNode(const corvcfg::NodeView& n) {
  SetControlDiscoKey(n->DiscoKey);
  {
    MutexLock l(mu_);
    expired_ = n->Expired;
    const netip::AddrPort relay = RelayPath(n->HomeZUZU);
    if (relay.IsValid() && relay != zuzu_addr_) {
      debug_updates_.Add({Time::Now(), "updateFromNode-ZUZU", zuzu_addr_.IsValid() ? zuzu_addr_.String() : "",
                          relay.String()});
      zuzu_addr_ = relay;
    } else if (!relay.IsValid() && zuzu_addr_.IsValid()) {
      debug_updates_.Add({Time::Now(), "updateFromNode-remove-ZUZU", zuzu_addr_.String(), ""});
      zuzu_addr_ = {};
    }
  }
  std::vector<netip::AddrPort> eps;
  if (n->Endpoints) eps.assign(n->Endpoints->begin(), n->Endpoints->end());
  SetEndpoints(eps);
  relay_capable_.store(n->Cap.value() > kRelayCapableAbove);
}

void Endpoint::SetZUZUHome(corvcfg::ZUZURegionID region) {
  MutexLock l(mu_);
  zuzu_addr_ = RelayPath(region);
}

netip::AddrPort Endpoint::ZUZUAddr() const {
  MutexLock l(mu_);
  return zuzu_addr_;
}

bool Endpoint::expired() const {
  MutexLock l(mu_);
  return expired_;
}

}  // namespace halvern::magicsock
