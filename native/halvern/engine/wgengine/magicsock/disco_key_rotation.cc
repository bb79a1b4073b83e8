// The own disco key's replacement, and disco keys carried inside the
// tunnel: advertised to each peer when its session is established, and
// adopted from a peer's advertisement.
#include "net/packet/qvmp.h"
#include "wgengine/magicsock/client_metrics.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

// The own mesh address of a's family that can source a packet to a: a
// single-address prefix of the own node.
std::optional<netip::Addr> SelfIPMatchingFamily(const corvcfg::NodeView& self, const netip::Addr& a) {
  if (!self->Addresses) return std::nullopt;
  for (const netip::Prefix& p : *self->Addresses) {
    if (p.IsSingleIP() && p.addr().BitLen() == a.BitLen()) return p.addr();
  }
  return std::nullopt;
}

}  // namespace

bool Endpoint::SetQVMPDiscoKey(const key::DiscoPublic& k) {
  if (!disco_.UpdateQVMP(k)) return false;
  MutexLock l(mu_);
  trust_best_addr_until_ = {};
  InvalidateDiscoPathLocked();
  return true;
}

void Conn::RotateDiscoKey() {
  const key::DiscoPrivate fresh = key::NewDisco();
  std::string old_short;
  bool running = false;
  {
    MutexLock l(mu_);
    old_short = disco_atomic_.Load()->short_;
    disco_atomic_.Set(fresh);
    // Each record's shared key was made with the old private key.
    disco_info_.clear();
    running = !closed_;
  }
  logf_("magicsock: rotated disco key from %v to %v", old_short, fresh.Public().ShortString());
  if (running) ReSTUN("disco-key-rotation");
}

void Conn::HandleDiscoKeyAdvertisement(const corvcfg::NodeView& node, const key::DiscoPublic& k) {
  if (k.IsZero()) {
    logf_("[v1] magicsock: received zero disco key update from %v", node->StableID);
    return;
  }
  logf_("[v1] magicsock: received disco key update %v from %v", k.ShortString(), node->StableID);
  Client().qvmp_disco_key_advertisement_received->Add(1);

  MutexLock l(mu_);
  std::shared_ptr<Endpoint> ep = peer_map_.EndpointForNodeKey(node->Key);
  if (!ep) {
    logf_("magicsock: endpoint not found for node %v", node->Key.ShortString());
    return;
  }
  EndpointDiscoPtr d = ep->disco().Load();
  const key::DiscoPublic old = d ? d->qvmp_key : key::DiscoPublic();
  if (old == k) {
    Client().qvmp_disco_key_advertisement_unchanged->Add(1);
    logf_("[v1] magicsock: disco key did not change for node %v", node->Key.ShortString());
    return;
  }
  // Taking another node's key would route the pongs and call-me-maybes
  // meant for that node to this one.
  for (const std::shared_ptr<Endpoint>& other : peer_map_.EndpointsWithDiscoKey(k)) {
    if (other == ep) continue;
    logf_("magicsock: refusing disco key %v from node %v: in use by node %v", k.ShortString(),
          node->Key.ShortString(), other->public_key().ShortString());
    return;
  }
  ep->SetQVMPDiscoKey(k);
  peer_map_.UpsertEndpoint(ep);
  DiscoInfoForKnownPeerLocked(k);
  if (!old.IsZero() && !peer_map_.KnownPeerDiscoKey(old)) disco_info_.erase(old);
  logf_("magicsock: updated disco key for peer %v to %v", node->Key.ShortString(), k.ShortString());
  Client().qvmp_disco_key_advertisement_applied->Add(1);
}

std::vector<uint8_t> Conn::PriorityMessageForPeer(const key::NodePublic& k) {
  auto fail = [] {
    Client().qvmp_disco_key_advertisement_error->Add(1);
    return std::vector<uint8_t>();
  };
  const key::DiscoPublic own = DiscoPublicKey();
  if (own.IsZero()) return fail();
  corvcfg::NodeView self;
  std::shared_ptr<Endpoint> ep;
  {
    MutexLock l(mu_);
    self = self_;
    ep = peer_map_.EndpointForNodeKey(k);
  }
  if (!ep || !self.Valid()) return fail();
  // It would not understand the packet.
  if (ep->wireguard_only()) return {};
  const netip::Addr dst = ep->node_addr();
  std::optional<netip::Addr> src = SelfIPMatchingFamily(self, dst);
  if (!src) return fail();
  Result<std::vector<uint8_t>> pkt = packet::QVMPDiscoKeyAdvertisement{*src, dst, own}.Marshal();
  if (!pkt.ok()) return fail();
  Client().qvmp_disco_key_advertisement_sent->Add(1);
  return *std::move(pkt);
}

wireguard::PriorityMessageFunc Conn::PriorityMessageHook() {
  return [weak = weak_from_this()](const wireguard::Key& k) {
    auto c = weak.lock();
    return c ? c->PriorityMessageForPeer(key::NodePublicFromRaw32(k)) : std::vector<uint8_t>();
  };
}

}  // namespace halvern::magicsock
