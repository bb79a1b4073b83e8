// File: app/ui/devices/peers_model.h
//
// The device list's steps as pure functions: the engine's peers and the
// account's devices in, one sorted list out, with this device, expired
// keys and shares, nameless engine peers and older duplicates left out.
// Records that did not change visibly keep their object, so a caller that
// compares objects (`peersEqual`) sees "no change" for an unchanged poll;
// the list's tiles are kept per id and repainted only on a new object.
//
//   MergedList m = buildPeerList({engine, service, self, selfId, now});
//   PeerList next = reuseIdentity(std::move(m.peers), shown);
//   if (!peersEqual(shown, next)) publish(next);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/halvern/records.h"
#include "app/util/timestamp.h"

namespace velmora::devices {

using bridge::PeerInfo;
// A published record: shared and never changed, compared by object.
using Peer = std::shared_ptr<const PeerInfo>;
using PeerList = std::vector<Peer>;

// Kept nodes in the given order and the service ids of the older
// duplicates (which are only hidden, never deleted from the account).
struct DedupeResult {
  std::vector<PeerInfo> kept;
  std::set<std::string> stale;
};
// One record per host name among the account's own devices: the later
// lastSeen wins (else the later created; on a tie the first listed).
// Shared, nameless, protected-name and self (by id) nodes pass untouched.
DedupeResult dedupeOwnedPeersByHostname(const std::vector<PeerInfo>& nodes,
                                        const std::set<std::string>& protectedHostnames,
                                        const std::string& selfNodeId);

// Host names of engine entries that carry this device's node id under an
// address it no longer has: stale entries of this device.
std::set<std::string> protectedHostnames(const std::vector<PeerInfo>& engine, const bridge::SelfStatus& self);

// One device from its engine record E and its service record S. The MACs
// are the service's, else the engine's, so that the wake action survives.
PeerInfo mergePeerRecord(const PeerInfo& engine, const PeerInfo& service);

// This device as the list knows it: by node id, else by host name.
struct SelfIdentity {
  std::string nodeId;
  std::string hostname;
};

struct MergeInputs {
  const std::vector<PeerInfo>& engine;
  const std::vector<PeerInfo>& service;
  const bridge::SelfStatus& self;
  SelfIdentity selfId;
  util::Timestamp now;
};
struct MergedList {
  std::vector<PeerInfo> peers;  // sorted
  int expired = 0;              // service devices dropped for an expired key or share
  int duplicates = 0;           // service devices hidden as older duplicates
};
// Expiry, dedupe, merge by host name, self removal and sort.
MergedList buildPeerList(const MergeInputs& in);

// Online first (by host name); offline by lastSeen, latest first, those
// without one last, then by host name.
bool peerBefore(const PeerInfo& a, const PeerInfo& b);

// The sorted records as published objects: a record that visibly equals
// the shown one of the same id keeps the shown object.
PeerList reuseIdentity(std::vector<PeerInfo> sorted, const PeerList& shown);
// Same length and the same objects at every position.
bool peersEqual(const PeerList& a, const PeerList& b);

// Traffic samples (at most one per device every 3 s) and the rate text
// with hysteresis: shown from 100 B/s combined, hidden again below 30.
class TrafficRates {
 public:
  using Clock = std::chrono::milliseconds;  // a UiClock's Now()
  static constexpr Clock kSampleSpacing{3000};
  static constexpr double kShowAt = 100;
  static constexpr double kHideBelow = 30;

  // Takes samples of the online, unshared devices shown so far.
  void Sample(const PeerList& shown, Clock now);
  // Forgets ids not in `next`, then computes each device's rate.
  void Update(const PeerList& next, Clock now);
  // "↓<down>/s · ↑<up>/s", or none.
  std::optional<std::string> rateText(const std::string& id) const;

 private:
  struct Snap {
    int64_t rx = 0, tx = 0;
    Clock at{0};
  };
  std::map<std::string, Snap> snaps_, prevSnaps_;
  std::map<std::string, bool> rateShown_;
  std::map<std::string, std::string> rateText_;
};

enum class ErrorKind { timeout, error };
ErrorKind classifyError(std::string_view text);

// The refresh retries: 2, 4, 8, 16 then 30 s; none from the 5th on.
inline constexpr int kMaxRetries = 5;
std::optional<std::chrono::seconds> retryDelay(int attempt);

// "[2001:db8:1:2:3:4:5:6]:41641" -> "[2001:db8:…:6]:41641"; others unchanged.
std::string shortenPingVia(const std::string& via);

// The device's host name, DNS name, IPv4 or IPv6 holds q (lower-cased, trimmed).
bool matchesQuery(const PeerInfo& peer, const std::string& query);
// Online with an address or a DNS name.
bool reachable(const PeerInfo& peer);
// The service node id as a number: what removal and sharing need.
bool hasNumericNodeId(const PeerInfo& peer);

}  // namespace velmora::devices
