// File: app/state/prefs_records.h
//
// The small records that AppPrefs keeps in the preference store, their JSON
// forms, and the readers that turn stored values back into records. A
// malformed stored value never fails a reader: it reads as empty, and a
// malformed list entry is skipped.
//
// Times are written as local ISO 8601 texts (Timestamp::ToIso) and read back
// with ParseIsoLenient.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/json_strict.h"
#include "app/util/pref_store.h"
#include "app/util/timestamp.h"
#include "base/result.h"

namespace velmora::state {

using util::Json;
using util::Timestamp;

// A local forward 127.0.0.1:localPort to host:peerPort on the corvnet,
// opened again after every connect.
struct PortMapping {
  std::string host;                // never empty in a stored mapping
  int peerPort = 0;                // 1..65535 in a stored mapping
  std::optional<int> localPort;    // none: the engine picks one
  std::string label;               // empty when none

  // "host:peerPort": the mapping's identity and the key of its bookkeeping.
  std::string key() const;
  // Equal when host and peer port are; the local port and label do not count.
  friend bool operator==(const PortMapping& a, const PortMapping& b) {
    return a.host == b.host && a.peerPort == b.peerPort;
  }
  // Also the local port and the label.
  bool sameIn(const PortMapping& other) const {
    return *this == other && localPort == other.localPort && label == other.label;
  }

  Json toJson() const;
  // Absent or null fields read empty; other JSON types than text, integer,
  // integer, text fail.
  static halvern::Result<PortMapping> fromJson(const Json& json);
};

struct PortMappingHash {
  size_t operator()(const PortMapping& m) const;
};

// Changes for ForwardMeta::copyWith. For the optional fields an outer none
// keeps the current value and an inner none clears it.
struct ForwardMetaChanges {
  std::optional<int> consecutiveFailures;
  std::optional<bool> gaveUp;
  std::optional<std::optional<Timestamp>> gaveUpAt;
  std::optional<std::optional<std::string>> lastError;
  std::optional<std::optional<Timestamp>> lastFailureAt;
  std::optional<std::optional<Timestamp>> lastSuccessAt;
};

// The replay bookkeeping of one remembered forward.
struct ForwardMeta {
  Timestamp addedAt;
  std::optional<Timestamp> lastSuccessAt;
  int consecutiveFailures = 0;
  std::optional<Timestamp> lastFailureAt;
  std::optional<std::string> lastError;
  bool gaveUp = false;
  std::optional<Timestamp> gaveUpAt;

  friend bool operator==(const ForwardMeta&, const ForwardMeta&) = default;

  ForwardMeta copyWith(const ForwardMetaChanges& changes) const;
  Json toJson() const;
  // Unreadable times read as none (addedAt: the epoch); a wrong type for
  // consecutiveFailures, lastError or gaveUp fails.
  static halvern::Result<ForwardMeta> fromJson(const Json& json);
};

using ForwardMetaMap = std::map<std::string, ForwardMeta>;

// This device's last known mesh addresses.
struct CachedSelfInfo {
  std::string ipv4, ipv6, dnsSuffix;

  friend bool operator==(const CachedSelfInfo&, const CachedSelfInfo&) = default;
  bool empty() const { return ipv4.empty() && ipv6.empty() && dnsSuffix.empty(); }

  Json toJson() const;
  static halvern::Result<CachedSelfInfo> fromJson(const Json& json);
};

struct CachedSelfInfoHash {
  size_t operator()(const CachedSelfInfo& c) const;
};

// A port in these texts: blanks around it, a sign, leading zeros and a 0x
// hexadecimal form are accepted; none when it is not a number.
std::optional<int64_t> parsePortLenient(std::string_view text);

// "host:port" in canonical form (trimmed, port 1..65535 in decimal), none
// when malformed. The host may itself contain colons.
std::optional<std::string> normaliseHostPort(std::string_view text);
// key ":" localPort, none when the local port is outside 1..65535.
std::optional<std::string> formatRdpForwardEntry(std::string_view key, int localPort);
// A stored RDP forward entry in canonical form ("host:port:local" or the
// two-part "host:port"); none when malformed.
std::optional<std::string> parseRdpForwardEntry(std::string_view text);
// The index of the entry whose key (the entry without its local port) is
// `key`; -1 when none.
int indexForHostPort(const std::vector<std::string>& entries, std::string_view key);

// The stored forms that AppPrefs writes.
std::vector<std::string> encodePortMappings(const std::vector<PortMapping>& mappings);
std::string encodeForwardMeta(const ForwardMetaMap& meta);

// The readers of the stored keys.
std::vector<PortMapping> readPortMappings(const util::PrefStore& store);
std::vector<std::string> readRdpForwards(const util::PrefStore& store);
ForwardMetaMap readForwardMeta(const util::PrefStore& store, std::string_view key);
CachedSelfInfo readCachedSelfInfo(const util::PrefStore& store);

inline constexpr char kPortMappingsKey[] = "velmora.portMappings";
inline constexpr char kRdpForwardsKey[] = "velmora.rdpForwards";
inline constexpr char kPortMappingMetaKey[] = "velmora.portMappingMeta";
inline constexpr char kRdpForwardMetaKey[] = "velmora.rdpForwardMeta";
inline constexpr char kCachedSelfInfoKey[] = "velmora.cachedSelfInfo";

}  // namespace velmora::state
