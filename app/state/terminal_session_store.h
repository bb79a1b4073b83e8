// File: app/state/terminal_session_store.h
//
// `TerminalSessionStore`: per peer, the remote shell sessions that can be
// resumed after a restart (at most 16, newest first), kept as one JSON
// object under "velmora.terminalSessions.v1". Reads go to the store on every
// call; writes run one after another in the order they were asked for,
// whether the one before succeeded or not. GUI thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/util/json_strict.h"
#include "app/util/pending.h"
#include "app/util/pref_store.h"
#include "app/util/timestamp.h"
#include "app/util/write_chain.h"

namespace velmora::state {

struct TerminalSessionRecord {
  std::string token;  // the host's resume token, 43 characters
  std::string title;  // empty when none
  util::Timestamp lastUsed;

  friend bool operator==(const TerminalSessionRecord&, const TerminalSessionRecord&) = default;

  util::Json toJson() const;
  // None unless an object with a 43-character text token; an unreadable
  // time reads as the epoch, a missing or non-text title as empty.
  static std::optional<TerminalSessionRecord> fromJson(const util::Json& json);
};

class TerminalSessionStore {
 public:
  static constexpr size_t kMaxPerPeer = 16;

  static std::unique_ptr<TerminalSessionStore> load(std::shared_ptr<util::PrefStore> store);

  // The peer's readable records, newest first.
  std::vector<TerminalSessionRecord> sessionsForPeer(const std::string& peerKey) const;
  // Puts the record first in the peer's list (replacing one with its token).
  util::Pending<util::Unit> touch(const std::string& peerKey, const TerminalSessionRecord& record);
  // Drops the peer's record with that token; the peer's key goes with its last record.
  util::Pending<util::Unit> remove(const std::string& peerKey, const std::string& token);

 private:
  explicit TerminalSessionStore(std::shared_ptr<util::PrefStore> store) : store_(std::move(store)) {}

  util::Json readRoot() const;
  // Rewrites the peer's list from its readable records (none removes the
  // peer), leaving other peers as they are.
  util::Pending<util::Unit> writePeer(const std::string& peerKey, const std::vector<TerminalSessionRecord>& records);

  std::shared_ptr<util::PrefStore> store_;
  util::WriteChain writes_;
};

}  // namespace velmora::state
