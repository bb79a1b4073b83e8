// File: platform/prefixtable/prefix_set.h
//
// PrefixSet: a persistent set of IPv4 and IPv6 prefixes over Table, with the
// same sharing, thread-safety and masking rules.
#pragma once

#include <vector>

#include "net/netip/netip.h"
#include "platform/prefixtable/table.h"

namespace halvern::prefixtable {

class PrefixSet {
 public:
  class Builder;

  PrefixSet() = default;
  explicit PrefixSet(const std::vector<netip::Prefix>& prefixes);

  size_t Size() const { return t_.Size(); }
  bool Empty() const { return t_.Empty(); }
  // Exactly this prefix (masked first) is a member.
  bool Contains(const netip::Prefix& p) const { return t_.Get(p) != nullptr; }
  // Some member contains the address.
  bool ContainsAddr(const netip::Addr& a) const { return t_.Lookup(a) != nullptr; }

  [[nodiscard]] PrefixSet Insert(const netip::Prefix& p) const { return PrefixSet(t_.Insert(p, {})); }
  [[nodiscard]] PrefixSet Delete(const netip::Prefix& p) const { return PrefixSet(t_.Delete(p)); }

  // In Table's iteration order.
  std::vector<netip::Prefix> Prefixes() const;

  friend bool operator==(const PrefixSet&, const PrefixSet&) = default;

 private:
  struct Member {
    friend bool operator==(Member, Member) { return true; }
  };
  explicit PrefixSet(Table<Member> t) : t_(std::move(t)) {}

  Table<Member> t_;
};

// Batches changes as Table::Builder does.
class PrefixSet::Builder {
 public:
  explicit Builder(PrefixSet base = {}) : b_(std::move(base.t_)) {}

  // Whether the set changed.
  bool Insert(const netip::Prefix& p) { return p.IsValid() && !b_.Insert(p, {}); }
  bool Delete(const netip::Prefix& p) { return b_.Delete(p).has_value(); }
  bool Contains(const netip::Prefix& p) const { return b_.Get(p) != nullptr; }
  PrefixSet Build() { return PrefixSet(b_.Build()); }

 private:
  Table<Member>::Builder b_;
};

}  // namespace halvern::prefixtable
