// File: app/bridge/halvern/network_records.h
//
// Results of the network and feature operations: proxies, forwards, ping,
// wake-on-LAN, mesh messages, file drop and the accessibility permission.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/halvern/json_read.h"
#include "base/result.h"

namespace velmora::bridge {

struct ProxySystemProxyResult {
  bool applied = false;
  bool available = false;
  std::string error;
  static halvern::Result<ProxySystemProxyResult> fromJson(std::string_view text);
  bool operator==(const ProxySystemProxyResult&) const = default;
};

struct ProxyStatus {
  bool running = false;
  std::string mode, addr, error;
  static halvern::Result<ProxyStatus> fromJson(std::string_view text);
  bool operator==(const ProxyStatus&) const = default;
};

struct PortForward {
  bool ok = false;
  std::string token;
  int64_t localPort = 0;  // integer-only
  std::string error;
  static halvern::Result<PortForward> fromJson(std::string_view text);
  bool operator==(const PortForward&) const = default;
};

struct ActiveForwardEntry {
  std::string target;
  int64_t localPort = 0;
  std::string token;
  bool operator==(const ActiveForwardEntry&) const = default;
};

struct ActiveForwardsSnapshot {
  std::map<std::string, int64_t> byTarget;
  std::vector<ActiveForwardEntry> withToken;
  // No special case for the empty text: it is a FormatError.
  static halvern::Result<ActiveForwardsSnapshot> fromJson(std::string_view text);
  bool operator==(const ActiveForwardsSnapshot&) const = default;
};

struct MeshMsgResult {
  bool ok = false;
  int64_t durationMs = 0;
  std::string error;
  static halvern::Result<MeshMsgResult> fromJson(std::string_view text);
  bool operator==(const MeshMsgResult&) const = default;
};

struct MeshMsgDrainItem {
  std::string payload, fromId, fromName, recvAt;
  static halvern::Result<MeshMsgDrainItem> fromMap(const Json& obj);
  bool operator==(const MeshMsgDrainItem&) const = default;
};

struct CorvdropIncoming {
  std::string name;
  int64_t size = 0;
  std::string senderId, senderHost;
  static halvern::Result<CorvdropIncoming> fromMap(const Json& obj);
  bool operator==(const CorvdropIncoming&) const = default;
};

struct PingResult {
  bool ok = false;
  double latencyMs = 0.0;
  std::string via, error;
  static halvern::Result<PingResult> fromJson(std::string_view text);
  bool operator==(const PingResult&) const = default;
};

struct WakePeerFailure {
  std::string name, error;
  bool operator==(const WakePeerFailure&) const = default;
};

struct WakePeerResult {
  std::vector<std::string> ok;
  std::vector<WakePeerFailure> failed;
  int64_t tried = 0;
  std::string error;
  static halvern::Result<WakePeerResult> fromJson(std::string_view text);
  bool operator==(const WakePeerResult&) const = default;
};

struct MacAccessibilityStatus {
  bool ok = false;
  bool granted = false;
  bool requested = false;
  static halvern::Result<MacAccessibilityStatus> fromJson(std::string_view text);
  bool operator==(const MacAccessibilityStatus&) const = default;
};

}  // namespace velmora::bridge
