// File: platform/tcpip/seq_range_set.h
//
// A set of disjoint, sorted sequence-number ranges [start, end). The receiver
// uses it for data held out of order, the sender for what the peer SACKed
// (RFC 2018). All ranges are assumed to lie within 2^31 of each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/tcpip/seqnum.h"

namespace halvern::tcpip {

struct SeqRange {
  SeqNum start;
  SeqNum end;
  uint32_t size() const { return start.SizeTo(end); }
};

class SeqRangeSet {
 public:
  // Adds [start, end), merging with overlapping or touching ranges; returns
  // the index of the range that now contains it.
  size_t Add(SeqNum start, SeqNum end);
  // Drops everything below `seq` (trimming a range that straddles it).
  void RemoveBelow(SeqNum seq);
  void Clear() { r_.clear(); }

  bool empty() const { return r_.empty(); }
  size_t size() const { return r_.size(); }
  const SeqRange& operator[](size_t i) const { return r_[i]; }
  const SeqRange& front() const { return r_.front(); }
  const SeqRange& back() const { return r_.back(); }
  // Total bytes in all ranges.
  uint64_t Bytes() const;
  // Whether seq lies in some range.
  bool Contains(SeqNum seq) const;
  // Bytes of [start, end) that lie in the set.
  uint32_t Covered(SeqNum start, SeqNum end) const;
  // The first byte at or after `from` that lies in no range.
  SeqNum NextGap(SeqNum from) const;

 private:
  std::vector<SeqRange> r_;
};

}  // namespace halvern::tcpip
