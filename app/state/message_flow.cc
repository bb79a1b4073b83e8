/*
 * Keeps the message store in step with the bridge: it stores drained texts, records and counts
 * offered files, and sends pending records again when a peer comes back online. Each run asks the
 * bridge and continues in the answer's callback. Drains and counts carry a sequence number, and
 * one already handled is skipped. Counts and resends also remember the generation at the start, so
 * that an answer from before forgetIncoming is dropped. Two upkeep calls prune old messages and
 * retry queued peer deletes.
 */
#include "app/state/message_flow.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "app/services/api_error.h"
#include "app/state/bridge_calls.h"
#include "app/state/in_order.h"
#include "app/state/text_payload.h"
#include "app/util/logger.h"
#include "base/error.h"

namespace velmora::state {
namespace {

using bridge::CorvdropIncoming;
using bridge::MeshMsgDrainItem;
using halvern::Result;
using util::Pending;
using util::Unit;

constexpr char kSourceGone[] = "source file no longer available";
constexpr char kUnknownSender[] = "Unknown sender";

// An empty path, a failed stat and anything but a regular file, such as a directory, all give
// false.
bool IsFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The record of a write: the last one persists every change made before it.
Pending<Unit> Written(std::optional<Pending<FileMessage>> last) {
  if (!last) return NothingToDo();
  return last->Then([](const Result<FileMessage>& r) -> Result<Unit> {
    if (!r.ok()) return r.error();
    return Unit();
  });
}

}  // namespace

// Runs one request at a time and keeps only the newest of those that arrive meanwhile. If 5 is
// running when 6 and 7 come in, 7 overwrites 6 and runs once 5 has ended. The result is ignored,
// so a failed run frees the slot too.
void TrailingRun::Request(int64_t seq) {
  if (busy_) {
    queued_ = seq;
    return;
  }
  busy_ = true;
  run_(seq).Then(&alive_, [this](const Result<Unit>&) {
    busy_ = false;
    if (!queued_) return;
    const int64_t next = *queued_;
    // Cleared before the next run starts; left set, it would be found again when that run ends and
    // repeat without end.
    queued_.reset();
    Request(next);
  });
}

MeshMessageFlow::MeshMessageFlow(bridge::Halvern& bridge, PersistedMessagesStore& store, AppPrefs& prefs,
                                 DeleteNode deleteNode, std::string documentsDir)
    : bridge_(bridge),
      store_(store),
      prefs_(prefs),
      deleteNode_(std::move(deleteNode)),
      documentsDir_(std::move(documentsDir)) {}

void MeshMessageFlow::countsChanged() const {
  if (countsChanged_) countsChanged_();
}

// Drain.

Pending<Unit> MeshMessageFlow::runDrain(int64_t seq) {
  if (seq == lastDrainSeq_) return NothingToDo();
  return Ask<std::vector<MeshMsgDrainItem>>([&](auto done) { bridge_.meshMsgDrain(nullptr, done); })
      .Then(&alive_, [this, seq](const Result<std::vector<MeshMsgDrainItem>>& items) {
        if (!items.ok()) return Pending<Unit>::Ready(items.error());
        // Set only after a good answer, so a failed ask can be repeated with the same number.
        lastDrainSeq_ = seq;
        return storeDrained(*items);
      })
      .Then([](const Result<Unit>& done) {
        if (!done.ok() && done.error() != util::ErrGuardGone()) {
          util::Log().Debug("mesh-msg drain: " + done.error().Message());
        }
      });
}

Pending<Unit> MeshMessageFlow::storeDrained(const std::vector<MeshMsgDrainItem>& items) {
  if (items.empty()) return NothingToDo();
  const util::Timestamp now = store_.now();
  std::optional<Pending<FileMessage>> last;
  for (const MeshMsgDrainItem& item : items) {
    if (item.fromId.empty()) continue;
    ReceivedText received = DecodeTextPayload(item.payload);
    if (store_.hasMsg(received.msgId)) continue;  // a copy sent again
    // Read per item and kept rising, so that two texts never share an id
    // (one would replace the other), also on a coarse clock.
    lastReceivedMicros_ = std::max(store_.now().micros, lastReceivedMicros_ + 1);
    FileMessage m;
    m.id = "recv:" + item.fromId + ":" + std::to_string(lastReceivedMicros_);
    m.peerId = item.fromId;
    m.peerLabel = item.fromName;
    m.direction = MessageDirection::receive;
    m.kind = MessageKind::text;
    m.ts = now;
    m.text = std::move(received.text);
    m.status = MessageStatus::sent;
    m.msgId = std::move(received.msgId);
    m.sentTs = received.sentAt;
    last = store_.add(std::move(m));
  }
  return Written(std::move(last));
}

// Offered files.

Pending<Unit> MeshMessageFlow::runCount(int64_t seq) {
  if (seq == lastIncomingSeq_) return NothingToDo();
  const uint64_t generation = generation_;
  return Ask<std::vector<CorvdropIncoming>>([&](auto done) { bridge_.corvdropIncoming(nullptr, done); })
      .Then(&alive_,
            [this, seq, generation](const Result<std::vector<CorvdropIncoming>>& files) -> Pending<Unit> {
              if (!files.ok()) return Pending<Unit>::Ready(files.error());
              // Checked before any member is written: a late answer must neither mark its number
              // as handled nor bring back names and counts that forgetIncoming has cleared.
              if (generation != generation_) return NothingToDo();
              lastIncomingSeq_ = seq;
              return countArrived(*files);
            })
      .Then([](const Result<Unit>& done) {
        if (!done.ok() && done.error() != util::ErrGuardGone()) {
          util::Log().Debug("corvdrop count refresh: " + done.error().Message());
        }
      });
}

Pending<Unit> MeshMessageFlow::countArrived(const std::vector<CorvdropIncoming>& files) {
  const util::Timestamp now = store_.now();
  // The first count after forgetIncoming only learns the names; files already waiting then get no
  // record.
  const bool priming = !incomingPrimed_;
  std::optional<Pending<FileMessage>> last;
  std::set<std::string> waiting;
  for (const CorvdropIncoming& file : files) {
    waiting.insert(file.name);
    if (knownIncomingNames_.count(file.name) != 0) continue;
    if (!priming) {
      FileMessage m;
      m.id = "recv:" + std::to_string(now.micros) + ":" + file.name;
      m.peerId = file.senderId;
      m.peerLabel = file.senderHost.empty() ? kUnknownSender : file.senderHost;
      m.direction = MessageDirection::receive;
      m.kind = MessageKind::incoming;
      m.name = file.name;
      m.size = file.size;
      m.ts = now;
      m.status = MessageStatus::sent;
      last = store_.add(std::move(m));
    }
    // Inserted within the loop, so a name listed twice in one answer gives one record.
    knownIncomingNames_.insert(file.name);
  }
  // Names no longer waiting are forgotten, so a file offered later under the same name is recorded
  // as new.
  std::erase_if(knownIncomingNames_, [&waiting](const std::string& name) { return waiting.count(name) == 0; });
  incomingPrimed_ = true;

  // Only what already waits at the first count counts as seen: files that
  // arrive later raise the badge, into an empty inbox too.
  const int count = static_cast<int>(files.size());
  if (count != incomingCount_) {
    incomingCount_ = count;
    // With two files at the first count, count and seen are both 2 and nothing is unread. A third
    // arrives: count 3, seen 2, one unread. When two are then taken, count is 1 and seen is capped
    // to 1; left at 2, it would hide the next arrival.
    incomingSeenCount_ = priming ? count : std::min(incomingSeenCount_, count);
    countsChanged();
  }
  return Written(std::move(last));
}

// Returns whether there were counts to clear and does not call countsChanged itself, so telling
// others is left to the caller.
bool MeshMessageFlow::forgetIncoming() {
  const bool hadCounts = incomingCount_ != 0 || incomingSeenCount_ != 0;
  incomingCount_ = 0;
  incomingSeenCount_ = 0;
  lastIncomingSeq_ = -1;
  knownIncomingNames_.clear();
  incomingPrimed_ = false;
  onlinePeerIds_.clear();
  lookedOnline_ = false;
  // Makes the count and resend answers still on their way stale.
  ++generation_;
  return hadCounts;
}

int MeshMessageFlow::unreadIncomingCount() const { return std::max(0, incomingCount_ - incomingSeenCount_); }

void MeshMessageFlow::markIncomingSeen() {
  if (incomingSeenCount_ == incomingCount_) return;
  incomingSeenCount_ = incomingCount_;
  countsChanged();
}

// Resend.

Pending<Unit> MeshMessageFlow::runResend() {
  const uint64_t generation = generation_;
  return Ask<std::vector<bridge::PeerInfo>>([&](auto done) { bridge_.peers(nullptr, done); })
      .Then(&alive_,
            [this, generation](const Result<std::vector<bridge::PeerInfo>>& peers) -> Pending<Unit> {
              if (!peers.ok()) return Pending<Unit>::Ready(peers.error());
              if (generation != generation_) return NothingToDo();
              std::vector<std::string> online;
              for (const bridge::PeerInfo& p : *peers) {
                if (p.online && !p.id.empty()) online.push_back(p.id);
              }
              // The first look only learns who is online (none online is
              // a look too: the only peer returning must be noticed).
              const bool firstLook = !lookedOnline_;
              lookedOnline_ = true;
              std::vector<std::string> cameOnline;
              for (const std::string& id : online) {
                if (std::find(onlinePeerIds_.begin(), onlinePeerIds_.end(), id) == onlinePeerIds_.end()) {
                  cameOnline.push_back(id);
                }
              }
              // Replaced as a whole, so a peer that goes offline drops out and counts as returned
              // when next seen. Looks of {A}, {} and {A} resend to A at the third.
              onlinePeerIds_ = std::move(online);
              if (firstLook || cameOnline.empty()) return NothingToDo();
              // Shared copies, because the later steps run after this callback has returned and
              // its answer may be gone.
              auto ids = std::make_shared<std::vector<std::string>>(std::move(cameOnline));
              auto list = std::make_shared<std::vector<bridge::PeerInfo>>(*peers);
              return RunInOrder(ids->size(), [this, ids, list](size_t i) { return resendTo((*ids)[i], *list); });
            })
      .Then([](const Result<Unit>& done) {
        if (!done.ok() && done.error() != util::ErrGuardGone()) {
          util::Log().Debug("resend: " + done.error().Message());
        }
      });
}

Pending<Unit> MeshMessageFlow::resendTo(const std::string& peerId, const std::vector<bridge::PeerInfo>& peers) {
  auto records = std::make_shared<std::vector<FileMessage>>(store_.pendingFor(peerId));
  if (records->empty()) return NothingToDo();
  const auto peer =
      std::find_if(peers.begin(), peers.end(), [&peerId](const bridge::PeerInfo& p) { return p.id == peerId; });
  if (peer == peers.end()) return NothingToDo();
  // IPv4 is preferred, with IPv6 as the fallback; without either address the records are left as
  // they are.
  const std::string host = !peer->ipv4.empty() ? peer->ipv4 : peer->ipv6;
  if (host.empty()) return NothingToDo();
  return RunInOrder(records->size(), [this, records, host](size_t i) { return resendOne((*records)[i], host); });
}

Pending<Unit> MeshMessageFlow::resendOne(const FileMessage& record, const std::string& host) {
  const std::string id = record.id;
  auto markSent = [this, id] { return store_.update(id, {.status = MessageStatus::sent}); };
  if (record.kind == MessageKind::text) {
    // The resend keeps the record's msgId and first send time. The drain above skips an id it
    // already has, so a text that did arrive the first time is not stored twice.
    const std::string payload = TextPayload(record.msgId, record.text, record.sentTs.value_or(record.ts));
    return Ask<bridge::MeshMsgResult>([&](auto done) { bridge_.meshMsgSend(host, payload, nullptr, done); })
        .Then(&alive_, [markSent](const Result<bridge::MeshMsgResult>& sent) {
          // An unsuccessful send leaves the record unchanged and still counts as a finished step,
          // so the next record gets its turn. Only a failed store update ends the run.
          return sent.ok() && sent->ok ? markSent() : NothingToDo();
        });
  }
  if (!IsFile(record.sourcePath)) {
    // Sending again cannot help once the source is gone, so the record is marked failed instead of
    // being left for the next return.
    return store_.update(id, {.status = MessageStatus::failed, .error = kSourceGone});
  }
  const FileMessage file = record;
  return Ask<bridge::MaybeText>(
             [&](auto done) { bridge_.corvdropSend(file.peerId, file.sourcePath, file.name, nullptr, done); })
      .Then(&alive_, [markSent](const Result<bridge::MaybeText>& sent) {
        // A text in the answer counts as a refusal, even when the call itself succeeded; only an
        // empty one marks the file as sent.
        return sent.ok() && !*sent ? markSent() : NothingToDo();
      });
}

// Upkeep on entering the running state.

void MeshMessageFlow::pruneOldMessages() {
  pruneMessagesForRetention(store_, documentsDir_).Then(&alive_, [](const Result<int>& pruned) {
    if (!pruned.ok()) util::Log().Debug("prune: " + pruned.error().Message());
  });
}

void MeshMessageFlow::drainPendingPeerDeletes() {
  // The API's own refusal goes back as text, so that the id is queued again.
  AppPrefs::PeerDeleter deleteViaApi = [deleteNode = deleteNode_](const std::string& peerId) {
    return deleteNode(peerId).Then([](const Result<Unit>& removed) -> Result<std::optional<std::string>> {
      if (removed.ok()) return std::optional<std::string>();
      if (const auto* api = halvern::As<services::ApiException>(removed.error())) {
        return std::optional<std::string>(api->message);
      }
      return removed.error();
    });
  };
  prefs_.drainPendingDeletes(std::move(deleteViaApi)).Then(&alive_, [](const Result<Unit>& drained) {
    if (!drained.ok()) util::Log().Warning("drainPendingDeletes: " + drained.error().Message());
  });
}

}  // namespace velmora::state
