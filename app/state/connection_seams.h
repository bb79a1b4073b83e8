// File: app/state/connection_seams.h
//
// What the connection controller hands to the message and forward upkeep
// that lives beside it: the forward replays and refresh, the message flow
// (incoming-file count, inbox drain, resend, pruning, queued device
// removals) and the message store. The defaults do nothing and complete at
// once, for a controller that runs without them. GUI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "app/util/change_notifier.h"
#include "app/util/pending.h"

namespace velmora::state {

// The window's persisted timeline of messages and files.
class MessagesStore : public util::ChangeNotifier {
 public:
  // Removes the records older than age, with their saved files.
  virtual util::Pending<util::Unit> pruneOlderThan(std::chrono::hours age) = 0;
  virtual bool hasMsg(const std::string& msgId) const = 0;
};

// The remembered port mappings and RDP forwards, opened again after each
// connect and checked while the engine runs. Never fails.
class ForwardsReplay {
 public:
  virtual ~ForwardsReplay() = default;
  virtual util::Pending<util::Unit> reapplyPortMappings() { return util::Pending<util::Unit>::Ready(util::Unit()); }
  virtual util::Pending<util::Unit> reapplyRdpForwards() { return util::Pending<util::Unit>::Ready(util::Unit()); }
  virtual util::Pending<util::Unit> refreshForwardsNow() { return util::Pending<util::Unit>::Ready(util::Unit()); }
};

// The message upkeep that status documents drive. Each step is started and
// not awaited; those given a sequence number run at most once for it.
class MessageFlow {
 public:
  virtual ~MessageFlow() = default;
  // For every running status.
  virtual void refreshIncomingCount(int64_t /*eventSeq*/) {}
  virtual void drain(int64_t /*eventSeq*/) {}
  virtual void resendPending() {}
  // On entering the running state.
  virtual void pruneOldMessages() {}
  virtual void drainPendingPeerDeletes() {}
  // The engine is not running (or the user signed out): forget the incoming
  // counts, the known incoming names and the peers seen online. True when
  // there were counts to forget.
  virtual bool forgetIncoming() { return false; }
  virtual int unreadIncomingCount() const { return 0; }
  virtual void markIncomingSeen() {}
};

}  // namespace velmora::state
