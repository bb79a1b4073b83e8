// File: platform/prefixtable/table.h
//
// Table<V>: a persistent longest-prefix-match table from IPv4 and IPv6
// prefixes to values, one path-compressed binary trie per family.
//
// A Table is an immutable value: Insert and Delete return a new table that
// shares every node off the changed path with the old one, so a table that
// has been handed to readers is never touched and readers need no lock.
// Copying a Table copies two references. Tables may be read from any number
// of threads at once.
//
// Builder batches many changes: between two Build calls the nodes it has
// copied or made are its own and are changed in place, so a batch copies each
// shared node at most once. Every Build starts a new batch; tables returned
// earlier stay as they were. A Builder is used by one thread at a time.
//
// Prefixes are stored masked; invalid prefixes are never stored (Insert and
// Delete ignore them, Get finds nothing). An IPv4-mapped IPv6 prefix is IPv6.
// Zones are ignored.
//
// Equality compares contents (prefixes and values), in time proportional to
// the parts the two tables do not share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "net/netip/netip.h"
#include "platform/prefixtable/bits.h"

namespace halvern::prefixtable {
namespace table_internal {

// A fresh batch number for a Builder; never 0, never reused.
uint64_t NewEpoch();

// A node holds a prefix, maybe a value (a branch point without one has two
// children), and the subtrees where the next bit is 0 and 1.
template <class V>
struct Node {
  Key128 key;  // masked to `bits`
  int bits = 0;
  std::optional<V> value;
  std::shared_ptr<Node> child[2];
  uint64_t epoch = 0;  // the batch that made it; only that batch may change it
};

}  // namespace table_internal

template <class V>
class Table {
 public:
  class Builder;

  Table() = default;

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  // The value stored for exactly this prefix (masked first); null when none.
  const V* Get(const netip::Prefix& p) const {
    if (!p.IsValid()) return nullptr;
    const Key128 k = MaskedKey(KeyOf(p.addr()), p.bits());
    for (const Node* n = Root(p.addr().Is4()).get(); n; n = n->child[BitAt(k, n->bits)].get()) {
      if (n->bits > p.bits() || CommonPrefixLength(n->key, k) < n->bits) return nullptr;
      if (n->bits == p.bits()) return n->value ? &*n->value : nullptr;
    }
    return nullptr;
  }

  // The value of the longest stored prefix that contains the address; null
  // when none does.
  const V* Lookup(const netip::Addr& a) const {
    if (a.Is4()) return LongestMatch(v4_.get(), KeyOf(a), 32);
    if (a.Is6()) return LongestMatch(v6_.get(), KeyOf(a), 128);
    return nullptr;
  }
  // The longest stored prefix that contains the address, with its value;
  // nullopt when none does.
  std::optional<std::pair<netip::Prefix, const V*>> LookupPrefix(const netip::Addr& a) const {
    if (!a.Is4() && !a.Is6()) return std::nullopt;
    const int max_bits = a.Is4() ? 32 : 128;
    const Key128 k = KeyOf(a);
    const Node* best = nullptr;
    for (const Node* n = Root(a.Is4()).get(); n && CommonPrefixLength(n->key, k) >= n->bits;
         n = n->child[BitAt(k, n->bits)].get()) {
      if (n->value) best = n;
      if (n->bits >= max_bits) break;
    }
    if (best == nullptr) return std::nullopt;
    return std::make_pair(netip::Prefix(AddrOfKey(best->key, a.Is4()), best->bits), &*best->value);
  }
  // The same for raw network-order address bytes, as read from a packet.
  const V* Lookup4(const uint8_t a[4]) const { return v4_ ? LongestMatch(v4_.get(), KeyOf4(a), 32) : nullptr; }
  const V* Lookup16(const uint8_t a[16]) const {
    return v6_ ? LongestMatch(v6_.get(), KeyOf16(a), 128) : nullptr;
  }

  [[nodiscard]] Table Insert(const netip::Prefix& p, V v) const {
    Builder b(*this);
    b.Insert(p, std::move(v));
    return b.Build();
  }
  [[nodiscard]] Table Delete(const netip::Prefix& p) const {
    Builder b(*this);
    b.Delete(p);
    return b.Build();
  }

  // Calls f(prefix, value) for every entry: IPv4 before IPv6, then by
  // address, a shorter prefix before the longer ones it contains.
  template <class F>
  void ForEach(F&& f) const {
    Walk(v4_.get(), true, f);
    Walk(v6_.get(), false, f);
  }

  friend bool operator==(const Table& a, const Table& b) {
    return a.size_ == b.size_ && SameTree(a.v4_.get(), b.v4_.get()) && SameTree(a.v6_.get(), b.v6_.get());
  }

 private:
  using Node = table_internal::Node<V>;
  using NodePtr = std::shared_ptr<Node>;

  const NodePtr& Root(bool is4) const { return is4 ? v4_ : v6_; }

  static const V* LongestMatch(const Node* n, Key128 k, int max_bits) {
    const V* best = nullptr;
    while (n && CommonPrefixLength(n->key, k) >= n->bits) {
      if (n->value) best = &*n->value;
      if (n->bits >= max_bits) break;
      n = n->child[BitAt(k, n->bits)].get();
    }
    return best;
  }

  template <class F>
  static void Walk(const Node* n, bool is4, F& f) {
    if (!n) return;
    if (n->value) f(netip::Prefix(AddrOfKey(n->key, is4), n->bits), *n->value);
    Walk(n->child[0].get(), is4, f);
    Walk(n->child[1].get(), is4, f);
  }

  // The trie of a set of prefixes has one shape, so equal contents means
  // equal trees.
  static bool SameTree(const Node* a, const Node* b) {
    if (a == b) return true;
    if (!a || !b || a->bits != b->bits || !(a->key == b->key) || a->value != b->value) return false;
    return SameTree(a->child[0].get(), b->child[0].get()) && SameTree(a->child[1].get(), b->child[1].get());
  }

  NodePtr v4_, v6_;
  size_t size_ = 0;
};

template <class V>
class Table<V>::Builder {
 public:
  explicit Builder(Table base = {}) : t_(std::move(base)), epoch_(table_internal::NewEpoch()) {}

  // Stores v for the prefix and returns the value it replaces, if any.
  std::optional<V> Insert(const netip::Prefix& p, V v) {
    std::optional<V> old;
    if (!p.IsValid()) return old;
    const Key128 k = MaskedKey(KeyOf(p.addr()), p.bits());
    Insert(RootOf(p), k, p.bits(), v, old);
    if (!old) t_.size_++;
    return old;
  }

  // Removes the prefix and returns its value, if it was stored.
  std::optional<V> Delete(const netip::Prefix& p) {
    std::optional<V> old;
    if (!p.IsValid()) return old;
    Delete(RootOf(p), MaskedKey(KeyOf(p.addr()), p.bits()), p.bits(), old);
    if (old) t_.size_--;
    return old;
  }

  // The current contents, as in Table.
  const V* Get(const netip::Prefix& p) const { return t_.Get(p); }
  size_t Size() const { return t_.size_; }

  // The current contents as a table; later changes copy what they touch.
  Table Build() {
    epoch_ = table_internal::NewEpoch();
    return t_;
  }

 private:
  NodePtr& RootOf(const netip::Prefix& p) { return p.addr().Is4() ? t_.v4_ : t_.v6_; }

  NodePtr Leaf(Key128 key, int bits, std::optional<V> v) const {
    auto n = std::make_shared<Node>();
    n->key = key;
    n->bits = bits;
    n->value = std::move(v);
    n->epoch = epoch_;
    return n;
  }

  // The node in `slot`, made private to this batch.
  Node* Own(NodePtr& slot) const {
    if (slot->epoch != epoch_) {
      slot = std::make_shared<Node>(*slot);
      slot->epoch = epoch_;
    }
    return slot.get();
  }

  // Recursion depth is bounded by the address length: bits grow down a path.
  void Insert(NodePtr& slot, Key128 key, int bits, V& v, std::optional<V>& old) const {
    if (!slot) {
      slot = Leaf(key, bits, std::move(v));
      return;
    }
    const int common = std::min({CommonPrefixLength(slot->key, key), slot->bits, bits});
    if (common == slot->bits) {
      Node* n = Own(slot);
      if (n->bits == bits) {
        old = std::exchange(n->value, std::move(v));
        return;
      }
      Insert(n->child[BitAt(key, n->bits)], key, bits, v, old);
      return;
    }
    // The new prefix sits above `slot`: as its parent, or beside it under a
    // new branch point at the bits they share.
    NodePtr above = common == bits ? Leaf(key, bits, std::move(v)) : Leaf(MaskedKey(key, common), common, {});
    const int side = BitAt(slot->key, common);
    above->child[side] = std::move(slot);
    if (common != bits) above->child[1 - side] = Leaf(key, bits, std::move(v));
    slot = std::move(above);
  }

  void Delete(NodePtr& slot, Key128 key, int bits, std::optional<V>& old) const {
    if (!slot || slot->bits > bits || CommonPrefixLength(slot->key, key) < slot->bits) return;
    if (slot->bits == bits) {
      if (!slot->value) return;
      old = std::exchange(Own(slot)->value, std::nullopt);
    } else {
      const int side = BitAt(key, slot->bits);
      NodePtr child = slot->child[side];
      Delete(child, key, bits, old);
      if (!old) return;
      Own(slot)->child[side] = std::move(child);
    }
    // A branch point without a value is kept only while it still branches.
    if (!slot->value && !(slot->child[0] && slot->child[1])) {
      NodePtr only = slot->child[0] ? slot->child[0] : slot->child[1];
      slot = std::move(only);
    }
  }

  Table t_;
  uint64_t epoch_;
};

}  // namespace halvern::prefixtable
