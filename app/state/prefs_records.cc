#include "app/state/prefs_records.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "base/ascii.h"
#include "base/sprintf.h"

namespace velmora::state {
namespace {

using halvern::Errorf;
using halvern::Result;
using util::ParseJson;

constexpr int kMaxPort = 65535;

std::optional<int> PortIn(std::string_view text) {
  const auto port = parsePortLenient(text);
  if (!port || *port < 1 || *port > kMaxPort) return std::nullopt;
  return static_cast<int>(*port);
}

size_t HashCombine(size_t seed, size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

// An integer field that must fit an int; none when absent or null.
Result<std::optional<int>> OptionalSmallInt(const Json& json, std::string_view key) {
  HV_ASSIGN_OR_RETURN(const std::optional<int64_t> value, util::OptionalInt(json, key));
  if (!value) return std::optional<int>();
  if (*value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
    return Errorf("%q: integer %d out of range", std::string(key), *value);
  }
  return std::optional<int>(static_cast<int>(*value));
}

// A time field: a non-empty text that parses, else none.
std::optional<Timestamp> OptionalTime(const Json& json, std::string_view key) {
  const auto text = util::OptionalString(json, key);
  if (!text.ok() || !*text || (*text)->empty()) return std::nullopt;
  auto time = util::ParseIsoLenient(**text);
  if (!time.ok()) return std::nullopt;
  return *time;
}

void PutTime(Json& json, const char* key, const std::optional<Timestamp>& time) {
  if (time) json[key] = time->ToIso();
}

// The stored text of key parsed as JSON; none when absent, empty or not JSON.
std::optional<Json> StoredJson(const util::PrefStore& store, std::string_view key) {
  const auto text = store.GetString(key);
  if (!text || text->empty()) return std::nullopt;
  auto json = ParseJson(*text);
  if (!json.ok()) return std::nullopt;
  return std::move(*json);
}

}  // namespace

std::string PortMapping::key() const { return host + ":" + std::to_string(peerPort); }

Json PortMapping::toJson() const {
  Json json = Json::object();
  json["host"] = host;
  json["peerPort"] = peerPort;
  if (localPort) json["localPort"] = *localPort;
  if (!label.empty()) json["label"] = label;
  return json;
}

Result<PortMapping> PortMapping::fromJson(const Json& json) {
  PortMapping m;
  HV_ASSIGN_OR_RETURN(m.host, util::StringOr(json, "host", ""));
  HV_ASSIGN_OR_RETURN(const std::optional<int> peer_port, OptionalSmallInt(json, "peerPort"));
  m.peerPort = peer_port.value_or(0);
  HV_ASSIGN_OR_RETURN(m.localPort, OptionalSmallInt(json, "localPort"));
  HV_ASSIGN_OR_RETURN(m.label, util::StringOr(json, "label", ""));
  return m;
}

size_t PortMappingHash::operator()(const PortMapping& m) const {
  return HashCombine(std::hash<std::string>()(m.host), std::hash<int>()(m.peerPort));
}

ForwardMeta ForwardMeta::copyWith(const ForwardMetaChanges& changes) const {
  ForwardMeta next = *this;
  if (changes.consecutiveFailures) next.consecutiveFailures = *changes.consecutiveFailures;
  if (changes.gaveUp) next.gaveUp = *changes.gaveUp;
  if (changes.gaveUpAt) next.gaveUpAt = *changes.gaveUpAt;
  if (changes.lastError) next.lastError = *changes.lastError;
  if (changes.lastFailureAt) next.lastFailureAt = *changes.lastFailureAt;
  if (changes.lastSuccessAt) next.lastSuccessAt = *changes.lastSuccessAt;
  return next;
}

Json ForwardMeta::toJson() const {
  Json json = Json::object();
  json["addedAt"] = addedAt.ToIso();
  PutTime(json, "lastSuccessAt", lastSuccessAt);
  json["consecutiveFailures"] = consecutiveFailures;
  PutTime(json, "lastFailureAt", lastFailureAt);
  if (lastError) json["lastError"] = *lastError;
  if (gaveUp) json["gaveUp"] = true;
  PutTime(json, "gaveUpAt", gaveUpAt);
  return json;
}

Result<ForwardMeta> ForwardMeta::fromJson(const Json& json) {
  if (!json.is_object()) return Errorf("forward bookkeeping is not an object");
  ForwardMeta meta;
  meta.addedAt = OptionalTime(json, "addedAt").value_or(Timestamp{});
  meta.lastSuccessAt = OptionalTime(json, "lastSuccessAt");
  meta.lastFailureAt = OptionalTime(json, "lastFailureAt");
  meta.gaveUpAt = OptionalTime(json, "gaveUpAt");
  HV_ASSIGN_OR_RETURN(const std::optional<int> failures, OptionalSmallInt(json, "consecutiveFailures"));
  meta.consecutiveFailures = failures.value_or(0);
  HV_ASSIGN_OR_RETURN(meta.lastError, util::OptionalString(json, "lastError"));
  HV_ASSIGN_OR_RETURN(meta.gaveUp, util::BoolOr(json, "gaveUp", false));
  return meta;
}

Json CachedSelfInfo::toJson() const {
  Json json = Json::object();
  json["ipv4"] = ipv4;
  json["ipv6"] = ipv6;
  json["dnsSuffix"] = dnsSuffix;
  return json;
}

Result<CachedSelfInfo> CachedSelfInfo::fromJson(const Json& json) {
  CachedSelfInfo info;
  HV_ASSIGN_OR_RETURN(info.ipv4, util::StringOr(json, "ipv4", ""));
  HV_ASSIGN_OR_RETURN(info.ipv6, util::StringOr(json, "ipv6", ""));
  HV_ASSIGN_OR_RETURN(info.dnsSuffix, util::StringOr(json, "dnsSuffix", ""));
  return info;
}

size_t CachedSelfInfoHash::operator()(const CachedSelfInfo& c) const {
  const std::hash<std::string> h;
  return HashCombine(HashCombine(h(c.ipv4), h(c.ipv6)), h(c.dnsSuffix));
}

std::optional<int64_t> parsePortLenient(std::string_view text) {
  text = halvern::ascii::TrimSpace(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  // Anything beyond this is out of every port range; stopping here keeps
  // the arithmetic small.
  constexpr int64_t kCap = int64_t{1} << 40;
  int64_t value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = std::min(kCap, value * base + digit);
  }
  return negative ? -value : value;
}

std::optional<std::string> normaliseHostPort(std::string_view text) {
  text = halvern::ascii::TrimSpace(text);
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return std::nullopt;
  const auto port = PortIn(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return std::string(text.substr(0, colon)) + ":" + std::to_string(*port);
}

std::optional<std::string> formatRdpForwardEntry(std::string_view key, int localPort) {
  if (localPort < 1 || localPort > kMaxPort) return std::nullopt;
  return std::string(key) + ":" + std::to_string(localPort);
}

std::optional<std::string> parseRdpForwardEntry(std::string_view text) {
  text = halvern::ascii::TrimSpace(text);
  const size_t last = text.rfind(':');
  if (last == std::string_view::npos || last == 0 || last + 1 >= text.size()) return std::nullopt;
  const auto last_number = PortIn(text.substr(last + 1));
  if (!last_number) return std::nullopt;
  const size_t first = text.find(':');
  if (first == last) return std::string(text.substr(0, last)) + ":" + std::to_string(*last_number);
  if (std::count(text.begin(), text.end(), ':') != 2 || first == 0) return std::nullopt;
  const auto port = PortIn(text.substr(first + 1, last - first - 1));
  if (!port) return std::nullopt;
  return std::string(text.substr(0, first)) + ":" + std::to_string(*port) + ":" + std::to_string(*last_number);
}

int indexForHostPort(const std::vector<std::string>& entries, std::string_view key) {
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string_view entry = entries[i];
    if (std::count(entry.begin(), entry.end(), ':') >= 2) entry = entry.substr(0, entry.rfind(':'));
    if (entry == key) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::string> encodePortMappings(const std::vector<PortMapping>& mappings) {
  std::vector<std::string> texts;
  texts.reserve(mappings.size());
  for (const PortMapping& m : mappings) texts.push_back(util::DumpJson(m.toJson()));
  return texts;
}

std::string encodeForwardMeta(const ForwardMetaMap& meta) {
  Json json = Json::object();
  for (const auto& [key, record] : meta) json[key] = record.toJson();
  return util::DumpJson(json);
}

std::vector<PortMapping> readPortMappings(const util::PrefStore& store) {
  std::vector<PortMapping> mappings;
  for (const std::string& text : store.GetStringList(kPortMappingsKey).value_or(std::vector<std::string>{})) {
    const auto json = ParseJson(text);
    if (!json.ok() || !json->is_object()) continue;
    const auto host = util::OptionalString(*json, "host");
    const auto peer_port = util::OptionalInt(*json, "peerPort");
    if (!host.ok() || !*host || (*host)->empty()) continue;
    if (!peer_port.ok() || !*peer_port || **peer_port < 1 || **peer_port > kMaxPort) continue;
    if (auto mapping = PortMapping::fromJson(*json); mapping.ok()) mappings.push_back(std::move(*mapping));
  }
  return mappings;
}

std::vector<std::string> readRdpForwards(const util::PrefStore& store) {
  std::vector<std::string> entries;
  for (const std::string& text : store.GetStringList(kRdpForwardsKey).value_or(std::vector<std::string>{})) {
    if (auto entry = parseRdpForwardEntry(text)) entries.push_back(std::move(*entry));
  }
  return entries;
}

ForwardMetaMap readForwardMeta(const util::PrefStore& store, std::string_view key) {
  ForwardMetaMap meta;
  const auto json = StoredJson(store, key);
  if (!json || !json->is_object()) return meta;
  for (const auto& [entry_key, value] : json->items()) {
    if (entry_key.empty() || !value.is_object()) continue;
    if (auto record = ForwardMeta::fromJson(value); record.ok()) meta.insert_or_assign(entry_key, *record);
  }
  return meta;
}

CachedSelfInfo readCachedSelfInfo(const util::PrefStore& store) {
  const auto json = StoredJson(store, kCachedSelfInfoKey);
  if (!json || !json->is_object()) return {};
  return CachedSelfInfo::fromJson(*json).value_or(CachedSelfInfo{});
}

}  // namespace velmora::state
