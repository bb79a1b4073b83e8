/*
 * Holds the message timeline in a vector, reads it from one JSON text in the preferences and
 * writes it back whole after an edit that touched a record. Loading takes the elements one by one
 * through fromJson and sorts them by ts; later edits go through add, update and the removals,
 * which end in changed(). The queries here return copies, so their results outlive later edits.
 * The free functions at the end tie records to files on disk, and the retention prune has to
 * delete the files while the records naming them are still there.
 */
#include "app/state/messages_store.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <utility>

namespace velmora::state {
namespace {

using halvern::Result;
using util::Json;
using util::Pending;
using util::Timestamp;
using util::Unit;

// The enumerators serve as indexes here, so each list must keep the order of its enum in the
// header. The names are also the stored form: renaming one makes records already written fall back
// to a default.
constexpr std::array<const char*, 2> kDirectionNames = {"send", "receive"};
constexpr std::array<const char*, 4> kKindNames = {"sent", "incoming", "saved", "text"};
constexpr std::array<const char*, 3> kStatusNames = {"pending", "sent", "failed"};
constexpr char kRetentionKey[] = "velmora.retentionDays";
constexpr int64_t kDefaultRetentionDays = 30;
// Beyond it the limit in microseconds would overflow; nothing is that old.
constexpr int64_t kMaxRetentionDays = 1'000'000;

// The value must be a declared enumerator of the enum the list belongs to, because it is used as
// the index directly.
template <typename E, size_t N>
const char* NameOf(const std::array<const char*, N>& names, E value) {
  return names[static_cast<size_t>(value)];
}

// The value whose name the text is; fallback for an unknown name.
template <typename E, size_t N>
E ByName(const std::array<const char*, N>& names, const std::string& text, E fallback) {
  // With kDirectionNames, "receive" matches at index 1 and gives MessageDirection::receive;
  // "sideways" matches nothing and gives the fallback.
  for (size_t i = 0; i < N; ++i) {
    if (text == names[i]) return static_cast<E>(i);
  }
  return fallback;
}

// Text that matches no name is no error and takes the fallback; a failed read is passed up and
// fails the whole record.
template <typename E, size_t N>
Result<E> EnumField(const Json& object, std::string_view key, const std::array<const char*, N>& names, E fallback) {
  HV_ASSIGN_OR_RETURN(std::string text, util::StringOr(object, key, ""));
  return ByName(names, text, fallback);
}

// Any number, cut to an integer (and held within the 64-bit range).
Result<int64_t> TruncatedInt(const Json& object, std::string_view key) {
  HV_ASSIGN_OR_RETURN(const Json* field, util::OptionalField(object, key));
  if (field == nullptr) return int64_t{0};
  // Integers skip the way through double, which holds only 53 significant bits and would alter
  // large values.
  if (field->is_number_integer()) return util::AsInt(*field);
  HV_ASSIGN_OR_RETURN(double number, util::AsNumber(*field));
  // NaN fails both range comparisons below and would reach the cast, where converting it is
  // undefined behaviour.
  if (std::isnan(number)) return int64_t{0};
  constexpr double kLimit = 9.2233720368547748e18;  // 2^63
  // The largest int64_t, 2^63 - 1, has no exact double, so the bound is 2^63 itself and the
  // comparison includes it.
  if (number >= kLimit) return std::numeric_limits<int64_t>::max();
  if (number <= -kLimit) return std::numeric_limits<int64_t>::min();
  // The cast cuts toward zero: 12.9 becomes 12 and -12.9 becomes -12.
  return static_cast<int64_t>(number);
}

// An unreadable time is none rather than an error, so the caller decides: fromJson drops a record
// without ts but only leaves sentTs unset.
std::optional<Timestamp> LocalTime(const std::string& text) {
  Result<Timestamp> parsed = util::ParseIsoLenient(text);
  if (!parsed.ok()) return std::nullopt;
  return parsed->AsLocal();
}

// The result refers into m and is valid only as long as m is.
const Timestamp& SendTime(const FileMessage& m) { return m.sentTs ? *m.sentTs : m.ts; }

// The real path of dir, or none.
std::optional<std::string> RealPath(const std::string& dir) {
  char buffer[PATH_MAX];
  if (::realpath(dir.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

// Compares text only, so both paths must already be resolved. The character after the prefix must
// be a slash: with root "/docs", "/docs/a" is inside and "/docs2/a" is not. Root "/" needs its own
// case because its slash is already part of the prefix.
bool Within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

}  // namespace

std::string MessageEnumText(MessageDirection v) { return std::string("MessageDirection.") + NameOf(kDirectionNames, v); }
std::string MessageEnumText(MessageKind v) { return std::string("MessageKind.") + NameOf(kKindNames, v); }
std::string MessageEnumText(MessageStatus v) { return std::string("MessageStatus.") + NameOf(kStatusNames, v); }

Json FileMessage::toJson() const {
  Json json = Json::object();
  // An empty text leaves its key out, and fromJson fills in the default for the missing key, so
  // the round trip keeps the record equal.
  auto putText = [&json](const char* key, const std::string& value) {
    if (!value.empty()) json[key] = value;
  };
  json["id"] = id;
  json["peerId"] = peerId;
  json["peerLabel"] = peerLabel;
  json["direction"] = NameOf(kDirectionNames, direction);
  json["kind"] = NameOf(kKindNames, kind);
  json["name"] = name;
  json["size"] = size;
  json["ts"] = ts.AsUtc().ToIso();
  putText("savedPath", savedPath);
  putText("error", error);
  putText("text", text);
  json["status"] = NameOf(kStatusNames, status);
  putText("msgId", msgId);
  if (sentTs) json["sentTs"] = sentTs->AsUtc().ToIso();
  json["savedPathIsRelative"] = savedPathIsRelative;
  putText("sourcePath", sourcePath);
  return json;
}

Result<std::optional<FileMessage>> FileMessage::fromJson(const Json& object) {
  using Outcome = std::optional<FileMessage>;
  FileMessage m;
  HV_ASSIGN_OR_RETURN(std::optional<std::string> tsText, util::OptionalString(object, "ts"));
  HV_ASSIGN_OR_RETURN(m.id, util::StringOr(object, "id", ""));
  HV_ASSIGN_OR_RETURN(m.peerId, util::StringOr(object, "peerId", ""));
  HV_ASSIGN_OR_RETURN(m.peerLabel, util::StringOr(object, "peerLabel", ""));
  HV_ASSIGN_OR_RETURN(m.direction, EnumField(object, "direction", kDirectionNames, MessageDirection::receive));
  HV_ASSIGN_OR_RETURN(m.kind, EnumField(object, "kind", kKindNames, MessageKind::incoming));
  HV_ASSIGN_OR_RETURN(m.name, util::StringOr(object, "name", ""));
  HV_ASSIGN_OR_RETURN(m.size, TruncatedInt(object, "size"));
  HV_ASSIGN_OR_RETURN(m.savedPath, util::StringOr(object, "savedPath", ""));
  HV_ASSIGN_OR_RETURN(m.error, util::StringOr(object, "error", ""));
  HV_ASSIGN_OR_RETURN(m.text, util::StringOr(object, "text", ""));
  HV_ASSIGN_OR_RETURN(m.status, EnumField(object, "status", kStatusNames, MessageStatus::sent));
  HV_ASSIGN_OR_RETURN(m.msgId, util::StringOr(object, "msgId", ""));
  HV_ASSIGN_OR_RETURN(std::optional<std::string> sentText, util::OptionalString(object, "sentTs"));
  HV_ASSIGN_OR_RETURN(m.savedPathIsRelative, util::BoolOr(object, "savedPathIsRelative", false));
  HV_ASSIGN_OR_RETURN(m.sourcePath, util::StringOr(object, "sourcePath", ""));
  const std::optional<Timestamp> ts = tsText ? LocalTime(*tsText) : std::nullopt;
  // Judged only after every field has been read, so a record that lacks a time and also has a
  // wrongly typed field is an error, which ends loading, and not a skip.
  if (!ts) return Outcome();
  m.ts = *ts;
  if (sentText) m.sentTs = LocalTime(*sentText);
  return Outcome(std::move(m));
}

// A set optional wins even when it holds an empty string, which is how an earlier error text can
// be cleared.
FileMessage FileMessage::copyWith(const MessageChange& change) const {
  FileMessage copy = *this;
  if (change.status) copy.status = *change.status;
  if (change.kind) copy.kind = *change.kind;
  if (change.savedPath) copy.savedPath = *change.savedPath;
  if (change.error) copy.error = *change.error;
  if (change.savedPathIsRelative) copy.savedPathIsRelative = *change.savedPathIsRelative;
  return copy;
}

// An empty clock is replaced by the system one, so now() has a function to call.
PersistedMessagesStore::PersistedMessagesStore(std::shared_ptr<util::PrefStore> prefs, WallClock clock,
                                               std::vector<FileMessage> messages)
    : prefs_(std::move(prefs)), clock_(clock ? std::move(clock) : WallClock(&Timestamp::Now)),
      messages_(std::move(messages)) {}

std::unique_ptr<PersistedMessagesStore> PersistedMessagesStore::load(std::shared_ptr<util::PrefStore> prefs,
                                                                     WallClock clock) {
  std::vector<FileMessage> messages;
  const std::optional<std::string> text = prefs->GetString(kStoreKey);
  if (text && !text->empty()) {
    const Result<Json> doc = util::ParseJson(*text);
    if (doc.ok() && doc->is_array()) {
      // Elements that are not objects, or have no readable time, are passed over and reading goes
      // on; a wrongly typed field stops it, and the well-formed records after it are not loaded.
      for (const Json& element : *doc) {
        if (!element.is_object()) continue;
        Result<std::optional<FileMessage>> record = FileMessage::fromJson(element);
        if (!record.ok()) break;  // what came before stays
        if (*record) messages.push_back(std::move(**record));
      }
    }
  }
  // Stable, so records of the same instant keep their stored order. The list is not cut to
  // kMaxRecords here; a longer one stays whole until add next appends.
  std::stable_sort(messages.begin(), messages.end(),
                   [](const FileMessage& a, const FileMessage& b) { return a.ts.micros < b.ts.micros; });
  return std::unique_ptr<PersistedMessagesStore>(
      new PersistedMessagesStore(std::move(prefs), std::move(clock), std::move(messages)));
}

// Callers finish editing messages_ first, since listeners and the written text both see it as it
// stands now. The text is built before this returns, so a later edit does not alter this write.
Pending<Unit> PersistedMessagesStore::changed() {
  NotifyListeners();
  Json list = Json::array();
  for (const FileMessage& m : messages_) list.push_back(m.toJson());
  return prefs_->Set(std::string(kStoreKey), util::DumpJson(list));
}

Pending<FileMessage> PersistedMessagesStore::add(FileMessage message) {
  const auto same = std::find_if(messages_.begin(), messages_.end(),
                                 [&message](const FileMessage& m) { return m.id == message.id; });
  // A replacement keeps its place in the list even when its ts differs, and the size stays the
  // same, so no trimming is needed.
  if (same != messages_.end()) {
    *same = message;
  } else {
    messages_.push_back(message);
    if (messages_.size() > kMaxRecords) {
      // Drops from the front whatever exceeds the limit: at 501 records the first one goes.
      // Position decides here, not ts.
      messages_.erase(messages_.begin(), messages_.end() - static_cast<std::ptrdiff_t>(kMaxRecords));
    }
  }
  // The list has its own copy by now, so the message can move into the callback. The answer is the
  // record as it was passed in, even if update changes the stored one before the write ends.
  return changed().Then([message = std::move(message)](const Result<Unit>& written) -> Result<FileMessage> {
    if (!written.ok()) return written.error();
    return message;
  });
}

Pending<Unit> PersistedMessagesStore::update(const std::string& id, const MessageChange& change) {
  // A loaded list may hold the same id twice, as load does not merge duplicates; only the first is
  // changed here, while removeById takes them all.
  const auto it = std::find_if(messages_.begin(), messages_.end(), [&id](const FileMessage& m) { return m.id == id; });
  if (it == messages_.end()) return Pending<Unit>::Ready(Unit());
  *it = it->copyWith(change);
  return changed();
}

std::vector<FileMessage> PersistedMessagesStore::forPeer(const std::string& peerId) const {
  std::vector<FileMessage> out;
  std::copy_if(messages_.begin(), messages_.end(), std::back_inserter(out),
               [&peerId](const FileMessage& m) { return m.peerId == peerId; });
  return out;
}

std::vector<ConversationSummary> PersistedMessagesStore::conversations() const {
  // The pointers refer into messages_, which stays untouched during this method. A new peer starts
  // with a null pointer, and on equal times the record earlier in the list is kept.
  std::map<std::string, const FileMessage*> latest;
  for (const FileMessage& m : messages_) {
    const FileMessage*& kept = latest[m.peerId];
    if (kept == nullptr || m.ts.micros > kept->ts.micros) kept = &m;
  }
  std::vector<ConversationSummary> out;
  for (const auto& [peer, last] : latest) out.push_back({peer, *last});
  std::sort(out.begin(), out.end(), [](const ConversationSummary& a, const ConversationSummary& b) {
    return a.lastMessage.ts.micros > b.lastMessage.ts.micros;
  });
  return out;
}

std::string PersistedMessagesStore::peerLabelFor(const std::string& peerId) const {
  const FileMessage* best = nullptr;
  for (const FileMessage& m : messages_) {
    // Labels that say nothing are skipped before times are compared, so a newer record without a
    // proper label does not hide an older good one.
    if (m.peerId != peerId || m.peerLabel.empty() || m.peerLabel == peerId) continue;
    if (best == nullptr || m.ts.micros > best->ts.micros) best = &m;
  }
  return best != nullptr ? best->peerLabel : peerId;
}

std::vector<FileMessage> PersistedMessagesStore::pendingFor(const std::string& peerId) const {
  std::vector<FileMessage> out;
  // Failed records count as well as pending ones, so a send that went wrong is offered again.
  std::copy_if(messages_.begin(), messages_.end(), std::back_inserter(out), [&peerId](const FileMessage& m) {
    return m.peerId == peerId && m.direction == MessageDirection::send && m.status != MessageStatus::sent;
  });
  std::stable_sort(out.begin(), out.end(), [](const FileMessage& a, const FileMessage& b) {
    return SendTime(a).micros < SendTime(b).micros;
  });
  return out;
}

bool PersistedMessagesStore::hasMsg(const std::string& msgId) const {
  // Records without a msgId hold an empty one, so an empty query would match them and report a
  // message as already known.
  return !msgId.empty() &&
         std::any_of(messages_.begin(), messages_.end(), [&msgId](const FileMessage& m) { return m.msgId == msgId; });
}

Pending<Unit> PersistedMessagesStore::removeWhere(const std::function<bool(const FileMessage&)>& doomed) {
  const auto end = std::remove_if(messages_.begin(), messages_.end(), doomed);
  // Without a match neither listeners nor the preferences are touched.
  if (end == messages_.end()) return Pending<Unit>::Ready(Unit());
  messages_.erase(end, messages_.end());
  return changed();
}

Pending<Unit> PersistedMessagesStore::removeById(const std::string& id) {
  return removeWhere([&id](const FileMessage& m) { return m.id == id; });
}

Pending<Unit> PersistedMessagesStore::removeConversation(const std::string& peerId) {
  return removeWhere([&peerId](const FileMessage& m) { return m.peerId == peerId; });
}

std::vector<FileMessage> PersistedMessagesStore::messagesOlderThan(std::chrono::microseconds age) const {
  // The comparison below is strict: a record exactly as old as age is not returned.
  const int64_t cutoff = now().micros - age.count();
  std::vector<FileMessage> out;
  std::copy_if(messages_.begin(), messages_.end(), std::back_inserter(out),
               [cutoff](const FileMessage& m) { return m.ts.micros < cutoff; });
  return out;
}

Pending<Unit> PersistedMessagesStore::pruneOlderThan(std::chrono::hours age) {
  const int64_t cutoff = now().micros - std::chrono::duration_cast<std::chrono::microseconds>(age).count();
  return removeWhere([cutoff](const FileMessage& m) { return m.ts.micros < cutoff; });
}

std::string documentsDir() {
  const char* data = ::getenv("XDG_DATA_HOME");
  // Only an absolute path is accepted; a relative one is passed over in favour of HOME. The folder
  // is not created here.
  if (data != nullptr && data[0] == '/') return std::string(data) + "/velmora/documents";
  const char* home = ::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/share/velmora/documents";
  return "";
}

std::string resolveSavedPath(const FileMessage& record, const std::string& baseDir) {
  if (record.savedPath.empty()) return "";
  if (!record.savedPathIsRelative) return record.savedPath;
  // Plain joining: ".." in savedPath stays in the result, and deleteSavedFile does its own check
  // for that.
  return baseDir + "/" + record.savedPath;
}

void deleteSavedFile(const FileMessage& record, const std::string& baseDir) {
  // With an empty baseDir the joined path would start at the filesystem root.
  if (record.kind != MessageKind::saved || !record.savedPathIsRelative || baseDir.empty()) return;
  const std::string path = resolveSavedPath(record, baseDir);
  const size_t slash = path.rfind('/');
  // An empty savedPath gives an empty path and no slash; npos + 1 wraps to 0, the leaf is empty
  // and the next line returns.
  const std::string leaf = path.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") return;
  // A stored path may climb out with ".." or through a link: the folder it
  // names must resolve inside the documents folder.
  const std::optional<std::string> root = RealPath(baseDir);
  // Only the folder is resolved, because resolving the whole path would follow a link in the last
  // part and name the file it points to.
  const std::optional<std::string> folder = RealPath(path.substr(0, slash));
  if (!root || !folder || !Within(*folder, *root)) return;
  const std::string target = *folder + "/" + leaf;
  struct stat st;
  // lstat does not follow a link, so a link as the last part is not a regular file and stays, as
  // does its target.
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  ::unlink(target.c_str());
}

Pending<int> pruneMessagesForRetention(PersistedMessagesStore& store, const std::string& baseDir) {
  const int64_t days = store.prefs()->GetInt(kRetentionKey).value_or(kDefaultRetentionDays);
  if (days <= 0) return Pending<int>::Ready(0);
  // Capped before multiplying: 1'000'000 days are 8.64e16 microseconds, well within 64 bits.
  const auto age = std::chrono::hours(24) * std::min<int64_t>(days, kMaxRetentionDays);
  const std::vector<FileMessage> old = store.messagesOlderThan(age);
  if (old.empty()) return Pending<int>::Ready(0);
  // Must come before the prune, since afterwards no record is left to tell which files to delete.
  for (const FileMessage& record : old) deleteSavedFile(record, baseDir);
  const int count = static_cast<int>(old.size());
  // The count is taken before the removal and includes records whose file was kept or missing; a
  // failed write answers its error instead.
  return store.pruneOlderThan(age).Then([count](const Result<Unit>& pruned) -> Result<int> {
    if (!pruned.ok()) return pruned.error();
    return count;
  });
}

}  // namespace velmora::state
