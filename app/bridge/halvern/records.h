// File: app/bridge/halvern/records.h
//
// The UI's records of the engine's status, self and peer documents, and the
// value of a failure with a code. Every record is built fresh from one reply
// by the reading rules of json_read.h and is never changed afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/halvern/dates.h"
#include "app/bridge/halvern/json_read.h"
#include "base/result.h"

namespace velmora::bridge {

enum class TunnelState { stopped, starting, running, needsLogin, error, unknown };

// Exact, case-sensitive: "Stopped", "Starting", "Running", "NeedsLogin",
// "Error"; anything else is unknown.
TunnelState ParseState(std::string_view state);

struct TunnelStatus {
  TunnelState state = TunnelState::stopped;
  std::string controlURL, hostname, version, loginURL, ipv4, ipv6, error;
  int64_t eventSeq = 0;
  std::string dnsSuffix;
  std::vector<std::string> dnsServers;
  bool zividEZU = false;
  std::vector<std::string> advertiseRoutes;
  bool advertiseExit = false;
  bool acceptRoutes = false;
  std::string proxyMode, proxyAddr, exitNodeID;

  // The text must be a JSON object; "{}" reads as state unknown. The default
  // record (state stopped) is what a null or empty status reply gives.
  static halvern::Result<TunnelStatus> fromJson(std::string_view text);
  TunnelStatus copyWith(std::string exitNodeID) const;
  bool operator==(const TunnelStatus&) const = default;
};

struct SelfStatus {
  std::string hostname, fqdn, ipv4, ipv6, relay, backendState;
  int64_t rxBytes = 0;
  int64_t txBytes = 0;
  std::chrono::seconds uptime{0};
  std::string exitNode, nodeID, userName;

  // The empty text and "{}" give the default record without decoding.
  static halvern::Result<SelfStatus> fromJson(std::string_view text);
  SelfStatus copyWith(std::string exitNode) const;
  bool operator==(const SelfStatus&) const = default;
};

struct PeerInfo {
  std::string id, hostname, os;
  bool online = false;
  std::string ipv4, ipv6, fqdn, relay;
  int64_t rxBytes = 0;
  int64_t txBytes = 0;
  bool exitNode = false;
  bool exitNodeOption = false;
  std::optional<Timestamp> lastSeen;
  std::string corvheadNodeId;
  bool isShared = false;
  std::optional<int64_t> shareId;
  std::string sharedByEmail;
  std::optional<Timestamp> shareExpiresAt;
  int64_t userID = 0;
  std::string userName, ownerDisplayName;
  std::optional<Timestamp> created, keyExpiry;
  std::vector<std::string> forcedTags, primaryRoutes, advertisedRoutes;
  bool machineAuthorized = false;
  std::vector<std::string> macs;

  // obj must be a JSON object (a TypeError otherwise).
  static halvern::Result<PeerInfo> fromMap(const Json& obj);
  // All 28 keys, in field order; absent dates as "".
  Json toJson() const;
  // The first non-empty of hostname, fqdn and ipv4; else ipv6.
  const std::string& displayName() const;
  const std::string& primaryAddress() const;
  // Equal in what the device list shows (see records.cc for the fields).
  bool visibleEquals(const PeerInfo& other) const;
  bool operator==(const PeerInfo&) const = default;
};

// A failure with a code: "errorCode" and "error" of a reply.
struct BridgeError {
  std::string errorCode, error;
  bool operator==(const BridgeError&) const = default;
};

}  // namespace velmora::bridge
