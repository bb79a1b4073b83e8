#include "platform/tcpip/seq_range_set.h"

namespace halvern::tcpip {

size_t SeqRangeSet::Add(SeqNum start, SeqNum end) {
  if (!(start < end)) return r_.size();
  // First range whose end is not before start (it may touch or overlap).
  size_t i = 0;
  while (i < r_.size() && r_[i].end < start) ++i;
  if (i == r_.size() || end < r_[i].start) {
    r_.insert(r_.begin() + static_cast<ptrdiff_t>(i), SeqRange{start, end});
    return i;
  }
  r_[i].start = Min(r_[i].start, start);
  r_[i].end = Max(r_[i].end, end);
  size_t j = i + 1;
  while (j < r_.size() && r_[j].start <= r_[i].end) {
    r_[i].end = Max(r_[i].end, r_[j].end);
    ++j;
  }
  r_.erase(r_.begin() + static_cast<ptrdiff_t>(i + 1), r_.begin() + static_cast<ptrdiff_t>(j));
  return i;
}

void SeqRangeSet::RemoveBelow(SeqNum seq) {
  size_t k = 0;
  while (k < r_.size() && r_[k].end <= seq) ++k;
  r_.erase(r_.begin(), r_.begin() + static_cast<ptrdiff_t>(k));
  if (!r_.empty() && r_[0].start < seq) r_[0].start = seq;
}

uint64_t SeqRangeSet::Bytes() const {
  uint64_t n = 0;
  for (const auto& r : r_) n += r.size();
  return n;
}

bool SeqRangeSet::Contains(SeqNum seq) const {
  for (const auto& r : r_) {
    if (seq < r.start) return false;
    if (seq < r.end) return true;
  }
  return false;
}

uint32_t SeqRangeSet::Covered(SeqNum start, SeqNum end) const {
  uint32_t n = 0;
  for (const auto& r : r_) {
    if (!(r.start < end)) break;
    const SeqNum s = Max(r.start, start), e = Min(r.end, end);
    if (s < e) n += s.SizeTo(e);
  }
  return n;
}

SeqNum SeqRangeSet::NextGap(SeqNum from) const {
  for (const auto& r : r_) {
    if (from < r.start) return from;
    if (from < r.end) from = r.end;
  }
  return from;
}

}  // namespace halvern::tcpip
