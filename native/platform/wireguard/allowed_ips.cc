#include "platform/wireguard/allowed_ips.h"

#include <algorithm>

namespace halvern::wireguard {
namespace {

std::pair<uint64_t, uint64_t> Mask(uint64_t hi, uint64_t lo, int bits128) {
  if (bits128 <= 0) return {0, 0};
  if (bits128 < 64) return {hi & (~uint64_t{0} << (64 - bits128)), 0};
  if (bits128 == 64) return {hi, 0};
  if (bits128 < 128) return {hi, lo & (~uint64_t{0} << (128 - bits128))};
  return {hi, lo};
}

uint64_t Be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

}  // namespace

AllowedIPs::AllowedIPs() : snap_(std::make_shared<Snapshot>()) {}

Peer* AllowedIPs::Snapshot::LookupRaw(int family, uint64_t hi, uint64_t lo) const {
  const Family& f = family == 4 ? v4_ : v6_;
  int offset = family == 4 ? 96 : 0;
  for (int bits : f.lengths) {
    auto it = f.by_length[bits].find(Mask(hi, lo, bits + offset));
    if (it != f.by_length[bits].end()) return it->second.get();
  }
  return nullptr;
}

Peer* AllowedIPs::Snapshot::Lookup(const netip::Addr& a) const {
  if (a.Is4()) return LookupRaw(4, a.hi(), a.lo());
  if (a.Is6()) return LookupRaw(6, a.hi(), a.lo());
  return nullptr;
}

Peer* AllowedIPs::Snapshot::Lookup4(const uint8_t a[4]) const {
  if (v4_.lengths.empty()) return nullptr;
  uint64_t lo = uint64_t{0xffff} << 32 | uint64_t(a[0]) << 24 | uint64_t(a[1]) << 16 | uint64_t(a[2]) << 8 | a[3];
  return LookupRaw(4, 0, lo);
}

Peer* AllowedIPs::Snapshot::Lookup16(const uint8_t a[16]) const {
  if (v6_.lengths.empty()) return nullptr;
  return LookupRaw(6, Be64(a), Be64(a + 8));
}

void AllowedIPs::Set(const std::shared_ptr<Peer>& peer, const std::vector<netip::Prefix>& prefixes) {
  MutexLock l(mu_);
  std::erase_if(entries_, [&](const auto& e) { return e.second == peer; });
  for (const auto& p : prefixes) {
    if (!p.IsValid()) continue;
    netip::Prefix m = p.Masked();
    std::erase_if(entries_, [&](const auto& e) { return e.first == m; });
    entries_.emplace_back(m, peer);
  }
  RebuildLocked();
}

void AllowedIPs::RemovePeer(Peer* peer) {
  MutexLock l(mu_);
  std::erase_if(entries_, [&](const auto& e) { return e.second.get() == peer; });
  RebuildLocked();
}

std::vector<netip::Prefix> AllowedIPs::PrefixesOf(Peer* peer) const {
  MutexLock l(mu_);
  std::vector<netip::Prefix> out;
  for (const auto& e : entries_) {
    if (e.second.get() == peer) out.push_back(e.first);
  }
  return out;
}

std::shared_ptr<const AllowedIPs::Snapshot> AllowedIPs::Load() const {
  MutexLock l(mu_);
  return snap_;
}

void AllowedIPs::RebuildLocked() {
  auto s = std::make_shared<Snapshot>();
  s->v4_.by_length.resize(33);
  s->v6_.by_length.resize(129);
  for (const auto& [prefix, peer] : entries_) {
    const netip::Addr& a = prefix.addr();
    bool v4 = a.Is4();
    auto& fam = v4 ? s->v4_ : s->v6_;
    fam.by_length[prefix.bits()][Mask(a.hi(), a.lo(), prefix.bits() + (v4 ? 96 : 0))] = peer;
  }
  for (auto* fam : {&s->v4_, &s->v6_}) {
    for (int bits = int(fam->by_length.size()) - 1; bits >= 0; bits--) {
      if (!fam->by_length[bits].empty()) fam->lengths.push_back(bits);
    }
  }
  snap_ = std::move(s);
}

}  // namespace halvern::wireguard
