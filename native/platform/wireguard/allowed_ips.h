// File: platform/wireguard/allowed_ips.h
//
// Longest-prefix-match table from addresses to peers over the persistent
// prefix table. Readers take an immutable snapshot (one reference per batch).
// Writers copy only the nodes on the paths they change and share the rest
// with earlier snapshots, so setting or removing one peer's prefixes costs
// time proportional to those prefixes, not to the table.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "net/netip/netip.h"
#include "platform/prefixtable/table.h"

namespace halvern::wireguard {

class Peer;

class AllowedIPs {
 public:
  class Snapshot {
   public:
    // The peer whose prefix is the longest match for `a`; null when none.
    Peer* Lookup(const netip::Addr& a) const { return PeerOf(table_.Lookup(a)); }
    Peer* Lookup4(const uint8_t a[4]) const { return PeerOf(table_.Lookup4(a)); }
    Peer* Lookup16(const uint8_t a[16]) const { return PeerOf(table_.Lookup16(a)); }

   private:
    friend class AllowedIPs;
    static Peer* PeerOf(const std::shared_ptr<Peer>* p) { return p ? p->get() : nullptr; }
    prefixtable::Table<std::shared_ptr<Peer>> table_;
  };

  AllowedIPs();
  ~AllowedIPs();
  // Replaces every prefix of `peer` by `prefixes` (masked; invalid ones ignored).
  // A prefix held by another peer moves to this one. Snapshots keep the peers
  // they name alive.
  void Set(const std::shared_ptr<Peer>& peer, const std::vector<netip::Prefix>& prefixes);
  void RemovePeer(Peer* peer);
  // In the order of netip::Prefix::Compare.
  std::vector<netip::Prefix> PrefixesOf(Peer* peer) const;
  std::shared_ptr<const Snapshot> Load() const;

 private:
  using PrefixSet = std::unordered_set<netip::Prefix>;

  void Publish() HV_REQUIRES(mu_);

  mutable Mutex mu_;
  prefixtable::Table<std::shared_ptr<Peer>>::Builder table_ HV_GUARDED_BY(mu_);
  std::unordered_map<Peer*, PrefixSet> by_peer_ HV_GUARDED_BY(mu_);
  std::shared_ptr<const Snapshot> snap_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::wireguard
