#include "net/ipset/ipset.h"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

namespace halvern::ipset {
namespace {

using U128 = unsigned __int128;

U128 Bits128(const netip::Addr& a) { return (U128(a.hi()) << 64) | a.lo(); }

// Disjoint address intervals per family, sorted, for sets too large to scan.
class IntervalTable {
 public:
  explicit IntervalTable(std::span<const netip::Prefix> prefixes) {
    for (const netip::Prefix& p : prefixes) {
      if (!p.IsValid()) continue;
      // IPv4 is held in its mapped form, so its prefix sits 96 bits deeper.
      const int bits = p.addr().Is4() ? 96 + p.bits() : p.bits();
      const U128 host = bits == 0 ? ~U128(0) : (U128(1) << (128 - bits)) - 1;
      const U128 first = Bits128(p.addr()) & ~host;
      (p.addr().Is4() ? v4_ : v6_).push_back({first, first | host});
    }
    Merge(v4_);
    Merge(v6_);
  }

  bool Contains(const netip::Addr& a) const {
    if (!a.Zone().empty()) return false;
    if (a.Is4()) return Find(v4_, Bits128(a));
    if (a.Is6()) return Find(v6_, Bits128(a));
    return false;
  }

 private:
  struct Interval {
    U128 first, last;
  };

  static void Merge(std::vector<Interval>& v) {
    std::sort(v.begin(), v.end(), [](const Interval& x, const Interval& y) { return x.first < y.first; });
    std::vector<Interval> out;
    for (const Interval& iv : v) {
      if (!out.empty() && iv.first <= out.back().last) {
        out.back().last = std::max(out.back().last, iv.last);
      } else {
        out.push_back(iv);
      }
    }
    v = std::move(out);
  }

  static bool Find(const std::vector<Interval>& v, U128 x) {
    auto it = std::upper_bound(v.begin(), v.end(), x, [](U128 k, const Interval& iv) { return k < iv.first; });
    return it != v.begin() && x <= std::prev(it)->last;
  }

  std::vector<Interval> v4_, v6_;
};

bool AllSingle(std::span<const netip::Prefix> prefixes) {
  return std::all_of(prefixes.begin(), prefixes.end(), [](const netip::Prefix& p) { return p.IsSingleIP(); });
}

}  // namespace

namespace internal {

Form FormFor(std::span<const netip::Prefix> prefixes) {
  const size_t n = prefixes.size();
  if (n == 0) return Form::kNone;
  if (AllSingle(prefixes)) return n == 1 ? Form::kOneAddr : n == 2 ? Form::kTwoAddrs : Form::kAddrSet;
  if (n == 1) return Form::kOnePrefix;
  return n <= 6 ? Form::kPrefixScan : Form::kPrefixTable;
}

}  // namespace internal

ContainsIPFunc NewContainsIPFunc(std::span<const netip::Prefix> prefixes) {
  switch (internal::FormFor(prefixes)) {
    case internal::Form::kNone: {
      static const ContainsIPFunc kNever = [](const netip::Addr&) { return false; };
      return kNever;
    }
    case internal::Form::kOneAddr:
      return [a = prefixes[0].addr()](const netip::Addr& x) { return x == a; };
    case internal::Form::kTwoAddrs:
      return [a = prefixes[0].addr(), b = prefixes[1].addr()](const netip::Addr& x) { return x == a || x == b; };
    case internal::Form::kAddrSet: {
      auto addrs = std::make_shared<std::unordered_set<netip::Addr>>();
      for (const netip::Prefix& p : prefixes) addrs->insert(p.addr());
      return [set = std::shared_ptr<const std::unordered_set<netip::Addr>>(std::move(addrs))](const netip::Addr& x) {
        return set->contains(x);
      };
    }
    case internal::Form::kOnePrefix:
      return [p = prefixes[0]](const netip::Addr& x) { return p.Contains(x); };
    case internal::Form::kPrefixScan:
      return [ps = std::vector<netip::Prefix>(prefixes.begin(), prefixes.end())](const netip::Addr& x) {
        for (const netip::Prefix& p : ps) {
          if (p.Contains(x)) return true;
        }
        return false;
      };
    case internal::Form::kPrefixTable:
      return [t = std::make_shared<const IntervalTable>(prefixes)](const netip::Addr& x) { return t->Contains(x); };
  }
  return nullptr;
}

}  // namespace halvern::ipset
