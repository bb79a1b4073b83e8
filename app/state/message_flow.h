// File: app/state/message_flow.h
//
// `MeshMessageFlow`: the message upkeep that the connection controller's
// running status documents drive. It drains received texts from the
// engine's inbox into the store (dropping second copies by their wire id),
// sends undelivered records again when their peer comes online, counts the
// files peers offer (recording each newly offered one), applies the
// retention rule and sends queued device removals.
//
// The drain, the count and the resend run one at a time each; a request
// while one runs is kept, and one more run follows for the newest sequence
// number, so a text that lands mid-drain is not left waiting for a later
// status document. The first count after creation or reset only learns what
// is already waiting; later ones raise the unread count for every new file.
// GUI thread only; nothing runs once the flow is destroyed.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/bridge/halvern/halvern.h"
#include "app/state/app_prefs.h"
#include "app/state/connection_seams.h"
#include "app/state/messages_store.h"
#include "app/util/pending.h"

namespace velmora::state {

// At most one run at a time; a request during a run is kept (the newest
// only) and started once the run ends.
class TrailingRun {
 public:
  explicit TrailingRun(std::function<util::Pending<util::Unit>(int64_t)> run) : run_(std::move(run)) {}
  void Request(int64_t seq);
  bool busy() const { return busy_; }

 private:
  std::function<util::Pending<util::Unit>(int64_t)> run_;
  bool busy_ = false;
  std::optional<int64_t> queued_;
  QObject alive_;
};

class MeshMessageFlow final : public MessageFlow {
 public:
  // The service's removal of one of the account's devices
  // (ApiClient::deleteMyNode).
  using DeleteNode = std::function<util::Pending<util::Unit>(const std::string& nodeId)>;

  // Retention prunes delete saved files only inside documentsDir.
  MeshMessageFlow(bridge::Halvern& bridge, PersistedMessagesStore& store, AppPrefs& prefs, DeleteNode deleteNode,
                  std::string documentsDir = state::documentsDir());

  void refreshIncomingCount(int64_t eventSeq) override { count_.Request(eventSeq); }
  void drain(int64_t eventSeq) override { drain_.Request(eventSeq); }
  void resendPending() override { resend_.Request(0); }
  void pruneOldMessages() override;
  void drainPendingPeerDeletes() override;
  bool forgetIncoming() override;
  int unreadIncomingCount() const override;
  void markIncomingSeen() override;
  void setCountsChanged(std::function<void()> changed) override { countsChanged_ = std::move(changed); }

 private:
  util::Pending<util::Unit> runDrain(int64_t seq);
  util::Pending<util::Unit> storeDrained(const std::vector<bridge::MeshMsgDrainItem>& items);
  util::Pending<util::Unit> runCount(int64_t seq);
  util::Pending<util::Unit> countArrived(const std::vector<bridge::CorvdropIncoming>& files);
  util::Pending<util::Unit> runResend();
  util::Pending<util::Unit> resendTo(const std::string& peerId, const std::vector<bridge::PeerInfo>& peers);
  util::Pending<util::Unit> resendOne(const FileMessage& record, const std::string& host);
  util::Pending<std::optional<std::string>> deleteViaApi(const std::string& peerId);
  void countsChanged() const;

  bridge::Halvern& bridge_;
  PersistedMessagesStore& store_;
  AppPrefs& prefs_;
  DeleteNode deleteNode_;
  const std::string documentsDir_;
  std::function<void()> countsChanged_;

  int incomingCount_ = 0;
  int incomingSeenCount_ = 0;
  int64_t lastIncomingSeq_ = -1;
  std::set<std::string> knownIncomingNames_;
  bool incomingPrimed_ = false;
  std::vector<std::string> onlinePeerIds_;
  bool lookedOnline_ = false;
  int64_t lastDrainSeq_ = -1;
  int64_t lastReceivedMicros_ = 0;  // of the newest received text's id
  // Raised by every reset, so that a count or resend that was running then
  // leaves the fresh state alone.
  uint64_t generation_ = 0;

  QObject alive_;  // guards the continuations
  TrailingRun drain_{[this](int64_t seq) { return runDrain(seq); }};
  TrailingRun count_{[this](int64_t seq) { return runCount(seq); }};
  TrailingRun resend_{[this](int64_t) { return runResend(); }};
};

}  // namespace velmora::state
