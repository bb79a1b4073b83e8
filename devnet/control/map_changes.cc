// What a node change sends the long polls: deltas, their batching, the pacing
// of Hostinfo changes and the keys that expire with time (see map_fanout.h).
#include "devnet/control/map_fanout.h"

namespace halvern::devcontrol {

// Sends one node's change down one of three paths: held for the batch by Coalesce, sent at once as
// a patch made from the node's row alone, or built from a compiled snapshot when full records,
// packet filters or the node's own record are needed. The cheapest path that can carry the change
// wins.
void MapFanout::NodeChanged(corvcfg::NodeID id, bool full_record, bool tell_self) {
  // Nobody to tell: a poll that starts later reads the change from the
  // store (it joins the table before it does).
  if (polls_.Empty()) return;
  // A full record is never batched, since FlushBatch builds patches for peers only. Once a change
  // is held, nothing more is done here: the flush reads the node's state as it is then.
  if (!full_record && Coalesce(id, false, tell_self)) return;
  // With tell_self set and the node online, its own polls need a record from NodeFor, so that case
  // goes on to the snapshot below even under kPatch.
  if (!full_record && opts_.delta_style == DeltaStyle::kPatch && (!tell_self || !polls_.IsOnline(id))) {
    // A patch needs the node's record only, not the policy.
    Result<std::shared_ptr<const Snapshot>> view = state_.view().View();
    if (!view.ok()) return;
    const NodeRecord* rec = (*view)->Find(id);
    // A node missing from the view went between the change and this call, so its polls are ended
    // and its peers told of a removal.
    if (!rec) return NodeRemoved(id);
    const bool visible = Visible(*rec, state_.Now());
    const corvcfg::PeerChange patch = builder_.PatchFor(*rec);
    Broadcast(
        [&](const Poll& p) -> std::optional<std::string> {
          if (p.node == id) return std::nullopt;
          return visible ? "patch" : "removed";
        },
        [&](const Poll&) {
          corvcfg::MapResponse r;
          if (visible) {
            r.PeersChangedPatch.emplace().push_back(patch);
          } else {
            r.PeersRemoved = std::vector<corvcfg::NodeID>{id};
          }
          return r;
        });
    return;
  }
  // Unlike View above, this snapshot carries the policy, which filter_group and PolicyOf read
  // below.
  Result<std::shared_ptr<const Snapshot>> view = state_.view().TakeSnapshot();
  if (!view.ok()) return;
  const Snapshot* snap = view->get();
  const NodeRecord* rec = snap->Find(id);
  if (!rec) return NodeRemoved(id);
  const Time now = state_.Now();
  const corvcfg::Node node = builder_.NodeFor(*rec, *snap);
  const bool visible = Visible(*rec, now);
  std::optional<corvcfg::UserProfile> profile;
  // A node whose user is not in the snapshot is still sent, without a profile.
  if (auto it = snap->users->find(rec->User.value()); it != snap->users->end()) {
    profile = corvcfg::UserProfile{.ID = it->second.ID, .LoginName = it->second.LoginName,
                                   .DisplayName = it->second.DisplayName, .ProfilePicURL = it->second.ProfilePicURL};
  }
  const bool full = full_record || opts_.delta_style == DeltaStyle::kFull;
  // Receivers whose packet filters are equal share a group.
  const std::map<int64_t, std::string>& filter_group = snap->policy->filter_group;
  auto group = [&](const Poll& p) -> std::optional<std::string> {
    if (p.node == id) {
      if (!tell_self) return std::nullopt;
      return "self";
    }
    if (!visible) return "removed";
    // Broadcast builds a message only for a group's first poll, so the group must name everything
    // that differs between receivers. A full record carries the receiver's packet filter; were the
    // filter group left out of the key, polls would get the filter of whichever node came first.
    if (full_record) {
      auto it = filter_group.find(p.node.value());
      return it == filter_group.end() ? "f" : it->second;
    }
    return "peer";
  };
  Broadcast(group, [&](const Poll& p) -> corvcfg::MapResponse {
    corvcfg::MapResponse r;
    if (p.node == id) {
      r.Node = node;
      return r;
    }
    if (!visible) {
      r.PeersRemoved = std::vector<corvcfg::NodeID>{id};
      return r;
    }
    if (full_record) {
      // Who may reach whom can change with any node's record.
      if (const NodePolicy* pol = snap->PolicyOf(p.node)) SetPacketFilter(r, pol->packet_filter);
    }
    if (full) {
      r.PeersChanged.emplace().push_back(node);
      if (profile) r.UserProfiles = std::vector<corvcfg::UserProfile>{*profile};
      return r;
    }
    // Reached under kPatch when the node's own polls wanted its record: peers still get a patch,
    // taken from the same record.
    corvcfg::PeerChange c;
    c.NodeID = id;
    c.Endpoints = node.Endpoints ? *node.Endpoints : std::vector<netip::AddrPort>{};
    c.ZUZURegion = node.HomeZUZU;
    if (!node.DiscoKey.IsZero()) c.DiscoKey = node.DiscoKey;
    c.Online = node.Online;
    c.LastSeen = node.LastSeen;
    r.PeersChangedPatch.emplace().push_back(c);
    return r;
  });
}

// The node's own polls leave the table and end before the broadcast, so only the remaining nodes
// hear of the removal.
void MapFanout::NodeRemoved(corvcfg::NodeID id) {
  builder_.Forget(id);
  {
    MutexLock lk(pace_mu_);
    if (auto it = hostinfo_pace_.find(id.value()); it != hostinfo_pace_.end()) {
      // Should the timer have fired already, FlushHostinfo finds no entry and sends nothing.
      if (it->second.timer) it->second.timer->Stop();
      hostinfo_pace_.erase(it);
    }
  }
  for (auto& p : polls_.TakeNode(id)) {
    MutexLock lk(p->mu);
    p->ended = true;
    p->sink->End();
  }
  if (Coalesce(id, true, false)) return;
  Broadcast([](const Poll&) -> std::optional<std::string> { return "removed"; },
            [&](const Poll&) {
              corvcfg::MapResponse r;
              r.PeersRemoved = std::vector<corvcfg::NodeID>{id};
              return r;
            });
}

// The first change after a quiet window goes out at once and opens a window; later ones wait for
// its end. With a batch of 100 ms and a delta sent at 0, a change at 30 ms arms the timer for 70
// ms, one at 50 ms just joins, and both leave at 100 ms.
bool MapFanout::Coalesce(corvcfg::NodeID id, bool removed, bool tell_self) {
  if (opts_.batch <= Duration{} || opts_.delta_style != DeltaStyle::kPatch) return false;
  const Time now = state_.Now();
  MutexLock lk(batch_mu_);
  if (batch_closed_) return false;
  if (batch_.empty()) {
    if (last_delta_.IsZero() || now.Sub(last_delta_) >= opts_.batch) {
      // Set under the lock before the caller sends, so a change racing this one is held instead of
      // also going out at once.
      last_delta_ = now;
      return false;
    }
    const Duration wait = opts_.batch - now.Sub(last_delta_);
    if (!batch_timer_) {
      batch_timer_ = state_.clock().AfterFunc(wait, state_.Guarded([this] { FlushBatch(); }));
    } else {
      batch_timer_->Reset(wait);
    }
  }
  HeldChange& c = batch_[id.value()];
  // A removal drops what was held for the node before it.
  if (removed) c = HeldChange{.removed = true};
  // One change that asks for the node's own record is enough: later ones of the same window cannot
  // take the request back.
  if (!c.removed) c.tell_self = c.tell_self || tell_self;
  return true;
}

void MapFanout::FlushBatch() {
  std::map<int64_t, HeldChange> batch;
  {
    MutexLock lk(batch_mu_);
    // Taken whole under the lock and sent without it; a change arriving from here on opens a new
    // batch, timed from last_delta_ below.
    batch.swap(batch_);
    last_delta_ = state_.Now();
  }
  if (batch.empty()) return;
  const Time now = state_.Now();
  std::map<int64_t, corvcfg::PeerChange> patches;
  std::map<int64_t, corvcfg::Node> own;  // the records their own polls get
  std::vector<corvcfg::NodeID> removed;
  // Patches need only the nodes' rows; a node's own polls need its full
  // record, which takes the whole snapshot.
  Result<std::shared_ptr<const Snapshot>> view = state_.view().View();
  if (!view.ok()) return;
  std::shared_ptr<const Snapshot> snap = *view;
  bool compiled = false;
  for (const auto& [id, held] : batch) {
    const NodeRecord* rec = held.removed ? nullptr : snap->Find(corvcfg::NodeID(id));
    // A held change turns into a removal when the node has since gone or is no longer visible to
    // peers.
    if (!rec || !Visible(*rec, now)) {
      removed.push_back(corvcfg::NodeID(id));
      continue;
    }
    patches[id] = builder_.PatchFor(*rec);
    if (held.tell_self && polls_.IsOnline(rec->ID)) {
      // View may give a snapshot without a policy. The compiled one is fetched at most once per
      // flush, and only if some node of the batch needs its own record.
      if (!compiled && !snap->policy) {
        Result<std::shared_ptr<const Snapshot>> s = state_.view().TakeSnapshot();
        if (!s.ok()) return;
        snap = *s;
        compiled = true;
        // Looked up again so that NodeFor gets a record and a snapshot that belong together.
        rec = snap->Find(corvcfg::NodeID(id));
        if (!rec) continue;
      }
      own[id] = builder_.NodeFor(*rec, *snap);
    }
  }
  // Receivers outside the batch share one message; a node of the batch
  // gets the others' changes and, when asked, its own record.
  Broadcast(
      [&](const Poll& p) -> std::optional<std::string> {
        const int64_t self = p.node.value();
        if (!batch.contains(self)) return "peers";
        // The batch holds just this node's own change and no record was asked for, so there is
        // nothing to tell it.
        if (batch.size() == 1 && !own.contains(self)) return std::nullopt;
        return "self:" + std::to_string(self);
      },
      [&](const Poll& p) {
        // With nodes 3 and 5 in the batch and only 3 asking for its record, node 7 gets both
        // patches, node 3 its record and 5's patch, node 5 just 3's patch.
        const int64_t self = p.node.value();
        corvcfg::MapResponse r;
        if (auto it = own.find(self); it != own.end()) r.Node = it->second;
        std::vector<std::optional<corvcfg::PeerChange>> ps;
        for (const auto& [id, c] : patches) {
          if (id != self) ps.push_back(c);
        }
        if (!ps.empty()) r.PeersChangedPatch = std::move(ps);
        std::vector<corvcfg::NodeID> rm;
        for (corvcfg::NodeID id : removed) {
          if (id.value() != self) rm.push_back(id);
        }
        if (!rm.empty()) r.PeersRemoved = std::move(rm);
        return r;
      });
}

void MapFanout::SelfReported(corvcfg::NodeID id, bool hostinfo_changed, bool other_changed) {
  // The full record carries the other changes too, so no patch follows it. When the Hostinfo is
  // held back, the rest still goes out now as a patch.
  if (hostinfo_changed && PaceHostinfo(id)) return NodeChanged(id, true, false);
  if (other_changed) NodeChanged(id, false, false);
}

bool MapFanout::PaceHostinfo(corvcfg::NodeID id) {
  if (opts_.hostinfo_interval <= Duration{}) return true;
  const Time now = state_.Now();
  MutexLock lk(pace_mu_);
  HostinfoPace& p = hostinfo_pace_[id.value()];
  // The armed timer will send the node's latest record, which covers this change as well.
  if (p.held) return false;
  if (p.last_sent.IsZero() || now.Sub(p.last_sent) >= opts_.hostinfo_interval) {
    p.last_sent = now;
    return true;
  }
  p.held = true;
  // With an interval of 10 s and the last record sent at 100 s, a change at 103 s waits 7 s;
  // further ones before 110 s return above.
  const Duration wait = opts_.hostinfo_interval - now.Sub(p.last_sent);
  if (p.timer) {
    p.timer->Reset(wait);
  } else {
    p.timer = state_.clock().AfterFunc(wait, state_.Guarded([this, id] { FlushHostinfo(id); }));
  }
  return false;
}

// pace_mu_ is released before NodeChanged runs, because that can end in NodeRemoved, which takes
// the same lock.
void MapFanout::FlushHostinfo(corvcfg::NodeID id) {
  {
    MutexLock lk(pace_mu_);
    auto it = hostinfo_pace_.find(id.value());
    if (it == hostinfo_pace_.end() || !it->second.held) return;
    it->second.held = false;
    it->second.last_sent = state_.Now();
  }
  // The view's record: the latest Hostinfo the node sent.
  NodeChanged(id, true, false);
}

void MapFanout::ExpiryTick() {
  const Time now = state_.Now();
  if (Result<std::shared_ptr<const Snapshot>> view = state_.view().View(); view.ok()) {
    for (const auto& np : (*view)->nodes) {
      const NodeRecord& n = *np;
      // The span includes its start and leaves out its end, so each expiry falls in one check:
      // from 10 s to 11 s, a key expiring at 10 s counts now and one at 11 s in the next tick.
      if (!n.KeyExpiry.IsZero() && !n.KeyExpiry.Before(expiry_checked_) && n.KeyExpiry.Before(now)) {
        NodeChanged(n.ID, true);
      }
    }
    // Moved only when the view could be read; after a failure the next tick covers the longer
    // span.
    expiry_checked_ = now;
  }
  expiry_timer_->Reset(kExpiryCheckInterval);
}

}  // namespace halvern::devcontrol
