#include "platform/wireguard/allowed_ips.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace halvern::wireguard {
namespace allowed_ips_internal {

// An address as 128 bits, most significant first; IPv4 fills the top 32.
struct Bits128 {
  uint64_t hi = 0, lo = 0;
};

// A node holds a prefix, the peer that owns it (null for a branch point
// without one) and the subtrees where the next bit is 0 and 1. Nodes reachable
// from a snapshot never change.
struct Node {
  Bits128 key;  // masked to `bits`
  int bits = 0;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Node> child[2];
  uint64_t epoch = 0;  // the writer's epoch that made it; only that epoch may change it
};

}  // namespace allowed_ips_internal

namespace {

using allowed_ips_internal::Bits128;
using allowed_ips_internal::Node;
using NodePtr = std::shared_ptr<Node>;

Bits128 Masked(Bits128 k, int bits) {
  if (bits <= 0) return {};
  if (bits < 64) return {k.hi & (~uint64_t{0} << (64 - bits)), 0};
  if (bits == 64) return {k.hi, 0};
  if (bits < 128) return {k.hi, k.lo & (~uint64_t{0} << (128 - bits))};
  return k;
}

// Bit `i` (0: most significant); `i` < 128.
int BitAt(Bits128 k, int i) { return int(i < 64 ? k.hi >> (63 - i) & 1 : k.lo >> (127 - i) & 1); }

int CommonPrefixLength(Bits128 a, Bits128 b) {
  if (uint64_t x = a.hi ^ b.hi) return std::countl_zero(x);
  if (uint64_t x = a.lo ^ b.lo) return 64 + std::countl_zero(x);
  return 128;
}

uint64_t Be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

Bits128 KeyOf(const netip::Addr& a) {
  if (a.Is4()) return {(a.lo() & 0xffffffff) << 32, 0};
  return {a.hi(), a.lo()};
}

Peer* LongestMatch(const Node* n, Bits128 k, int max_bits) {
  Peer* best = nullptr;
  while (n && CommonPrefixLength(n->key, k) >= n->bits) {
    if (n->peer) best = n->peer.get();
    if (n->bits >= max_bits) break;
    n = n->child[BitAt(k, n->bits)].get();
  }
  return best;
}

}  // namespace

// One family's trie under construction. Between two Freeze calls, nodes
// copied or made are private to the writer and are changed in place, so a
// batch of changes copies each shared node at most once.
class AllowedIPs::Trie {
 public:
  // Returns the peer that held exactly this prefix before.
  std::shared_ptr<Peer> Insert(Bits128 key, int bits, const std::shared_ptr<Peer>& peer) {
    std::shared_ptr<Peer> old;
    Insert(root_, Masked(key, bits), bits, peer, &old);
    return old;
  }
  void Remove(Bits128 key, int bits) { Remove(root_, Masked(key, bits), bits); }

  // The current tree for a snapshot; later changes copy what they touch.
  std::shared_ptr<const Node> Freeze() {
    epoch_++;
    return root_;
  }

 private:
  NodePtr Leaf(Bits128 key, int bits, const std::shared_ptr<Peer>& peer) const {
    auto n = std::make_shared<Node>();
    n->key = key;
    n->bits = bits;
    n->peer = peer;
    n->epoch = epoch_;
    return n;
  }

  // The node in `slot`, made private to this epoch.
  Node* Own(NodePtr& slot) const {
    if (slot->epoch != epoch_) {
      slot = std::make_shared<Node>(*slot);
      slot->epoch = epoch_;
    }
    return slot.get();
  }

  // Recursion depth is bounded by the address length: bits grow down a path.
  void Insert(NodePtr& slot, Bits128 key, int bits, const std::shared_ptr<Peer>& peer,
              std::shared_ptr<Peer>* old) const {
    if (!slot) {
      slot = Leaf(key, bits, peer);
      return;
    }
    const int common = std::min({CommonPrefixLength(slot->key, key), slot->bits, bits});
    if (common == slot->bits) {
      Node* n = Own(slot);
      if (n->bits == bits) {
        *old = std::exchange(n->peer, peer);
        return;
      }
      Insert(n->child[BitAt(key, n->bits)], key, bits, peer, old);
      return;
    }
    // The new prefix sits above `slot`: as its parent, or beside it under a
    // new branch point at the bits they share.
    NodePtr above = common == bits ? Leaf(key, bits, peer) : Leaf(Masked(key, common), common, nullptr);
    const int side = BitAt(slot->key, common);
    above->child[side] = std::move(slot);
    if (common != bits) above->child[1 - side] = Leaf(key, bits, peer);
    slot = std::move(above);
  }

  bool Remove(NodePtr& slot, Bits128 key, int bits) const {
    if (!slot || slot->bits > bits || CommonPrefixLength(slot->key, key) < slot->bits) return false;
    if (slot->bits == bits) {
      if (!slot->peer) return false;
      Own(slot)->peer = nullptr;
    } else {
      const int side = BitAt(key, slot->bits);
      NodePtr child = slot->child[side];
      if (!Remove(child, key, bits)) return false;
      Own(slot)->child[side] = std::move(child);
    }
    // A branch point without a peer is kept only while it still branches.
    if (!slot->peer && !(slot->child[0] && slot->child[1])) {
      NodePtr only = slot->child[0] ? slot->child[0] : slot->child[1];
      slot = std::move(only);
    }
    return true;
  }

  NodePtr root_;
  uint64_t epoch_ = 1;
};

Peer* AllowedIPs::Snapshot::Lookup(const netip::Addr& a) const {
  if (a.Is4()) return LongestMatch(v4_.get(), KeyOf(a), 32);
  if (a.Is6()) return LongestMatch(v6_.get(), KeyOf(a), 128);
  return nullptr;
}

Peer* AllowedIPs::Snapshot::Lookup4(const uint8_t a[4]) const {
  if (!v4_) return nullptr;
  uint64_t v = uint64_t(a[0]) << 24 | uint64_t(a[1]) << 16 | uint64_t(a[2]) << 8 | a[3];
  return LongestMatch(v4_.get(), {v << 32, 0}, 32);
}

Peer* AllowedIPs::Snapshot::Lookup16(const uint8_t a[16]) const {
  if (!v6_) return nullptr;
  return LongestMatch(v6_.get(), {Be64(a), Be64(a + 8)}, 128);
}

AllowedIPs::AllowedIPs()
    : v4_(std::make_unique<Trie>()), v6_(std::make_unique<Trie>()), snap_(std::make_shared<Snapshot>()) {}

AllowedIPs::~AllowedIPs() = default;

void AllowedIPs::Set(const std::shared_ptr<Peer>& peer, const std::vector<netip::Prefix>& prefixes) {
  PrefixSet wanted;
  for (const auto& p : prefixes) {
    if (p.IsValid()) wanted.insert(p.Masked());
  }
  MutexLock l(mu_);
  PrefixSet& held = by_peer_[peer.get()];
  for (const auto& p : held) {
    if (!wanted.contains(p)) (p.addr().Is4() ? *v4_ : *v6_).Remove(KeyOf(p.addr()), p.bits());
  }
  for (const auto& p : wanted) {
    if (held.contains(p)) continue;
    std::shared_ptr<Peer> old = (p.addr().Is4() ? *v4_ : *v6_).Insert(KeyOf(p.addr()), p.bits(), peer);
    if (old && old != peer) {
      auto it = by_peer_.find(old.get());
      it->second.erase(p);
      if (it->second.empty()) by_peer_.erase(it);
    }
  }
  if (wanted.empty()) {
    by_peer_.erase(peer.get());
  } else {
    held = std::move(wanted);
  }
  Publish();
}

void AllowedIPs::RemovePeer(Peer* peer) {
  MutexLock l(mu_);
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return;
  for (const auto& p : it->second) (p.addr().Is4() ? *v4_ : *v6_).Remove(KeyOf(p.addr()), p.bits());
  by_peer_.erase(it);
  Publish();
}

std::vector<netip::Prefix> AllowedIPs::PrefixesOf(Peer* peer) const {
  MutexLock l(mu_);
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return {};
  std::vector<netip::Prefix> out(it->second.begin(), it->second.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::shared_ptr<const AllowedIPs::Snapshot> AllowedIPs::Load() const {
  MutexLock l(mu_);
  return snap_;
}

void AllowedIPs::Publish() {
  auto s = std::make_shared<Snapshot>();
  s->v4_ = v4_->Freeze();
  s->v6_ = v6_->Freeze();
  snap_ = std::move(s);
}

}  // namespace halvern::wireguard
