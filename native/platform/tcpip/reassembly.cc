/*
 * Rebuilds IP datagrams from fragments under limits on memory, count and age. Process expires old
 * entries, finds or creates the entry for a fragment, checks the fragment against what is held,
 * stores a copy, updates the memory charge and, once one range covers the whole datagram, copies
 * the pieces out. The list of pending datagrams, the index into it and the byte total must change
 * together, so entries leave through Remove.
 */
#include "platform/tcpip/reassembly.h"

#include <algorithm>
#include <cstring>

#include "platform/tcpip/wire.h"

namespace halvern::tcpip {
namespace {

// Adds [start, end) to a sorted list of disjoint ranges, joining those it
// overlaps or touches.
template <typename Range>
void AddRange(std::vector<Range>* have, uint32_t start, uint32_t end) {
  // `first` is the first range ending at or after start, `last` the first one beginning beyond
  // end. With [0, 8) and [16, 24) held, adding [8, 16) touches both and leaves [0, 24).
  auto first = std::lower_bound(have->begin(), have->end(), start,
                                [](const Range& r, uint32_t v) { return r.second < v; });
  auto last = std::upper_bound(first, have->end(), end, [](uint32_t v, const Range& r) { return v < r.first; });
  if (first == last) {
    have->insert(first, Range{start, end});
    return;
  }
  first->first = std::min(first->first, start);
  first->second = std::max(std::prev(last)->second, end);
  have->erase(std::next(first), last);
}

}  // namespace

void Reassembler::Remove(Queue::iterator it) {
  bytes_ -= it->charged;
  auto src = per_source_.find(it->key.src);
  if (--src->second == 0) per_source_.erase(src);
  // The key is read from the list node, so the node itself goes last.
  index_.erase(it->key);
  queue_.erase(it);
}

void Reassembler::Drop(Queue::iterator it) {
  ++dropped_;
  Remove(it);
}

// first_seen is set on creation and new entries join at the back, so the scan can stop at the
// first one still in time.
void Reassembler::Expire(Time now) {
  while (!queue_.empty() && now.Sub(queue_.front().first_seen) >= opts_.timeout) Drop(queue_.begin());
}

Reassembler::Queue::iterator Reassembler::FindOrCreate(const Key& key, Time now) {
  if (auto found = index_.find(key); found != index_.end()) return found->second;
  size_t& from_source = per_source_[key.src];
  if (from_source >= opts_.max_datagrams_per_source) return queue_.end();
  if (queue_.size() >= opts_.max_datagrams) Drop(queue_.begin());
  ++from_source;
  auto it = queue_.emplace(queue_.end());
  it->key = key;
  it->first_seen = now;
  index_.emplace(key, it);
  return it;
}

bool Reassembler::Recharge(Queue::iterator it) {
  // The entry, its queue node, and its index node with its bucket.
  constexpr size_t kBookkeeping = sizeof(Pending) + sizeof(Key) + 6 * sizeof(void*);
  const size_t cost = kBookkeeping + it->pieces.capacity() * sizeof(Piece) + it->piece_bytes +
                      it->have.capacity() * sizeof(Range);
  bytes_ = bytes_ - it->charged + cost;
  it->charged = cost;
  while (bytes_ > opts_.max_bytes) {
    // Compared before Drop, which invalidates the iterator. A datagram that is over the limit by
    // itself ends up evicting itself.
    const bool self = queue_.begin() == it;
    Drop(queue_.begin());
    if (self) return false;
  }
  return true;
}

bool Reassembler::Process(const IpPacket& f, Time now, PacketBufferPtr* out) {
  Expire(now);
  const uint32_t start = f.fragment_offset;
  const uint32_t end = start + static_cast<uint32_t>(f.payload.size());
  // Every fragment but the last carries a multiple of 8 bytes; nothing may
  // reach past the largest datagram.
  if (end > kMaxIPPacketSize || (f.more_fragments && f.payload.size() % 8 != 0) || f.payload.empty()) {
    ++dropped_;
    return false;
  }
  const auto it = FindOrCreate(Key{f.network_protocol, f.protocol, f.fragment_id, f.src, f.dst}, now);
  if (it == queue_.end()) {
    ++dropped_;
    return false;
  }
  Pending& p = *it;
  // Once the last fragment has fixed the total, nothing may pass it or set another, and a last
  // fragment may not end before bytes already held. This keeps the final copy inside its buffer:
  // with a total of 1000, a fragment ending at 1008 drops the datagram.
  if ((p.total != 0 && end > p.total) || (!f.more_fragments && p.total != 0 && end != p.total) ||
      (!f.more_fragments && !p.have.empty() && p.have.back().second > end)) {
    Drop(it);
    return false;
  }
  const auto after = std::upper_bound(p.have.begin(), p.have.end(), start,
                                      [](uint32_t v, const Range& r) { return v < r.second; });
  if (f.network_protocol == kEtherTypeIPv6 && after != p.have.end() && after->first < end) {
    Drop(it);
    return false;
  }
  p.pieces.push_back(Piece{start, std::vector<uint8_t>(f.payload.begin(), f.payload.end())});
  p.piece_bytes += p.pieces.back().bytes.capacity();
  AddRange(&p.have, start, end);
  if (!f.more_fragments) p.total = end;
  if (!Recharge(it)) return false;
  if (p.total == 0 || p.have.size() != 1 || p.have[0].first != 0 || p.have[0].second != p.total) return false;

  PacketBufferPtr d = NewPacketBuffer(p.total, PacketBuffer::kDefaultHeadroom);
  uint8_t* data = d->Append(p.total);
  for (const Piece& piece : p.pieces) std::memcpy(data + piece.start, piece.bytes.data(), piece.bytes.size());
  // Remove rather than Drop, since a completed datagram does not count as dropped. It also ends
  // `p`, so the copy has to come first.
  Remove(it);
  *out = std::move(d);
  return true;
}

}  // namespace halvern::tcpip
