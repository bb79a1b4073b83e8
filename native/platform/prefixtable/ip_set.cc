#include "platform/prefixtable/ip_set.h"

#include <algorithm>

#include "platform/prefixtable/u128.h"

namespace halvern::prefixtable {
namespace {

// IPv4 before IPv6, then by first address.
bool StartsBefore(const IPRange& a, const IPRange& b) {
  if (a.From().Is4() != b.From().Is4()) return a.From().Is4();
  return ValueOf(a.From()) < ValueOf(b.From());
}

}  // namespace

void IPSet::Builder::AddPrefix(const netip::Prefix& p) { AddRange(IPRange::FromPrefix(p)); }

void IPSet::Builder::AddRange(const IPRange& r) {
  if (!r.IsValid()) return;
  const bool is4 = r.From().Is4();
  // Without zones, so that equal address sets compare equal.
  ranges_.emplace_back(AddrOfValue(ValueOf(r.From()), is4), AddrOfValue(ValueOf(r.To()), is4));
}

IPSet IPSet::Builder::Build() && {
  std::sort(ranges_.begin(), ranges_.end(), StartsBefore);
  IPSet set;
  for (const IPRange& r : ranges_) {
    if (!set.ranges_.empty() && set.ranges_.back().From().Is4() == r.From().Is4()) {
      IPRange& last = set.ranges_.back();
      const U128 start = ValueOf(r.From()), end = ValueOf(last.To());
      // Sorted by start, so start > end means start >= 1.
      if (start <= end || start - 1 == end) {
        if (ValueOf(r.To()) > end) last = IPRange(last.From(), r.To());
        continue;
      }
    }
    set.ranges_.push_back(r);
  }
  return set;
}

bool IPSet::Contains(const netip::Addr& a) const {
  if (!a.IsValid()) return false;
  const IPRange probe(a, a);
  // The last range starting at or before the address.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), probe, StartsBefore);
  return it != ranges_.begin() && std::prev(it)->Contains(a);
}

std::vector<netip::Prefix> IPSet::Prefixes() const {
  std::vector<netip::Prefix> out;
  for (const IPRange& r : ranges_) {
    auto ps = r.Prefixes();
    out.insert(out.end(), ps.begin(), ps.end());
  }
  return out;
}

}  // namespace halvern::prefixtable
