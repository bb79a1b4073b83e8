#include "platform/tcpip/seq_range_set.h"

#include <iterator>

namespace halvern::tcpip {

bool SeqRangeSet::Add(SeqNum start, SeqNum end) {
  if (!(start < end)) return true;
  // The first range that may touch [start, end): the one starting at or
  // before start when it reaches start, else the next one.
  auto it = r_.upper_bound(start);
  if (it != r_.begin()) {
    auto prev = std::prev(it);
    if (start <= prev->second) it = prev;
  }
  if (it == r_.end() || end < it->first) {
    if (r_.size() >= kMaxRanges) return false;
    r_.emplace_hint(it, start, end);
    bytes_ += start.SizeTo(end);
    return true;
  }
  const SeqNum s = Min(it->first, start);
  SeqNum e = end;
  while (it != r_.end() && it->first <= e) {
    e = Max(e, it->second);
    bytes_ -= it->first.SizeTo(it->second);
    it = r_.erase(it);
  }
  r_.emplace_hint(it, s, e);
  bytes_ += s.SizeTo(e);
  return true;
}

void SeqRangeSet::RemoveBelow(SeqNum seq) {
  while (!r_.empty()) {
    auto it = r_.begin();
    const SeqNum s = it->first, e = it->second;
    if (e <= seq) {
      bytes_ -= s.SizeTo(e);
      r_.erase(it);
      continue;
    }
    if (s < seq) {
      bytes_ -= s.SizeTo(seq);
      r_.erase(it);
      r_.emplace_hint(r_.begin(), seq, e);
    }
    return;
  }
}

std::optional<SeqRange> SeqRangeSet::Find(SeqNum seq) const {
  auto it = r_.upper_bound(seq);
  if (it == r_.begin()) return std::nullopt;
  --it;
  if (!(seq < it->second)) return std::nullopt;
  return SeqRange{it->first, it->second};
}

std::optional<SeqRange> SeqRangeSet::NextAfter(SeqNum seq) const {
  auto it = r_.upper_bound(seq);
  if (it == r_.end()) return std::nullopt;
  return SeqRange{it->first, it->second};
}

uint32_t SeqRangeSet::Covered(SeqNum start, SeqNum end) const {
  auto it = r_.upper_bound(start);
  if (it != r_.begin()) --it;
  uint32_t n = 0;
  for (; it != r_.end() && it->first < end; ++it) {
    const SeqNum s = Max(it->first, start), e = Min(it->second, end);
    if (s < e) n += s.SizeTo(e);
  }
  return n;
}

SeqNum SeqRangeSet::NextGap(SeqNum from) const {
  // Touching ranges are merged, so the end of the range holding `from` is a gap.
  const auto r = Find(from);
  return r ? r->end : from;
}

}  // namespace halvern::tcpip
