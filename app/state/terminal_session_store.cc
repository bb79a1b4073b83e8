/*
 * Keeps the resumable shell sessions in one stored JSON object that maps a peer key to an array of
 * records. No copy is held in memory: a read parses the stored text again, and a write parses it,
 * replaces one peer's array and stores the whole object. The changing calls do their reading
 * inside the queued task, so each one starts from what the write before it stored.
 */
#include "app/state/terminal_session_store.h"

#include <algorithm>

namespace velmora::state {
namespace {

using util::Json;
using util::Pending;
using util::Unit;

constexpr char kSessionsKey[] = "velmora.terminalSessions.v1";
constexpr size_t kTokenLength = 43;

// Characters, not bytes, of a UTF-8 text.
size_t CharacterCount(const std::string& text) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9, and only C3
  // counts, which gives 1.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string TextOr(const Json& json, const char* key) {
  const auto it = json.find(key);
  return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Json TerminalSessionRecord::toJson() const {
  Json json = Json::object();
  json["token"] = token;
  json["title"] = title;
  json["lastUsed"] = lastUsed.ToIso();
  return json;
}

std::optional<TerminalSessionRecord> TerminalSessionRecord::fromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  const auto token = json.find("token");
  if (token == json.end() || !token->is_string()) return std::nullopt;
  TerminalSessionRecord record{token->get<std::string>(), TextOr(json, "title"), {}};
  if (CharacterCount(record.token) != kTokenLength) return std::nullopt;
  // A bad time does not cost the record; it falls back to the default timestamp, which sorts
  // behind any later one.
  record.lastUsed = util::ParseIsoLenient(TextOr(json, "lastUsed")).value_or(util::Timestamp{});
  return record;
}

std::unique_ptr<TerminalSessionStore> TerminalSessionStore::load(std::shared_ptr<util::PrefStore> store) {
  return std::unique_ptr<TerminalSessionStore>(new TerminalSessionStore(std::move(store)));
}

Json TerminalSessionStore::readRoot() const {
  const auto text = store_->GetString(kSessionsKey);
  if (!text || text->empty()) return Json::object();
  auto root = util::ParseJson(*text);
  // Text that does not parse, or parses to something other than an object, reads as no peers, so
  // callers can look up keys without checking the type.
  return root.ok() && root->is_object() ? std::move(*root) : Json::object();
}

std::vector<TerminalSessionRecord> TerminalSessionStore::sessionsForPeer(const std::string& peerKey) const {
  const Json root = readRoot();
  const auto list = root.find(peerKey);
  std::vector<TerminalSessionRecord> records;
  if (list == root.end() || !list->is_array()) return records;
  for (const Json& item : *list) {
    if (auto record = TerminalSessionRecord::fromJson(item)) records.push_back(std::move(*record));
  }
  // Stable, so records with equal times keep their stored order, in which the last one touched
  // comes first.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.lastUsed.micros > b.lastUsed.micros; });
  return records;
}

Pending<Unit> TerminalSessionStore::writePeer(const std::string& peerKey,
                                              const std::vector<TerminalSessionRecord>& records) {
  Json root = readRoot();
  if (records.empty()) {
    root.erase(peerKey);
  } else {
    Json list = Json::array();
    for (const auto& record : records) list.push_back(record.toJson());
    root[peerKey] = std::move(list);
  }
  return store_->Set(kSessionsKey, util::DumpJson(root));
}

Pending<Unit> TerminalSessionStore::touch(const std::string& peerKey, const TerminalSessionRecord& record) {
  // Key and record are captured by value because the task may run after the caller's arguments are
  // gone.
  return writes_.Append<Unit>([this, peerKey, record] {
    std::vector<TerminalSessionRecord> records = sessionsForPeer(peerKey);
    std::erase_if(records, [&](const auto& r) { return r.token == record.token; });
    records.insert(records.begin(), record);
    // A new token on a full list makes 17 records, and the last, which has the oldest time, is
    // dropped. A known token was erased first, so 15 + 1 stays at 16.
    if (records.size() > kMaxPerPeer) records.resize(kMaxPerPeer);
    return writePeer(peerKey, records);
  });
}

Pending<Unit> TerminalSessionStore::remove(const std::string& peerKey, const std::string& token) {
  return writes_.Append<Unit>([this, peerKey, token] {
    std::vector<TerminalSessionRecord> records = sessionsForPeer(peerKey);
    // An unknown token erases nothing, and the list is written all the same.
    std::erase_if(records, [&](const auto& r) { return r.token == token; });
    return writePeer(peerKey, records);
  });
}

}  // namespace velmora::state
