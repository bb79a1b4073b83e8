/*
 * Keeps two records in step under one mutex: the prefix table, and the set of prefixes each peer
 * holds. Each change to them ends by publishing a new snapshot, so readers see a whole update or
 * none of it.
 */
#include "platform/wireguard/allowed_ips.h"

#include <algorithm>
#include <utility>

namespace halvern::wireguard {

// Starts with an empty snapshot, so Load has one to return before the first Set.
AllowedIPs::AllowedIPs() : snap_(std::make_shared<Snapshot>()) {}

AllowedIPs::~AllowedIPs() = default;

void AllowedIPs::Set(const std::shared_ptr<Peer>& peer, const std::vector<netip::Prefix>& prefixes) {
  PrefixSet wanted;
  for (const auto& p : prefixes) {
    if (p.IsValid()) wanted.insert(p.Masked());
  }
  MutexLock l(mu_);
  PrefixSet& held = by_peer_[peer.get()];
  for (const auto& p : held) {
    if (!wanted.contains(p)) table_.Delete(p);
  }
  for (const auto& p : wanted) {
    if (held.contains(p)) continue;
    std::optional<std::shared_ptr<Peer>> old = table_.Insert(p, peer);
    if (old && *old != peer) {
      // The prefix moved from another peer, whose set must lose it too, or a later RemovePeer
      // there would delete this peer's route. Erasing that entry leaves the reference held valid.
      auto it = by_peer_.find(old->get());
      it->second.erase(p);
      if (it->second.empty()) by_peer_.erase(it);
    }
  }
  if (wanted.empty()) {
    by_peer_.erase(peer.get());
  } else {
    held = std::move(wanted);
  }
  Publish();
}

void AllowedIPs::RemovePeer(Peer* peer) {
  MutexLock l(mu_);
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return;
  for (const auto& p : it->second) table_.Delete(p);
  by_peer_.erase(it);
  Publish();
}

std::vector<netip::Prefix> AllowedIPs::PrefixesOf(Peer* peer) const {
  MutexLock l(mu_);
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return {};
  std::vector<netip::Prefix> out(it->second.begin(), it->second.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::shared_ptr<const AllowedIPs::Snapshot> AllowedIPs::Load() const {
  MutexLock l(mu_);
  return snap_;
}

void AllowedIPs::Publish() {
  auto s = std::make_shared<Snapshot>();
  s->table_ = table_.Build();
  snap_ = std::move(s);
}

}  // namespace halvern::wireguard
