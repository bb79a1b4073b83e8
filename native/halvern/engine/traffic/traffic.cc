/*
 * Scores each candidate once per node ID, then sorts by score with a pair hash as the tie-break.
 * ScoresFor fills the cache up front, but Score also fills gaps on demand, even in the middle of a
 * sort.
 */
#include "traffic/traffic.h"

#include <algorithm>
#include <array>

namespace halvern::traffic {

namespace {

void putBE64(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; i--) {
    // Writes the lowest byte last: 258 ends in bytes 1, 2.
    out[i] = uint8_t(v);
    v >>= 8;
  }
}

uint64_t splitMix64Finalize(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

uint64_t FNV1a64(std::span<const uint8_t> b) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint8_t c : b) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

int NodeHasher::Compare(corvcfg::NodeID a, corvcfg::NodeID b) const {
  const uint64_t ha = (*this)(a), hb = (*this)(b);
  // Compared rather than subtracted, since a 64-bit difference would not fit the int result.
  if (ha != hb) return ha < hb ? -1 : 1;
  if (a != b) return a < b ? -1 : 1;
  return 0;
}

NodeHasher MakeRendezvousHasher(corvcfg::NodeID self) {
  // self is captured by value, so the hasher may outlive this call.
  return NodeHasher([self](corvcfg::NodeID peer) {
    std::array<uint8_t, 16> buf;
    putBE64(buf.data(), uint64_t(self.value()));
    putBE64(buf.data() + 8, uint64_t(peer.value()));
    return splitMix64Finalize(FNV1a64(buf));
  });
}

Score Scores::Score(const corvcfg::NodeView& n) {
  if (!scores_) scores_.emplace();
  const int64_t id = int64_t(n->ID.value());
  // A cached score wins, so a later priority change for the same ID goes unseen by this object.
  if (auto it = scores_->find(id); it != scores_->end()) return it->second;
  traffic::Score s = 0;
  if (n->Hostinfo.Valid() && n->Hostinfo->Location) s = n->Hostinfo->Location->Priority;
  scores_->emplace(id, s);
  return s;
}

void Scores::ScorePeers(const std::vector<corvcfg::NodeView>& nodes) {
  if (nodes.empty()) return;
  // The size is only a bucket count hint that spares rehashing.
  if (!scores_) scores_.emplace(nodes.size());
  for (const auto& n : nodes) Score(n);
}

void Scores::SortNodes(std::vector<corvcfg::NodeView>& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [this](const corvcfg::NodeView& a, const corvcfg::NodeView& b) {
    const traffic::Score sa = Score(a), sb = Score(b);
    if (sa != sb) return sa > sb;
    // Compare puts the lower hash first; asking for > 0 reverses that, and equal nodes yield false
    // as a strict ordering requires.
    return hash_.Compare(a->ID, b->ID) > 0;
  });
}

Scores ScoresFor(corvcfg::NodeID self, const std::vector<corvcfg::NodeView>& nodes) {
  Scores s(self, MakeRendezvousHasher(self));
  s.ScorePeers(nodes);
  return s;
}

}  // namespace halvern::traffic
