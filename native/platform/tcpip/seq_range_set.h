// File: platform/tcpip/seq_range_set.h
//
// A set of disjoint, sorted sequence-number ranges [start, end). The receiver
// uses it for data held out of order, the sender for what the peer SACKed
// (RFC 2018). All ranges are assumed to lie within 2^31 of each other.
//
// The ranges sit in a balanced tree, so adding, looking up and dropping a
// range cost O(log n); their number is capped (as Linux bounds its
// out-of-order queue), so a peer that leaves a hole after every byte cannot
// make it grow without limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "platform/tcpip/seqnum.h"

namespace halvern::tcpip {

struct SeqRange {
  SeqNum start;
  SeqNum end;
  uint32_t size() const { return start.SizeTo(end); }
  friend bool operator==(const SeqRange& a, const SeqRange& b) { return a.start == b.start && a.end == b.end; }
};

// Orders sequence numbers that lie within 2^31 of each other, for ordered
// containers.
struct SeqLess {
  bool operator()(SeqNum a, SeqNum b) const { return a < b; }
};

class SeqRangeSet {
 public:
  static constexpr size_t kMaxRanges = 4096;

  // Adds [start, end), merging with overlapping or touching ranges. Returns
  // false, storing nothing, when that would take a range beyond kMaxRanges.
  bool Add(SeqNum start, SeqNum end);
  // Drops everything below `seq` (trimming a range that straddles it).
  void RemoveBelow(SeqNum seq);
  void Clear() {
    r_.clear();
    bytes_ = 0;
  }

  bool empty() const { return r_.empty(); }
  size_t size() const { return r_.size(); }
  SeqRange front() const { return {r_.begin()->first, r_.begin()->second}; }
  SeqRange back() const { return {r_.rbegin()->first, r_.rbegin()->second}; }
  // Total bytes in all ranges.
  uint64_t Bytes() const { return bytes_; }
  // Whether seq lies in some range.
  bool Contains(SeqNum seq) const { return Find(seq).has_value(); }
  // The range holding seq.
  std::optional<SeqRange> Find(SeqNum seq) const;
  // The first range that starts after seq.
  std::optional<SeqRange> NextAfter(SeqNum seq) const;
  // Bytes of [start, end) that lie in the set.
  uint32_t Covered(SeqNum start, SeqNum end) const;
  // The first byte at or after `from` that lies in no range.
  SeqNum NextGap(SeqNum from) const;
  // Calls f(range) from the highest range down while it returns true.
  template <typename F>
  void ForEachFromTop(F f) const {
    for (auto it = r_.rbegin(); it != r_.rend() && f(SeqRange{it->first, it->second}); ++it) {
    }
  }

 private:
  // start -> end
  std::map<SeqNum, SeqNum, SeqLess> r_;
  uint64_t bytes_ = 0;
};

}  // namespace halvern::tcpip
