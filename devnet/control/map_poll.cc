// The map request and the lifetime of a long poll: opened by a streaming
// request or AttachPoll, ended by its request's end, a refused write or a
// removal (see map_fanout.h).
#include "devnet/control/map_fanout.h"

#include "devnet/control/noise_reply.h"
#include "devnet/control/request_bodies.h"
#include "types/wire/codec.h"

namespace halvern::devcontrol {
namespace {

// A poll's messages go out on its HTTP/2 stream.
class WriterSink final : public MapSink {
 public:
  explicit WriterSink(std::shared_ptr<http2serve::ResponseWriter> w) : w_(std::move(w)) {}
  Error Write(const std::shared_ptr<const std::string>& framed) override { return w_->Write(*framed); }
  void End() override { (void)w_->End(); }

 private:
  const std::shared_ptr<http2serve::ResponseWriter> w_;
};

}  // namespace

void MapFanout::HandleMap(const key::MachinePublic& peer, const Context& ctx, const std::string& body,
                          std::shared_ptr<http2serve::ResponseWriter> w, const std::string& fields) {
  auto with_fields = [&](corvcfg::MapResponse r) {
    if (!fields.empty()) (void)wire::Unmarshal(fields, &r);
    return r;
  };
  Result<corvcfg::MapRequest> parsed = ParseMapBody(body);
  if (!parsed.ok()) return ReplyError(*w, 400, parsed.error().Message());
  const corvcfg::MapRequest& req = *parsed;
  int status = 0;
  Result<NodeRecord> bound = state_.BoundNode(peer, req.NodeKey, &status);
  if (!bound.ok()) return ReplyError(*w, status, status == 401 ? "unknown node key" : bound.error().Message());
  const Time now = state_.Now();
  if (KeyExpired(*bound, now)) return ReplyError(*w, 403, "node key expired");

  // What the node says about itself; peers hear of endpoint and key
  // changes as patches.
  const bool disco_changed = !req.DiscoKey.IsZero() && req.DiscoKey != bound->DiscoKey;
  const std::vector<netip::AddrPort> eps = req.Endpoints ? *req.Endpoints : std::vector<netip::AddrPort>{};
  const bool eps_changed = req.Endpoints && eps != bound->Endpoints;
  const bool hi_changed = req.Hostinfo && (!bound->Hostinfo || !bound->Hostinfo->Equal(*req.Hostinfo));
  auto change = [&](NodeRecord& n) {
    if (disco_changed) n.DiscoKey = req.DiscoKey;
    if (req.Endpoints) n.Endpoints = eps;
    if (req.Hostinfo) n.Hostinfo = *req.Hostinfo;
    n.Cap = req.Version;
    n.LastSeen = now;
  };

  if (!req.Stream) {
    // Peers hear of the change first; the answer waits for the store.
    Result<NodeRecord> self = state_.view().PublishNodeChange(bound->ID, change);
    // A node the view does not know yet is written first.
    const bool stored = !self.ok();
    if (stored) self = state_.view().WriteNode(bound->ID, change);
    if (!self.ok()) return ReplyError(*w, 500, "store failure");
    SelfReported(self->ID, hi_changed, disco_changed || eps_changed);
    if (!stored && state_.view().StoreNodeChange(bound->ID, change)) return ReplyError(*w, 500, "store failure");
    if (req.OmitPeers) {
      (void)w->WriteHeader(200);
      (void)w->End();
      return;
    }
    Result<std::shared_ptr<const Snapshot>> snap = state_.view().TakeSnapshot();
    if (!snap.ok()) return ReplyError(*w, 500, "store failure");
    (void)w->WriteHeader(200, {});
    (void)w->Write(fields.empty() ? FrameMapMessage(builder_.FullMapJSON(*self, **snap))
                                  : FrameMapMessage(*wire::Marshal(with_fields(builder_.FullMap(*self, **snap)))));
    (void)w->End();
    return;
  }

  Result<NodeRecord> self = state_.view().WriteNode(bound->ID, change);
  if (!self.ok()) return ReplyError(*w, 500, "store failure");
  const bool was_online = polls_.IsOnline(self->ID);
  auto p = std::make_shared<Poll>();
  p->node = self->ID;
  p->sink = std::make_shared<WriterSink>(w);
  std::weak_ptr<Poll> weak = p;
  p->ctx = ctx;
  p->stop_watch = AfterFunc(ctx, state_.Guarded([this, weak] {
    if (std::shared_ptr<Poll> q = weak.lock()) EndPoll(q);
  }));
  if (!StartPoll(p, *self, fields, w.get())) return EndPoll(p);
  SelfReported(self->ID, hi_changed, !was_online || disco_changed || eps_changed);
}

bool MapFanout::StartPoll(const std::shared_ptr<Poll>& p, const NodeRecord& self, const std::string& fields,
                          http2serve::ResponseWriter* w) {
  // The poll joins the table before the first map is built, and holds its
  // lock until that map is written: a change made meanwhile then reaches it
  // as a delta after the map instead of being lost.
  MutexLock lk(p->mu);
  polls_.Join(p);
  Result<std::shared_ptr<const Snapshot>> view = state_.view().TakeSnapshot();
  if (!view.ok()) {
    if (w) ReplyError(*w, 500, "store failure");
    return false;
  }
  const Snapshot& snap = **view;
  if (w) {
    httpapi::Header h;
    h.Set("Content-Type", "application/octet-stream");
    if (w->WriteHeader(200, h)) return false;
  }
  if (fields.empty()) {
    std::shared_ptr<const std::string> framed = builder_.EncodeJSON(builder_.FullMapJSON(self, snap));
    return !p->sink->Write(framed);
  }
  corvcfg::MapResponse r = builder_.FullMap(self, snap);
  (void)wire::Unmarshal(fields, &r);
  return Send(*p, r);
}

Error MapFanout::AttachPoll(corvcfg::NodeID id, std::shared_ptr<MapSink> sink) {
  if (state_.Closed()) return Error::New("server closed");
  HV_ASSIGN_OR_RETURN(std::shared_ptr<const Snapshot> view, state_.view().View());
  const NodeRecord* found = view->Find(id);
  if (!found) return ErrNotFound();
  const NodeRecord self = *found;
  const bool was_online = polls_.IsOnline(id);
  auto p = std::make_shared<Poll>();
  p->node = id;
  p->sink = std::move(sink);
  if (!StartPoll(p, self, "", nullptr)) {
    EndPoll(p);
    return Errorf("node %d: the first map could not be sent", id.value());
  }
  if (!was_online) NodeChanged(id, false, false);
  return Error();
}

void MapFanout::EndPoll(const std::shared_ptr<Poll>& p) {
  bool last = false;
  if (!polls_.Leave(p, &last)) return;
  {
    MutexLock lk(p->mu);
    p->ended = true;
    p->sink->End();
  }
  if (!last) return;
  const Time now = state_.Now();
  if (state_.view().WriteNode(p->node, [&](NodeRecord& n) { n.LastSeen = now; }).ok()) NodeChanged(p->node, false);
}

bool MapFanout::Send(Poll& p, const corvcfg::MapResponse& msg) {
  std::shared_ptr<const std::string> framed = builder_.Encode(msg);
  return framed && !p.sink->Write(framed);
}

}  // namespace halvern::devcontrol
