// File: app/state/messages_store.h
//
// `PersistedMessagesStore`: the main window's one timeline of texts, files
// and transfers exchanged with other devices, kept as one JSON array under
// "velmora.files.messages" and rewritten whole after every change. After a
// load the list is sorted by time; new records are appended, and an
// insertion trims the oldest beyond 500. Listeners are told before the
// write completes; a failed write reaches the caller, the change in memory
// stays. GUI thread only.
//
//   auto store = PersistedMessagesStore::load(prefs);
//   store->add(record).Then([](Result<FileMessage> r) { ... });
//
// The retention prune removes old records with the files saved for them,
// and never a file outside the documents folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/connection_seams.h"
#include "app/util/json_strict.h"
#include "app/util/pending.h"
#include "app/util/pref_store.h"
#include "app/util/timestamp.h"
#include "base/result.h"

namespace velmora::state {

enum class MessageDirection { send, receive };
enum class MessageKind { sent, incoming, saved, text };
enum class MessageStatus { pending, sent, failed };

// "MessageDirection.send", as in logs.
std::string MessageEnumText(MessageDirection v);
std::string MessageEnumText(MessageKind v);
std::string MessageEnumText(MessageStatus v);

// The fields copyWith may change; none keeps a field as it is.
struct MessageChange {
  std::optional<MessageStatus> status;
  std::optional<MessageKind> kind;
  std::optional<std::string> savedPath;
  std::optional<std::string> error;
  std::optional<bool> savedPathIsRelative;
};

struct FileMessage {
  std::string id, peerId, peerLabel;
  MessageDirection direction = MessageDirection::receive;
  MessageKind kind = MessageKind::incoming;
  std::string name;
  int64_t size = 0;
  util::Timestamp ts;
  std::string savedPath, error, text;
  MessageStatus status = MessageStatus::sent;
  std::string msgId;
  std::optional<util::Timestamp> sentTs;
  bool savedPathIsRelative = false;
  std::string sourcePath;

  friend bool operator==(const FileMessage&, const FileMessage&) = default;

  // Keys in field order; the optional texts only when not empty, times in UTC.
  util::Json toJson() const;
  // None for a record without a readable `ts`; an error for a field of the
  // wrong type.
  static halvern::Result<std::optional<FileMessage>> fromJson(const util::Json& object);
  FileMessage copyWith(const MessageChange& change) const;
};

struct ConversationSummary {
  std::string peerId;
  FileMessage lastMessage;
};

// The instant now; tests give a fixed one.
using WallClock = std::function<util::Timestamp()>;

class PersistedMessagesStore final : public MessagesStore {
 public:
  static constexpr size_t kMaxRecords = 500;
  static constexpr std::string_view kStoreKey = "velmora.files.messages";

  // Whatever of the stored text can be read: reading stops at the first
  // malformed element, and the stored text is not rewritten.
  static std::unique_ptr<PersistedMessagesStore> load(std::shared_ptr<util::PrefStore> prefs,
                                                      WallClock clock = nullptr);

  util::Timestamp now() const { return clock_(); }
  const std::shared_ptr<util::PrefStore>& prefs() const { return prefs_; }

  // Replaces the record with the same id in place, else appends and trims.
  util::Pending<FileMessage> add(FileMessage message);
  // Changes the first record with that id; none: nothing is written.
  util::Pending<util::Unit> update(const std::string& id, const MessageChange& change);
  const std::vector<FileMessage>& all() const { return messages_; }
  std::vector<FileMessage> forPeer(const std::string& peerId) const;
  // One per peer, newest last message first.
  std::vector<ConversationSummary> conversations() const;
  // The newest label that is neither empty nor the id; else the id.
  std::string peerLabelFor(const std::string& peerId) const;
  // The peer's outgoing records not yet sent, oldest send first.
  std::vector<FileMessage> pendingFor(const std::string& peerId) const;
  bool hasMsg(const std::string& msgId) const override;
  util::Pending<util::Unit> removeById(const std::string& id);
  util::Pending<util::Unit> removeConversation(const std::string& peerId);
  std::vector<FileMessage> messagesOlderThan(std::chrono::microseconds age) const;
  util::Pending<util::Unit> pruneOlderThan(std::chrono::hours age) override;

 private:
  PersistedMessagesStore(std::shared_ptr<util::PrefStore> prefs, WallClock clock, std::vector<FileMessage> messages);

  util::Pending<util::Unit> removeWhere(const std::function<bool(const FileMessage&)>& doomed);
  // Notifies, then writes the whole list.
  util::Pending<util::Unit> changed();

  std::shared_ptr<util::PrefStore> prefs_;
  WallClock clock_;
  std::vector<FileMessage> messages_;
};

// The application's documents folder, $XDG_DATA_HOME/velmora/documents
// (under ~/.local/share when unset); empty when neither is known.
std::string documentsDir();

// Where a saved file lies: savedPath as it is, or under baseDir when relative.
std::string resolveSavedPath(const FileMessage& record, const std::string& baseDir);

// Removes the file saved for a record kept under baseDir: only a regular
// file whose folder, once its links are resolved, lies in baseDir. Every
// failure leaves the file and is ignored.
void deleteSavedFile(const FileMessage& record, const std::string& baseDir);

// Applies "velmora.retentionDays" (absent: 30; 0 or less: keep for ever):
// deletes the saved files of the records older than that, then removes the
// records. Answers how many records were old enough.
util::Pending<int> pruneMessagesForRetention(PersistedMessagesStore& store, const std::string& baseDir);

}  // namespace velmora::state
