/*
 * Builds a set of addresses as a list of ranges. Adding only appends, so until Build the list may
 * be unsorted and overlapping. Removal cuts each stored range on its own and therefore works on
 * such a list too. Build sorts and merges once at the end, and Contains relies on that form, since
 * it looks at a single candidate range.
 */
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

void IPSet::Builder::Normalize() {
  std::sort(ranges_.begin(), ranges_.end(), StartsBefore);
  std::vector<IPRange> merged;
  for (const IPRange& r : ranges_) {
    if (!merged.empty() && merged.back().From().Is4() == r.From().Is4()) {
      IPRange& last = merged.back();
      const U128 start = ValueOf(r.From()), end = ValueOf(last.To());
      // Sorted by start, so start > end means start >= 1.
      if (start <= end || start - 1 == end) {
        // A nested range adds nothing: after 10-20, 12-15 keeps the end at 20, while 21-30 touches
        // it and moves the end to 30.
        if (ValueOf(r.To()) > end) last = IPRange(last.From(), r.To());
        continue;
      }
    }
    merged.push_back(r);
  }
  ranges_ = std::move(merged);
}

void IPSet::Builder::RemovePrefix(const netip::Prefix& p) { RemoveRange(IPRange::FromPrefix(p)); }

void IPSet::Builder::RemoveRange(const IPRange& r) {
  if (!r.IsValid()) return;
  const bool is4 = r.From().Is4();
  const U128 lo = ValueOf(r.From()), hi = ValueOf(r.To());
  std::vector<IPRange> kept;
  // A hint, not a bound: overlapping ranges can each be split in two.
  kept.reserve(ranges_.size() + 1);
  for (const IPRange& have : ranges_) {
    const U128 from = ValueOf(have.From()), to = ValueOf(have.To());
    if (have.From().Is4() != is4 || to < lo || from > hi) {
      kept.push_back(have);
      continue;
    }
    // lo > from implies lo >= 1, and hi < to implies hi < max.
    if (from < lo) kept.emplace_back(have.From(), AddrOfValue(lo - 1, is4));
    // Both ends can survive: removing 12-15 from 10-20 keeps 10-11 and 16-20.
    if (hi < to) kept.emplace_back(AddrOfValue(hi + 1, is4), have.To());
  }
  ranges_ = std::move(kept);
}

IPSet IPSet::Builder::Build() && {
  Normalize();
  IPSet set;
  set.ranges_ = std::move(ranges_);
  return set;
}

bool IPSet::Contains(const netip::Addr& a) const {
  if (!a.IsValid()) return false;
  const IPRange probe(a, a);
  // The last range starting at or before the address.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), probe, StartsBefore);
  // At begin() no range starts early enough. Otherwise one check is enough, because earlier ranges
  // end before this one starts.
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
