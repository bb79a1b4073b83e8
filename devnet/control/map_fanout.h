// File: devnet/control/map_fanout.h
//
// The map long polls and the delivery of node changes to them.
//
// Long polls: each streaming map request leaves its response writer in the
// poll table and returns; no task waits for it. A change of any node sends
// every other poll a delta (patches, or full records with
// DeltaStyle::kFull). Keep-alives come from one timer wheel: each poll has a
// slot and gets one every `keepalive`, the slots' turns spread over that
// period. A poll whose writer refuses a message (its queue is full, its
// stream is gone) is ended and leaves the table.
//
// Fan-out: the polls that get the same message (same view of the change)
// share one encoding; its framed bytes are built once and handed to each.
// The writes are split between writer tasks, one per core, the caller
// taking a share; a broadcast returns once every write is queued.
//
// Files: map_fanout.cc (broadcasts, keep-alives, teardown), map_changes.cc
// (what a node change sends, batching and pacing), map_poll.cc (the map
// request and the polls' lifetime).
//
// Locks: batch_mu_ and pace_mu_ are leaves; a poll's mu, then the poll
// table's. The store is never written under any of them, and a message is
// encoded under none but a poll's own mu (its first map).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "corvcfg/map.h"
#include "devnet/control/map_builder.h"
#include "devnet/control/poll_table.h"
#include "devnet/control/server_state.h"
#include "net/http2serve/server.h"
#include "qvtime/clock.h"
#include "runtime/callback_pool.h"
#include "runtime/context.h"
#include "types/key/machine.h"

namespace halvern::devcontrol {

class MapFanout {
 public:
  // Starts the keep-alive and key-expiry timers. `state` must outlive the
  // fan-out.
  explicit MapFanout(ServerState& state);
  MapFanout(const MapFanout&) = delete;
  MapFanout& operator=(const MapFanout&) = delete;

  // POST /machine/map of `peer`. `fields`: JSON merged into the first
  // answer (a script's), or empty.
  void HandleMap(const key::MachinePublic& peer, const Context& ctx, const std::string& body,
                 std::shared_ptr<http2serve::ResponseWriter> w, const std::string& fields = "");
  // Opens a long poll of registered node `id` that writes to `sink`: its
  // full map, then what a streaming map request would get.
  Error AttachPoll(corvcfg::NodeID id, std::shared_ptr<MapSink> sink);

  // A node changed (or went): sends every poll its delta; the node's own
  // polls get its record unless it told us the change itself.
  void NodeChanged(corvcfg::NodeID id, bool full_record, bool tell_self = true) HV_EXCLUDES(batch_mu_);
  void NodeRemoved(corvcfg::NodeID id) HV_EXCLUDES(pace_mu_, batch_mu_);
  // Every poll gets a full map under the view's (new) policy.
  void SendFullMaps();
  // Sends `msg` as is to every long poll of the node.
  Error PushMapResponse(corvcfg::NodeID id, const corvcfg::MapResponse& msg);

  // Sends each poll that `group` names a group the message `make` builds
  // for that group; make runs and its message is encoded once per group,
  // for the group's first poll. nullopt: the poll gets nothing.
  void Broadcast(const std::function<std::optional<std::string>(const Poll&)>& group,
                 const std::function<corvcfg::MapResponse(const Poll&)>& make);

  bool IsOnline(corvcfg::NodeID id) { return polls_.IsOnline(id); }
  size_t PollCount() { return polls_.Count(); }
  uint64_t MessagesEncoded() const { return builder_.MessagesEncoded(); }
  uint64_t PeerRecordsEncoded() const { return builder_.PeerRecordsEncoded(); }

  // Stops the timers and ends every long poll. The server's gate is shut
  // already, so no timer callback starts anew.
  void Close() HV_EXCLUDES(pace_mu_, batch_mu_);

 private:
  // Keys that expire with time reach the peers' maps within this.
  static constexpr Duration kExpiryCheckInterval = kSecond;

  // What a node's map request said of it changed: a Hostinfo change goes
  // to its peers as its full record, paced by PaceHostinfo; the rest as a
  // patch.
  void SelfReported(corvcfg::NodeID id, bool hostinfo_changed, bool other_changed) HV_EXCLUDES(pace_mu_);
  // True when a Hostinfo change of the node may go out now; otherwise one
  // is held, and FlushHostinfo sends the node's record when its interval
  // ends.
  bool PaceHostinfo(corvcfg::NodeID id) HV_EXCLUDES(pace_mu_);
  void FlushHostinfo(corvcfg::NodeID id) HV_EXCLUDES(pace_mu_);
  // True when the change is held for the batch of changes that goes out
  // when the batch window ends; false: send it now.
  bool Coalesce(corvcfg::NodeID id, bool removed, bool tell_self) HV_EXCLUDES(batch_mu_);
  void FlushBatch() HV_EXCLUDES(batch_mu_);
  // Tells every poll of the keys that expired with time since the last check.
  void ExpiryTick();
  void KeepAliveTick();

  // Broadcast over `polls` only.
  void BroadcastTo(std::vector<std::shared_ptr<Poll>> polls,
                   const std::function<std::optional<std::string>(const Poll&)>& group,
                   const std::function<corvcfg::MapResponse(const Poll&)>& make);
  // The same, make giving the framed bytes.
  void BroadcastFramedTo(std::vector<std::shared_ptr<Poll>> polls,
                         const std::function<std::optional<std::string>(const Poll&)>& group,
                         const std::function<std::shared_ptr<const std::string>(const Poll&)>& make);
  // Writes polls[i] the bytes *framed[i] (none when null), split between
  // the writer tasks; the polls whose write failed, now marked ended.
  std::vector<std::shared_ptr<Poll>> Deliver(const std::vector<std::shared_ptr<Poll>>& polls,
                                             const std::vector<const std::shared_ptr<const std::string>*>& framed);

  // Starts poll p of node `self`: joins the table, sends the response
  // header on `w` (when there is one) and the full map with `fields` merged
  // in. False when it could not.
  bool StartPoll(const std::shared_ptr<Poll>& p, const NodeRecord& self, const std::string& fields,
                 http2serve::ResponseWriter* w);
  // Writes one message; false when the poll is over.
  bool Send(Poll& p, const corvcfg::MapResponse& msg);
  void EndPoll(const std::shared_ptr<Poll>& p);

  ServerState& state_;
  const ServerOptions& opts_;
  PollTable polls_;
  MapBuilder builder_;

  struct HeldChange {
    bool removed = false;
    bool tell_self = false;
  };
  struct HostinfoPace {
    Time last_sent;
    bool held = false;
    std::shared_ptr<qvtime::TimerController> timer;
  };
  Mutex pace_mu_;
  // By node ID: the nodes whose Hostinfo changed.
  std::map<int64_t, HostinfoPace> hostinfo_pace_ HV_GUARDED_BY(pace_mu_);

  Mutex batch_mu_;
  // By node ID; empty when no batch is open.
  std::map<int64_t, HeldChange> batch_ HV_GUARDED_BY(batch_mu_);
  // When the last patch or removal went out.
  Time last_delta_ HV_GUARDED_BY(batch_mu_);
  bool batch_closed_ HV_GUARDED_BY(batch_mu_) = false;
  std::shared_ptr<qvtime::TimerController> batch_timer_ HV_GUARDED_BY(batch_mu_);

  // One tick serves one slot of the poll table's wheel.
  const Duration wheel_tick_;
  std::shared_ptr<qvtime::TimerController> keepalive_timer_;
  std::shared_ptr<qvtime::TimerController> expiry_timer_;
  Time expiry_checked_;  // only the expiry timer's callback uses it

  // The writer tasks besides the broadcasting one.
  const size_t writers_;
  CallbackPool writer_pool_;
};

}  // namespace halvern::devcontrol
