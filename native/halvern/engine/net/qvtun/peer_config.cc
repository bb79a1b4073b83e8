// File: net/qvtun/peer_config.cc
#include "net/qvtun/peer_config.h"

#include "base/sprintf.h"
#include "net/packet/checksum/checksum.h"

namespace halvern::qvtun {
namespace {

// Decides from one peer config table which address a packet should carry and whether its peer is
// jailed. The peer is found by destination for outbound packets and by source for inbound ones.
// Snat and Dnat apply SelectSrcIP and MapDstIP to a parsed packet and leave it untouched when the
// address stays the same.
const PeerRoute* Lookup(const PeerConfigTable* t, const netip::Addr& a) {
  if (t == nullptr) return nullptr;
  const std::shared_ptr<const PeerRoute>* r = t->byIP->Lookup(a);
  return r == nullptr ? nullptr : r->get();
}

}  // namespace

std::string String(const PeerConfigTable* t) {
  if (t == nullptr) return "peerConfigTable(nil)";
  return Sprintf("peerConfigTable{nativeAddr4: %v, nativeAddr6: %v}", t->nativeAddr4, t->nativeAddr6);
}

bool OutboundPacketIsJailed(const PeerConfigTable* t, const packet::Parsed& p) {
  const PeerRoute* r = Lookup(t, p.Dst.addr());
  return r != nullptr && r->Jailed;
}

bool InboundPacketIsJailed(const PeerConfigTable* t, const packet::Parsed& p) {
  const PeerRoute* r = Lookup(t, p.Src.addr());
  return r != nullptr && r->Jailed;
}

netip::Addr SelectSrcIP(const PeerConfigTable* t, const netip::Addr& src, const netip::Addr& dst) {
  if (t == nullptr) return src;
  if (src.Is4() ? src != t->nativeAddr4 : src != t->nativeAddr6) return src;
  const PeerRoute* r = Lookup(t, dst);
  if (r == nullptr) return src;
  if (src.Is4() && r->MasqAddr4.IsValid()) return r->MasqAddr4;
  if (src.Is6() && r->MasqAddr6.IsValid()) return r->MasqAddr6;
  return src;
}

netip::Addr MapDstIP(const PeerConfigTable* t, const netip::Addr& src, const netip::Addr& dst) {
  const PeerRoute* r = Lookup(t, src);
  if (r == nullptr) return dst;
  if (dst.Is4() && t->nativeAddr4.IsValid() && dst == r->MasqAddr4) return t->nativeAddr4;
  if (dst.Is6() && t->nativeAddr6.IsValid() && dst == r->MasqAddr6) return t->nativeAddr6;
  return dst;
}

void Snat(const PeerConfigTable* t, packet::Parsed* p) {
  const netip::Addr old_src = p->Src.addr();
  const netip::Addr src = SelectSrcIP(t, old_src, p->Dst.addr());
  if (src != old_src) checksum::UpdateSrcAddr(p, src);
}

void Dnat(const PeerConfigTable* t, packet::Parsed* p) {
  const netip::Addr old_dst = p->Dst.addr();
  const netip::Addr dst = MapDstIP(t, p->Src.addr(), old_dst);
  if (dst != old_dst) checksum::UpdateDstAddr(p, dst);
}

}  // namespace halvern::qvtun
