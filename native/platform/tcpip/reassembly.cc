#include "platform/tcpip/reassembly.h"

#include <algorithm>
#include <cstring>

#include "platform/tcpip/wire.h"

namespace halvern::tcpip {

void Reassembler::Drop(std::unordered_map<Key, Pending, KeyHash>::iterator it) {
  bytes_ -= it->second.bytes;
  ++dropped_;
  pending_.erase(it);
}

void Reassembler::Expire(Time now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    auto next = std::next(it);
    if (now.Sub(it->second.first_seen) >= opts_.timeout) Drop(it);
    it = next;
  }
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
  Key key{f.network_protocol, f.protocol, f.fragment_id, f.src, f.dst};
  auto it = pending_.find(key);
  if (it == pending_.end()) {
    it = pending_.emplace(key, Pending{}).first;
    it->second.first_seen = now;
  }
  Pending& p = it->second;
  if ((p.total != 0 && end > p.total) || (!f.more_fragments && p.total != 0 && end != p.total) ||
      (!f.more_fragments && !p.have.empty() && p.have.back().second > end)) {
    Drop(it);
    return false;
  }
  bool overlap = false;
  for (const auto& [s, e] : p.have) {
    if (s < end && start < e) overlap = true;
  }
  if (overlap && f.network_protocol == kEtherTypeIPv6) {
    Drop(it);
    return false;
  }
  if (end > p.data.size()) {
    const size_t old_cap = p.data.capacity();
    if (bytes_ + end - std::min<size_t>(old_cap, end) > opts_.max_bytes) {
      Drop(it);
      return false;
    }
    p.data.resize(end);
    bytes_ += p.data.capacity() - old_cap;
    p.bytes += p.data.capacity() - old_cap;
  }
  std::memcpy(p.data.data() + start, f.payload.data(), f.payload.size());
  p.have.emplace_back(start, end);
  std::sort(p.have.begin(), p.have.end());
  std::vector<std::pair<uint32_t, uint32_t>> merged;
  for (const auto& r : p.have) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  p.have.swap(merged);
  if (!f.more_fragments) p.total = end;
  if (p.total == 0 || p.have.size() != 1 || p.have[0].first != 0 || p.have[0].second != p.total) return false;
  PacketBufferPtr d = NewPacketBuffer(p.total, PacketBuffer::kDefaultHeadroom);
  d->Append({p.data.data(), p.total});
  bytes_ -= p.bytes;
  pending_.erase(it);
  *out = std::move(d);
  return true;
}

}  // namespace halvern::tcpip
