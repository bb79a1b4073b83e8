// File: platform/wireguard/allowed_ips.h
//
// Longest-prefix-match table from addresses to peers. Readers take an
// immutable snapshot (one reference per batch); writers rebuild it.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "net/netip/netip.h"

namespace halvern::wireguard {

class Peer;

class AllowedIPs {
 public:
  class Snapshot {
   public:
    // The peer whose prefix is the longest match for `a`; null when none.
    Peer* Lookup(const netip::Addr& a) const;
    Peer* Lookup4(const uint8_t a[4]) const;
    Peer* Lookup16(const uint8_t a[16]) const;

   private:
    friend class AllowedIPs;
    struct Family {
      std::vector<int> lengths;  // longest first
      // (masked hi, masked lo, bits) -> peer
      struct KeyHash {
        size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
          return std::hash<uint64_t>()(k.first * 0x9e3779b97f4a7c15ULL ^ k.second);
        }
      };
      std::vector<std::unordered_map<std::pair<uint64_t, uint64_t>, std::shared_ptr<Peer>, KeyHash>> by_length;  // index = bits
    };
    Peer* LookupRaw(int family, uint64_t hi, uint64_t lo) const;
    Family v4_, v6_;
  };

  AllowedIPs();
  // Replaces every prefix of `peer` by `prefixes` (masked; invalid ones ignored).
  // A prefix held by another peer moves to this one. Snapshots keep the peers
  // they name alive.
  void Set(const std::shared_ptr<Peer>& peer, const std::vector<netip::Prefix>& prefixes);
  void RemovePeer(Peer* peer);
  std::vector<netip::Prefix> PrefixesOf(Peer* peer) const;
  std::shared_ptr<const Snapshot> Load() const;

 private:
  void RebuildLocked() HV_REQUIRES(mu_);
  mutable Mutex mu_;
  std::vector<std::pair<netip::Prefix, std::shared_ptr<Peer>>> entries_ HV_GUARDED_BY(mu_);
  std::shared_ptr<const Snapshot> snap_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::wireguard
