// File: wgengine/magicsock/relay_candidates.cc
#include "wgengine/magicsock/relay_candidates.h"

#include "corvcfg/capability.h"

namespace halvern::magicsock {

namespace {

// The home region is narrowed to 16 bits, the width the candidate stores.
CandidatePeerRelay CandidateOf(const corvcfg::NodeView& n) {
  return {n->Key, n->DiscoKey, static_cast<uint16_t>(n->HomeZUZU.value())};
}

// self_exempt lifts the capability version floor for the self node alone; the filter grant is
// still required of it.
bool Qualifies(const filter::Filter* f, const corvcfg::NodeView& n, const corvcfg::NodeView& self, bool self_exempt) {
  if (!n.Valid()) return false;
  const bool is_self = self_exempt && self.Valid() && n->ID == self->ID;
  if (!is_self && n->Cap.value() <= kMaxCapVerWithoutPeerRelays) return false;
  return NodeHasCap(f, n, self, PeerCapabilityRelayTarget());
}

}  // namespace

const std::string& PeerCapabilityRelayTarget() {
  // Allocated once and never destroyed, so the reference stays usable even during static
  // destruction at exit.
  static const std::string& cap = *new std::string(corvcfg::CapabilityName("relay-target"));
  return cap;
}

bool NodeHasCap(const filter::Filter* f, const corvcfg::NodeView& src, const corvcfg::NodeView& dst,
                std::string_view cap) {
  if (f == nullptr || !src.Valid() || !dst.Valid() || src->UnsignedPeerAPIOnly) return false;
  for (const netip::Prefix& sp : *src->Addresses) {
    if (!sp.IsSingleIP()) continue;
    for (const netip::Prefix& dp : *dst->Addresses) {
      if (!dp.IsSingleIP() || dp.addr().BitLen() != sp.addr().BitLen()) continue;
      const std::optional<corvcfg::PeerCapMap> caps = f->CapsWithValues(sp.addr(), dp.addr());
      // The first pair of the same family decides, granted or not. A v6 source with a v4-only
      // destination finds no pair, and the loop goes on to the next source address.
      return caps && caps->contains(corvcfg::peercap::Cap(cap));
    }
  }
  return false;
}

std::optional<CandidatePeerRelay> RelayCandidate(const filter::Filter* f, const corvcfg::NodeView& n,
                                                 const corvcfg::NodeView& self) {
  if (!Qualifies(f, n, self, false)) return std::nullopt;
  return CandidateOf(n);
}

std::set<CandidatePeerRelay> RelayServersSet(const filter::Filter* f, const corvcfg::NodeView& self,
                                             std::span<const corvcfg::NodeView> peers) {
  std::set<CandidatePeerRelay> out;
  for (const corvcfg::NodeView& n : peers) {
    if (Qualifies(f, n, self, true)) out.insert(CandidateOf(n));
  }
  // The filter must grant the capability from self to self. Being a set, it holds one entry even
  // if self is also among the peers.
  if (Qualifies(f, self, self, true)) out.insert(CandidateOf(self));
  return out;
}

}  // namespace halvern::magicsock
