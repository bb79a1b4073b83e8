/*
 * Classifies a set of prefixes by size and shape, then builds the matching closure for it. FormFor
 * makes the choice and NewContainsIPFunc switches on it, so the two must agree on what each form
 * requires of the set. The closures capture values or shared containers, never the caller's span,
 * so the prefixes may go away once the function is built.
 */
#include "net/ipset/ipset.h"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/prefixtable/prefix_set.h"

namespace halvern::ipset {
namespace {

// True for an empty span too, as std::all_of is.
bool AllSingle(std::span<const netip::Prefix> prefixes) {
  return std::all_of(prefixes.begin(), prefixes.end(), [](const netip::Prefix& p) { return p.IsSingleIP(); });
}

}  // namespace

namespace internal {

Form FormFor(std::span<const netip::Prefix> prefixes) {
  const size_t n = prefixes.size();
  // Must come before the AllSingle test, which an empty set passes and which would then pick
  // kAddrSet.
  if (n == 0) return Form::kNone;
  // Counts entries, not distinct addresses: the same /32 twice gives kTwoAddrs. One wider prefix
  // moves the whole set to the forms below, so seven /32s give kAddrSet, but six /32s and a /24
  // give kPrefixTable.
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
      // Held through a shared_ptr to const, so copies of the returned function share one set
      // instead of duplicating it.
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
      // The zone is tested before the lookup, so fe80::1%eth0 is refused even when the set holds
      // ::/0.
      return [set = std::make_shared<const prefixtable::PrefixSet>(std::vector<netip::Prefix>(prefixes.begin(), prefixes.end()))](
                 const netip::Addr& x) { return x.Zone().empty() && set->ContainsAddr(x); };
  }
  // Reached only for a value outside the enum; the function returned is empty, and calling it
  // throws std::bad_function_call.
  return nullptr;
}

}  // namespace halvern::ipset
