// File: wgengine/magicsock/relay_manager.cc
#include "wgengine/magicsock/relay_manager.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/sprintf.h"
#include "corvcfg/zuzu.h"
#include "runtime/task.h"

namespace halvern::magicsock {

namespace {

// An allocation request goes out at 0 s and, unless the wait has ended, once more at about 3 s;
// the work gives up about 10 s after it started.
constexpr Duration kAllocRetry = 3 * kSecond;
constexpr Duration kAllocGiveUp = 10 * kSecond;
// Upper bound on a whole handshake. The smaller of this and the server's own BindLifetime is used,
// so 120 s becomes 30 s while 10 s stays 10 s.
constexpr Duration kMaxBindLifetime = 30 * kSecond;
// Caps the pings of one handshake, which also bounds the table of pings awaiting a pong.
constexpr size_t kMaxHandshakePings = 10;
// Keeps the low 24 bits. The VNI of a received packet and that of an endpoint both pass through
// this mask before they are used in a map key, so the two forms compare equal: 0x01000005 and 5
// both become 5.
constexpr uint32_t kVNIMask = 0xFFFFFF;

packet::VirtualNetworkID VNI(uint32_t v) {
  packet::VirtualNetworkID vni;
  vni.Set(v);
  return vni;
}

std::pair<key::DiscoPublic, key::DiscoPublic> PairKey(const key::SortedPairOfDiscoPublic& p) {
  return {p.first(), p.second()};
}

std::string AddrList(const std::vector<netip::AddrPort>& aps) {
  std::string s = "[";
  for (size_t i = 0; i < aps.size(); ++i) {
    if (i > 0) s += ' ';
    s += aps[i].String();
  }
  return s + "]";
}

}  // namespace

// State of one allocation request, shared by the loop's maps and the task that runs it. `rx` is
// unbuffered, so the loop knows the task has taken a response; `done` has room for one result, so
// the task can leave it there without waiting for the loop.
struct RelayManager::AllocWork {
  EndpointWithLastBest wlb;
  key::SortedPairOfDiscoPublic disco_keys;
  CandidatePeerRelay server;
  uint32_t alloc_gen = 0;
  Chan<disco::AllocateUDPRelayEndpointResponse> rx{0};
  // The event refers to the work weakly. It can stay parked in this buffer after the loop has
  // learned of the result by the other channel, and a strong pointer would then make the work own
  // itself.
  Chan<AllocDoneEvent> done{1};
  Context ctx;
  CancelFunc cancel;
};

// State of one bind-and-measure attempt, with the same `rx` and `done` protocol as AllocWork.
struct RelayManager::HandshakeWork {
  EndpointWithLastBest wlb;
  ServerEndpoint se;
  CandidatePeerRelay server;  // zero when the peer announced the endpoint
  uint32_t handshake_gen = 0;
  Chan<RxDiscoMsgEvent> rx{0};
  Chan<HandshakeDoneEvent> done{1};
  Context ctx;
  CancelFunc cancel;
};

std::shared_ptr<RelayManager> RelayManager::New(std::weak_ptr<RelayHost> host, std::shared_ptr<qvtime::Clock> clock,
                                                logger::Logf logf) {
  return std::shared_ptr<RelayManager>(new RelayManager(std::move(host), std::move(clock), std::move(logf)));
}

// No loop runs yet, so the stopped token is put in its channel here; the first input takes it and
// starts the loop. Without the token that input would wait until the manager closes.
RelayManager::RelayManager(std::weak_ptr<RelayHost> host, std::shared_ptr<qvtime::Clock> clock, logger::Logf logf)
    : host_(std::move(host)), clock_(std::move(clock)), logf_(std::move(logf)) {
  std::tie(root_ctx_, cancel_root_) = WithCancel(Background());
  run_loop_stopped_ch_.Send(Unit{});
}

RelayManager::~RelayManager() { Close(); }

// The flag is set under the lock before the wait, so no task can be added once waiting begins. The
// lock is released first because tasks that are winding down may call Spawn. A second call returns
// at once, without waiting. A task must not call this while it is still counted, as it would wait
// for itself.
void RelayManager::Close() {
  {
    MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cancel_root_();
  tasks_.Wait();
}

// The count goes up under the same lock that guards `closed_`, so Close either sees the task or
// makes this return false.
bool RelayManager::Spawn(std::string name, std::function<void()> fn) {
  {
    MutexLock l(mu_);
    if (closed_) return false;
    tasks_.Add(1);
  }
  // The task owns a reference to the manager, which makes the raw `this` inside `fn` valid for the
  // whole run. Done comes before that reference is dropped: if it is the last one, the destructor
  // runs Close on this very task, and Close must not find it still counted.
  GoDetached(std::move(name), [self = shared_from_this(), fn = std::move(fn)] {
    fn();
    self->tasks_.Done();
  });
  return true;
}

// The host is locked for this one call; once the socket is gone the message is dropped.
void RelayManager::SendDisco(const EpAddr& dst, const key::NodePublic& dst_key, const key::DiscoPublic& dst_disco,
                             const disco::Message& m) {
  if (auto h = Host()) h->RelayHostSendDisco(dst, dst_key, dst_disco, m);
}

template <typename T>
bool RelayManager::Input(const Chan<T>& ch, const T& ev, const DoneChan& done) {
  const DoneChan closed = root_ctx_.Done();
  for (;;) {
    switch (Select(Send(ch, ev), Recv(run_loop_stopped_ch_), Recv(done), Recv(closed))) {
      case 0:
        return true;
      case 1:
        if (!Spawn("relay-manager", [this] { RunLoop(); })) {
          // The loop did not start, so the token goes back to show that none is running.
          run_loop_stopped_ch_.TrySend(Unit{});
          return false;
        }
        break;
      default:
        return false;
    }
  }
}

// ---- inputs ----

void RelayManager::StartUDPRelayPathDiscoveryFor(const EndpointWithLastBest& wlb) { Input(start_discovery_ch_, wlb); }

// Returns when the loop has taken the request, not when the works have ended. The loop uses the
// pointer just as a map key and does not dereference it; works in those maps own their peer, so
// its address cannot be reused while an entry exists.
void RelayManager::StopWork(const std::shared_ptr<RelayPeer>& ep) { Input(cancel_work_ch_, static_cast<const RelayPeer*>(ep.get())); }

// Copies the endpoint part of the message. The empty server marks the endpoint as the peer's
// announcement, which keeps the loop from announcing it back.
void RelayManager::HandleCallMeMaybeVia(const EndpointWithLastBest& wlb, const disco::CallMeMaybeVia& m) {
  Input(new_server_endpoint_ch_, NewServerEndpointEvent{wlb, m, {}});
}

void RelayManager::HandleRxDiscoMsg(const disco::Message& m, const key::NodePublic& relay_node_key,
                                    const key::DiscoPublic& sender, const EpAddr& src) {
  Input(rx_disco_msg_ch_, RxDiscoMsgEvent{m, relay_node_key, sender, src.ap, src.vni.Get() & kVNIMask});
}

void RelayManager::HandleRelayServersSet(std::set<CandidatePeerRelay> servers) { Input(servers_ch_, servers); }

void RelayManager::HandleRelayServerUpsert(const CandidatePeerRelay& c) { Input(server_upsert_ch_, c); }

void RelayManager::HandleRelayServerRemove(const key::NodePublic& node_key) { Input(server_remove_ch_, node_key); }

void RelayManager::HandleZUZUHomeChange(const key::NodePublic& node_key, uint16_t region) {
  Input(home_change_ch_, HomeChangeEvent{node_key, region});
}

// Sends the loop a private reply channel and waits for a copy of the set. The second wait also
// watches for closing, since the loop may end after taking the request but before answering. The
// result is empty when the manager is closed.
std::set<CandidatePeerRelay> RelayManager::GetServers() {
  const GetServersReply reply(0);
  std::set<CandidatePeerRelay> out;
  if (!Input(get_servers_ch_, reply)) return out;
  Select(Recv(reply, &out), Recv(root_ctx_.Done()));
  return out;
}

// ---- the loop ----

void RelayManager::RunLoop() {
  const DoneChan closed = root_ctx_.Done();
  for (;;) {
    EndpointWithLastBest wlb;
    AllocDoneEvent alloc_done;
    HandshakeDoneEvent handshake_done;
    const RelayPeer* cancel = nullptr;
    NewServerEndpointEvent nse;
    RxDiscoMsgEvent rx;
    std::set<CandidatePeerRelay> servers;
    CandidatePeerRelay upsert;
    key::NodePublic remove;
    GetServersReply reply;
    HomeChangeEvent home;
    // The number returned is the position of the case in this list, and the switch below relies on
    // it. A new input must be added at the same position in both.
    const int i = Select(Recv(start_discovery_ch_, &wlb), Recv(alloc_done_ch_, &alloc_done),
                         Recv(handshake_done_ch_, &handshake_done), Recv(cancel_work_ch_, &cancel),
                         Recv(new_server_endpoint_ch_, &nse), Recv(rx_disco_msg_ch_, &rx), Recv(servers_ch_, &servers),
                         Recv(server_upsert_ch_, &upsert), Recv(server_remove_ch_, &remove),
                         Recv(get_servers_ch_, &reply), Recv(home_change_ch_, &home), Recv(closed));
    switch (i) {
      case 0:
        // Discovery for a peer that still has an allocation or handshake in progress is dropped,
        // not queued.
        if (!HasActiveWorkForEndpoint(wlb.ep.get())) AllocateAllServers(wlb);
        break;
      case 1:
        HandleAllocWorkDone(alloc_done);
        break;
      case 2:
        HandleHandshakeWorkDone(handshake_done);
        break;
      case 3:
        StopWorkLoop(cancel);
        break;
      case 4:
        HandleNewServerEndpoint(nse);
        break;
      case 5:
        HandleRxDiscoMsgLoop(rx);
        break;
      case 6:
        HandleServersUpdate(servers);
        break;
      case 7:
        servers_by_node_key_[upsert.node_key] = upsert;
        PublishHasServers();
        break;
      case 8:
        if (servers_by_node_key_.erase(remove) > 0) PublishHasServers();
        break;
      case 9: {
        // The caller gets a copy because the map belongs to the loop task. Watching `closed` keeps
        // the loop from hanging on a caller that has stopped waiting.
        std::set<CandidatePeerRelay> out;
        for (const auto& [_, c] : servers_by_node_key_) out.insert(c);
        Select(Send(reply, std::move(out)), Recv(closed));
        break;
      }
      case 10:
        // Running allocations hold their own copy of the server, so a retry already pending still
        // goes to the previous region. An unknown node is ignored.
        if (auto it = servers_by_node_key_.find(home.node_key); it != servers_by_node_key_.end()) {
          it->second.zuzu_home_region_id = home.region;
        }
        break;
      default:
        return;  // closed: the token stays taken, so no loop starts again
    }
    // With no work left the loop puts the token back as its last act. The next loop cannot start
    // before taking it, so the maps pass from one loop task to the next without a lock. The send
    // does not block, as the starter of this loop emptied the channel.
    if (!HasActiveWork()) {
      run_loop_stopped_ch_.Send(Unit{});
      return;
    }
  }
}

bool RelayManager::HasActiveWork() const { return !alloc_by_endpoint_.empty() || !handshake_by_endpoint_.empty(); }

bool RelayManager::HasActiveWorkForEndpoint(const RelayPeer* ep) const {
  return alloc_by_endpoint_.contains(ep) || handshake_by_endpoint_.contains(ep);
}

// Entries are compared whole, so a server whose disco key or region changed is removed and then
// added anew. Allocations already running are left alone, even for servers no longer in the set.
void RelayManager::HandleServersUpdate(const std::set<CandidatePeerRelay>& servers) {
  std::erase_if(servers_by_node_key_, [&](const auto& kv) { return !servers.contains(kv.second); });
  for (const CandidatePeerRelay& c : servers) servers_by_node_key_[c.node_key] = c;
  PublishHasServers();
}

void RelayManager::PublishHasServers() { has_peer_relay_servers_.store(!servers_by_node_key_.empty()); }

// Starts one allocation per known server. Nothing happens without servers, without the peer's
// disco key or once the host is gone.
void RelayManager::AllocateAllServers(const EndpointWithLastBest& wlb) {
  if (servers_by_node_key_.empty()) return;
  const std::optional<key::DiscoPublic> peer_disco = wlb.ep->RelayPeerDiscoKey();
  const auto host = Host();
  if (!peer_disco || !host) return;
  const key::SortedPairOfDiscoPublic keys = key::NewSortedPairOfDiscoPublic(host->RelayHostDiscoPublic(), *peer_disco);
  for (const auto& [node_key, server] : servers_by_node_key_) {
    auto& by_pair = alloc_by_server_[node_key];
    // Responses are matched by server and key pair, so a pair can have one allocation per server.
    // A second peer with the same disco key is skipped for that server.
    if (by_pair.contains(PairKey(keys))) {
      logf_("[unexpected] magicsock: relayManager: suspected disco key collision on server %v for keys: %v",
            node_key.ShortString(), keys.String());
      continue;
    }
    auto w = std::make_shared<AllocWork>();
    std::tie(w->ctx, w->cancel) = WithCancel(root_ctx_);
    w->wlb = wlb;
    w->disco_keys = keys;
    w->server = server;
    // The generation must come back in the response, which lets the task tell an answer to this
    // request from one to an earlier request for the same pair.
    w->alloc_gen = ++alloc_generation_;
    by_pair[PairKey(keys)] = w;
    alloc_by_endpoint_[wlb.ep.get()][server] = w;
    // If no task could start, an empty result is left in its place, so that a later wait on `done`
    // still ends.
    if (!Spawn("relay-alloc", [this, w] { AllocateServerEndpoint(w); })) w->done.Send(AllocDoneEvent{w, {}});
  }
}

// One result can arrive twice: taken from the work's `done` while the loop was delivering or
// cancelling, and again through `alloc_done_ch_`. The first arrival removes the work from the
// maps; the second no longer finds it there and is ignored.
void RelayManager::HandleAllocWorkDone(const AllocDoneEvent& ev) {
  const auto w = ev.work.lock();
  if (!w) return;
  auto it = alloc_by_endpoint_.find(w->wlb.ep.get());
  if (it == alloc_by_endpoint_.end()) return;
  auto jt = it->second.find(w->server);
  if (jt == it->second.end() || jt->second != w) return;
  it->second.erase(jt);
  if (it->second.empty()) alloc_by_endpoint_.erase(it);
  if (auto st = alloc_by_server_.find(w->server.node_key); st != alloc_by_server_.end()) {
    st->second.erase(PairKey(w->disco_keys));
    if (st->second.empty()) alloc_by_server_.erase(st);
  }
  // A zero ServerDisco means that the request timed out, was canceled or never started. Otherwise
  // the allocation leads straight into a handshake.
  if (ev.allocated.ServerDisco.IsZero()) return;
  HandleNewServerEndpoint(NewServerEndpointEvent{w->wlb, ev.allocated, w->server});
}

// Blocks the loop until the task has posted its result. This works because the task fills `done`
// before it tries to reach the loop. A pong that arrived just before the cancel still counts, and
// its path is reported.
void RelayManager::CancelAndReapHandshake(const std::shared_ptr<HandshakeWork>& w) {
  w->cancel();
  HandshakeDoneEvent ev;
  w->done.Recv(&ev);
  HandleHandshakeWorkDone(ev);
}

// Decides whether an endpoint, allocated here or announced by the peer, gets a handshake. The two
// lookups keep at most one handshake per server and VNI, and one per peer and server. With
// LamportID 5 running, another 5 is dropped, while a 6 cancels the running handshake and takes its
// place.
void RelayManager::HandleNewServerEndpoint(const NewServerEndpointEvent& ev) {
  const ServerEndpoint& se = ev.se;
  if (se.ServerDisco.IsZero()) {
    logf_("magicsock: relayManager: ignoring relay server endpoint with zero ServerDisco");
    return;
  }
  const uint32_t vni = se.VNI & kVNIMask;
  // An equal or newer endpoint of the same server wins; an older one is
  // replaced.
  if (auto it = handshake_by_server_vni_.find({se.ServerDisco, vni}); it != handshake_by_server_vni_.end()) {
    if (it->second->se.LamportID >= se.LamportID) return;
    // A copy of the pointer is passed because reaping erases the map entry; a reference to the
    // entry itself would dangle halfway through. Iterators into these maps are likewise not used
    // after the call.
    CancelAndReapHandshake(std::shared_ptr<HandshakeWork>(it->second));
  }
  if (auto it = handshake_by_endpoint_.find(ev.wlb.ep.get()); it != handshake_by_endpoint_.end()) {
    if (auto jt = it->second.find(se.ServerDisco); jt != it->second.end()) {
      if (jt->second->se.LamportID >= se.LamportID) return;
      CancelAndReapHandshake(std::shared_ptr<HandshakeWork>(jt->second));
    }
  }
  // A valid server means that the allocation was made here, so the peer has to be told. This comes
  // before the check of the best path, so the peer hears of the endpoint even if no handshake
  // follows on this side.
  if (ev.server.IsValid()) {
    Spawn("relay-callmemaybevia", [this, ep = ev.wlb.ep, se] { SendCallMeMaybeVia(ep, se); });
  }
  const AddrQuality& best = ev.wlb.last_best;
  if (ev.wlb.last_best_is_trusted && best.addr.vni.IsSet() && best.relay_server_disco == se.ServerDisco &&
      best.addr.vni.Get() == vni) {
    return;  // already the trusted best path
  }
  auto w = std::make_shared<HandshakeWork>();
  std::tie(w->ctx, w->cancel) = WithCancel(root_ctx_);
  w->wlb = ev.wlb;
  w->se = se;
  w->server = ev.server;
  // Generation 0 is skipped when the counter wraps: after 0xFFFFFFFF comes 1.
  if (++handshake_generation_ == 0) handshake_generation_ = 1;
  w->handshake_gen = handshake_generation_;
  handshake_by_endpoint_[ev.wlb.ep.get()][se.ServerDisco] = w;
  handshake_by_server_vni_[{se.ServerDisco, vni}] = w;
  if (!Spawn("relay-handshake", [this, w] { HandshakeServerEndpoint(w); })) {
    w->done.Send(HandshakeDoneEvent{w, {}, Duration(0)});
  }
}

// The task may have finished and stopped reading `rx`. It would then be waiting to hand its result
// to the loop while the loop waited to hand it a message; taking `done` as the alternative breaks
// that deadlock.
void RelayManager::DeliverToHandshake(const std::shared_ptr<HandshakeWork>& w, const RxDiscoMsgEvent& ev) {
  HandshakeDoneEvent done;
  if (Select(Send(w->rx, ev), Recv(w->done, &done)) == 1) HandleHandshakeWorkDone(done);
}

void RelayManager::HandleRxDiscoMsgLoop(const RxDiscoMsgEvent& ev) {
  const AddrPortVNI apv{ev.from, ev.vni};
  if (const auto* resp = std::get_if<disco::AllocateUDPRelayEndpointResponse>(&ev.msg)) {
    auto st = alloc_by_server_.find(ev.relay_server_node_key);
    if (st == alloc_by_server_.end()) return;
    // Sorting the two keys makes the lookup independent of the order in which the server lists
    // them.
    const auto keys = key::NewSortedPairOfDiscoPublic(resp->Endpoint.ClientDisco[0], resp->Endpoint.ClientDisco[1]);
    auto wt = st->second.find(PairKey(keys));
    if (wt == st->second.end()) return;
    const std::shared_ptr<AllocWork> w = wt->second;
    AllocDoneEvent done;
    if (Select(Send(w->rx, *resp), Recv(w->done, &done)) == 1) HandleAllocWorkDone(done);
  } else if (std::holds_alternative<disco::BindUDPRelayEndpointChallenge>(ev.msg)) {
    auto it = handshake_by_server_vni_.find({ev.disco, ev.vni});
    if (it == handshake_by_server_vni_.end()) return;
    const std::shared_ptr<HandshakeWork> w = it->second;
    // One challenge per work, and one work per source: no guessing which
    // of two works a source belongs to.
    if (handshake_awaiting_pong_.contains(w.get()) || handshake_by_addr_vni_.contains(apv)) return;
    // Both entries are made before delivery, because delivery may find the work finished and clean
    // up at once. From here on, pings and pongs from this address and VNI are routed to the work;
    // the first map lets the cleanup find the key in the second.
    handshake_awaiting_pong_[w.get()] = apv;
    handshake_by_addr_vni_[apv] = w;
    DeliverToHandshake(w, ev);
  } else if (const auto* ping = std::get_if<disco::Ping>(&ev.msg)) {
    // The loop answers the ping itself, whether or not a handshake is registered for its source.
    // The handshake task just uses the ping as a cue to send one of its own.
    SendDisco(EpAddr{ev.from, VNI(ev.vni)}, key::NodePublic(), ev.disco, disco::Pong{ping->TxID, ev.from});
    if (auto it = handshake_by_addr_vni_.find(apv); it != handshake_by_addr_vni_.end()) {
      DeliverToHandshake(std::shared_ptr<HandshakeWork>(it->second), ev);
    }
  } else if (std::holds_alternative<disco::Pong>(ev.msg)) {
    if (auto it = handshake_by_addr_vni_.find(apv); it != handshake_by_addr_vni_.end()) {
      DeliverToHandshake(std::shared_ptr<HandshakeWork>(it->second), ev);
    }
  }
}

// Removes the work from all four handshake maps, then reports the path if a pong arrived. As with
// allocations, a repeated event finds the work gone and does nothing.
void RelayManager::HandleHandshakeWorkDone(const HandshakeDoneEvent& ev) {
  const auto w = ev.work.lock();
  if (!w) return;
  auto it = handshake_by_endpoint_.find(w->wlb.ep.get());
  if (it == handshake_by_endpoint_.end()) return;
  auto jt = it->second.find(w->se.ServerDisco);
  if (jt == it->second.end() || jt->second != w) return;
  it->second.erase(jt);
  if (it->second.empty()) handshake_by_endpoint_.erase(it);
  const uint32_t vni = w->se.VNI & kVNIMask;
  // The identity check keeps an entry that belongs to another work.
  if (auto st = handshake_by_server_vni_.find({w->se.ServerDisco, vni});
      st != handshake_by_server_vni_.end() && st->second == w) {
    handshake_by_server_vni_.erase(st);
  }
  if (auto at = handshake_awaiting_pong_.find(w.get()); at != handshake_awaiting_pong_.end()) {
    handshake_by_addr_vni_.erase(at->second);
    handshake_awaiting_pong_.erase(at);
  }
  if (!ev.pong_received_from.IsValid()) return;
  const AddrQuality path{EpAddr{ev.pong_received_from, VNI(vni)}, ev.latency, kPeerRelayWireMTU, w->se.ServerDisco};
  // The callback gets its own task: if it called one of the manager's inputs on the loop task, it
  // would wait for the very loop it was blocking.
  Spawn("relay-endpoint-ready", [ep = w->wlb.ep, path] { ep->UDPRelayEndpointReady(path); });
}

// Allocations are reaped first, since one that had already succeeded starts a handshake when its
// result is handled; the second half then cancels that one too. The works are copied to a vector
// because handling each result erases it from the map being walked.
void RelayManager::StopWorkLoop(const RelayPeer* ep) {
  if (auto it = alloc_by_endpoint_.find(ep); it != alloc_by_endpoint_.end()) {
    std::vector<std::shared_ptr<AllocWork>> works;
    for (const auto& [_, w] : it->second) works.push_back(w);
    for (const auto& w : works) {
      w->cancel();
      AllocDoneEvent done;
      w->done.Recv(&done);
      HandleAllocWorkDone(done);
    }
  }
  if (auto it = handshake_by_endpoint_.find(ep); it != handshake_by_endpoint_.end()) {
    std::vector<std::shared_ptr<HandshakeWork>> works;
    for (const auto& [_, w] : it->second) works.push_back(w);
    for (const auto& w : works) CancelAndReapHandshake(w);
  }
}

// ---- the work tasks ----

void RelayManager::AllocateServerEndpoint(const std::shared_ptr<AllocWork>& w) {
  const disco::AllocateUDPRelayEndpointRequest req{{w->disco_keys.first(), w->disco_keys.second()}, w->alloc_gen};
  // Armed before the first send, so the retry is 3 s after it at the latest.
  qvtime::Timer give_up = clock_->NewTimer(kAllocGiveUp);
  qvtime::Timer retry = clock_->NewTimer(kAllocRetry);
  const auto send = [this, w, req] {
    if (auto h = Host()) {
      // The port field carries the server's home region id, paired with the magic address. The VNI
      // stays unset, as this request does not travel through a relay.
      const EpAddr dst{netip::AddrPort(corvcfg::ZuzuMagicIPAddr(), w->server.zuzu_home_region_id), {}};
      h->RelayHostSendAllocRequest(dst, w->server.node_key, w->server.disco_key, req);
    }
    Debug(*w, "[v1] magicsock: relayManager: sent alloc request");
  };
  send();
  AllocDoneEvent ev{w, {}};
  Chan<Time> retry_c = retry.C;
  for (bool waiting = true; waiting;) {
    disco::AllocateUDPRelayEndpointResponse resp;
    switch (Select(Recv(w->rx, &resp), Recv(retry_c), Recv(give_up.C), Recv(w->ctx.Done()))) {
      case 0:
        // A response for another generation or pair is ignored and the wait goes on with the
        // timers unchanged. The break leaves just the switch, which is why the loop has a flag of
        // its own.
        if (resp.Generation != w->alloc_gen ||
            key::NewSortedPairOfDiscoPublic(resp.Endpoint.ClientDisco[0], resp.Endpoint.ClientDisco[1]) !=
                w->disco_keys) {
          break;
        }
        Debug(*w, "[v1] magicsock: relayManager: got alloc response");
        ev.allocated = resp.Endpoint;
        waiting = false;
        break;
      case 1:
        send();
        retry_c = Chan<Time>();  // one retry only
        break;
      case 2:
        Debug(*w, "[v1] magicsock: relayManager: alloc request timed out");
        waiting = false;
        break;
      default:
        Debug(*w, "[v1] magicsock: relayManager: alloc request canceled");
        waiting = false;
        break;
    }
  }
  give_up.ctl->Stop();
  retry.ctl->Stop();
  // The result goes into `done` first, so a loop that is waiting on this work is released;
  // offering it to the loop's input first could block both sides. The context is canceled last,
  // because once it is done Input may give up instead of delivering the result.
  w->done.Send(ev);
  Input(alloc_done_ch_, ev, w->ctx.Done());
  w->cancel();
}

// Tells the peer about the endpoint over its Zuzu address. If the key, the address or the host is
// missing, nothing is sent and nothing is retried.
void RelayManager::SendCallMeMaybeVia(const std::shared_ptr<RelayPeer>& ep, const ServerEndpoint& se) {
  const netip::AddrPort zuzu = ep->RelayPeerZuzuAddr();
  const std::optional<key::DiscoPublic> dk = ep->RelayPeerDiscoKey();
  const auto host = Host();
  if (!dk || !zuzu.IsValid() || !host) return;
  disco::CallMeMaybeVia m;
  static_cast<disco::UDPRelayEndpoint&>(m) = se;
  host->RelayHostSendDisco(EpAddr{zuzu, {}}, ep->RelayPeerNodeKey(), *dk, m);
}

void RelayManager::HandshakeServerEndpoint(const std::shared_ptr<HandshakeWork>& w) {
  // The server's disco record must exist before the first bind goes out, as it is needed to open
  // the challenge that comes back.
  EnsureDiscoInfoFor(w.get());
  HandshakeDoneEvent ev{w, {}, Duration(0)};
  std::shared_ptr<qvtime::TimerController> timer_ctl;
  // Each way out of this task runs through here, which balances the record taken above and posts
  // exactly one result. The record is released before `done` is filled, so whoever reaps the work
  // finds its hold already gone.
  const auto finish = [&] {
    if (timer_ctl) timer_ctl->Stop();
    DerefDiscoInfoFor(w.get());
    w->done.Send(ev);
    Input(handshake_done_ch_, ev, w->ctx.Done());
    w->cancel();
  };
  const std::optional<key::DiscoPublic> peer_disco = w->wlb.ep->RelayPeerDiscoKey();
  const auto host = Host();
  if (!peer_disco || !host) return finish();
  const ServerEndpoint& se = w->se;
  const packet::VirtualNetworkID vni = VNI(se.VNI);
  const disco::BindUDPRelayEndpointCommon common{se.VNI, w->handshake_gen, *peer_disco, {}};
  Debug(*w, Sprintf("[v1] magicsock: relayManager: starting handshake addrPorts=%v", AddrList(se.AddrPorts)));
  bool any = false;
  // Binds to all valid addresses at once; the first one whose challenge is accepted becomes the
  // path that is measured.
  for (const netip::AddrPort& ap : se.AddrPorts) {
    if (!ap.IsValid()) continue;
    any = true;
    disco::BindUDPRelayEndpoint bind;
    static_cast<disco::BindUDPRelayEndpointCommon&>(bind) = common;
    host->RelayHostSendDisco(EpAddr{ap, vni}, key::NodePublic(), se.ServerDisco, bind);
  }
  if (!any) return finish();
  if (se.BindLifetime <= Duration(0)) {
    Debug(*w, "[v1] magicsock: relayManager: handshake timed out");
    return finish();
  }
  // This single timer covers the challenge, the answer and the pings together, and no message
  // extends it.
  const qvtime::Timer timer = clock_->NewTimer(std::min(se.BindLifetime, kMaxBindLifetime));
  timer_ctl = timer.ctl;
  const key::NodePublic self_key = host->RelayHostNodeKey();
  bool answer_sent = false;
  std::map<disco::TxID, Time> sent_pings;
  // Sends a ping through the relay to the peer, preceded by the answer to the server when a
  // challenge is given. The answer goes first because the ping depends on the bind it completes.
  // Once ten pings are recorded, nothing more is sent.
  const auto send_ping = [&](const netip::AddrPort& to, const disco::BindUDPRelayEndpointChallenge* challenge) {
    if (sent_pings.size() >= kMaxHandshakePings) return;
    const disco::TxID tx = disco::NewTxID();
    sent_pings[tx] = clock_->Now();
    std::optional<disco::BindUDPRelayEndpointAnswer> answer;
    if (challenge != nullptr) {
      answer.emplace();
      static_cast<disco::BindUDPRelayEndpointCommon&>(*answer) = common;
      answer->Challenge = challenge->Challenge;
    }
    const EpAddr dst{to, vni};
    if (answer) host->RelayHostSendDisco(dst, key::NodePublic(), se.ServerDisco, *answer);
    host->RelayHostSendDisco(dst, key::NodePublic(), *peer_disco, disco::Ping{tx, self_key, 0});
  };
  for (bool waiting = true; waiting;) {
    RxDiscoMsgEvent m;
    switch (Select(Recv(timer.C), Recv(w->ctx.Done()), Recv(w->rx, &m))) {
      case 0:
        Debug(*w, "[v1] magicsock: relayManager: handshake timed out");
        waiting = false;
        break;
      case 1:
        Debug(*w, "[v1] magicsock: relayManager: handshake canceled");
        waiting = false;
        break;
      default:
        if (const auto* c = std::get_if<disco::BindUDPRelayEndpointChallenge>(&m.msg)) {
          // The challenge must name this VNI and this peer, and just the first acceptable one is
          // answered.
          if (c->VNI != se.VNI || c->RemoteKey != *peer_disco || answer_sent) break;
          Debug(*w, Sprintf("[v1] magicsock: relayManager: got handshake challenge from %v", m.from.String()));
          send_ping(m.from, c);
          answer_sent = true;
        } else if (std::holds_alternative<disco::Ping>(m.msg)) {
          // Before the answer there is no chosen path, so the ping is ignored here. Afterwards it
          // shows that the peer can reach this side through the relay, so another ping is worth
          // sending: an earlier one may have been lost if the peer had not finished its own bind.
          if (!answer_sent) break;
          Debug(*w, Sprintf("[v1] magicsock: relayManager: got relayed ping from %v", m.from.String()));
          send_ping(m.from, nullptr);
        } else if (const auto* pong = std::get_if<disco::Pong>(&m.msg)) {
          // The pong must carry the TxID of a ping sent by this handshake, and latency is counted
          // from that ping alone. With pings at 0 ms and 400 ms, a pong for the second at 430 ms
          // gives 30 ms.
          auto it = sent_pings.find(pong->TxID);
          if (it == sent_pings.end()) break;
          ev.pong_received_from = m.from;
          ev.latency = clock_->Since(it->second);
          Debug(*w, Sprintf("[v1] magicsock: relayManager: got relayed pong from %v latency=%v", m.from.String(),
                            FormatDuration(std::chrono::round<std::chrono::milliseconds>(ev.latency))));
          waiting = false;
        }
        break;
    }
  }
  finish();
}

// ---- disco records of relay servers ----

void RelayManager::EnsureDiscoInfoFor(const HandshakeWork* w) {
  const key::DiscoPublic& server = w->se.ServerDisco;
  std::shared_ptr<DiscoInfo> fresh;
  // The shared key is computed before the lock is taken, so the host is not called with it held.
  // If a record already has its info, the fresh one is discarded; if the host is gone, the info
  // may stay null.
  if (auto h = Host()) {
    fresh = std::make_shared<DiscoInfo>();
    fresh->disco_key = server;
    fresh->disco_short = server.ShortString();
    fresh->shared_key = h->RelayHostDiscoShared(server);
  }
  MutexLock l(disco_info_mu_);
  DiscoRecord& r = disco_info_by_server_[server];
  r.works.insert(w);
  if (!r.di) r.di = std::move(fresh);
}

// The record goes away with its last user: with two handshakes on one server, the first to end
// leaves it in place and the second erases it.
void RelayManager::DerefDiscoInfoFor(const HandshakeWork* w) {
  MutexLock l(disco_info_mu_);
  auto it = disco_info_by_server_.find(w->se.ServerDisco);
  if (it == disco_info_by_server_.end()) return;
  it->second.works.erase(w);
  if (it->second.works.empty()) disco_info_by_server_.erase(it);
}

// The caller shares ownership, so the info it received stays valid after the record is erased.
// Null means that no record exists or that its info could not be made.
std::shared_ptr<const DiscoInfo> RelayManager::DiscoInfoFor(const key::DiscoPublic& server) const {
  MutexLock l(disco_info_mu_);
  auto it = disco_info_by_server_.find(server);
  return it == disco_info_by_server_.end() ? nullptr : it->second.di;
}

// ---- debug lines ----

void RelayManager::Debug(const AllocWork& w, std::string_view msg) const {
  auto h = Host();
  if (!h || !h->RelayHostDebug()) return;
  logf_("%s node=%v relay=%v allocGen=%d disco[0]=%v disco[1]=%v", msg, w.wlb.ep->RelayPeerNodeKey().ShortString(),
        w.server.node_key.ShortString(), w.alloc_gen, w.disco_keys.first().ShortString(),
        w.disco_keys.second().ShortString());
}

void RelayManager::Debug(const HandshakeWork& w, std::string_view msg) const {
  auto h = Host();
  if (!h || !h->RelayHostDebug()) return;
  // An endpoint announced by the peer comes without a server node key, so a fixed label stands in
  // its place.
  const std::string relay = w.server.IsValid() ? w.server.node_key.ShortString() : "from-call-me-maybe-via";
  logf_("%s node=%v relay=%v handshakeGen=%d disco[0]=%v disco[1]=%v", msg, w.wlb.ep->RelayPeerNodeKey().ShortString(),
        relay, w.handshake_gen, w.se.ClientDisco[0].ShortString(), w.se.ClientDisco[1].ShortString());
}

}  // namespace halvern::magicsock
