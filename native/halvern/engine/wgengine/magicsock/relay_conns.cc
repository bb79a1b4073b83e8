// The magic socket's relay connections: one client per region, opened on
// demand by the send path, a reader and a writer per connection, the peer
// routes learned from what the readers hear, and the closing rules (idle,
// rebind, key and network changes).
#include "wgengine/magicsock/relay_conns.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/sprintf.h"
#include "wgengine/magicsock/client_metrics.h"
#include "wgengine/magicsock/knobs.h"
#include "util/backoff/backoff.h"
#include "wgengine/magicsock/classify.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

// The environment is read once, on the first call; later changes to the variable have no effect in
// this process.
bool AssumeNetworkUp() {
  static const bool v = [] {
    const char* e = getenv("QV_ASSUME_NETWORK_UP_FOR_TEST");
    return e && (std::string_view(e) == "1" || std::string_view(e) == "true");
  }();
  return v;
}

// A closed channel is ready to receive at once, so a task waiting on this gate passes straight
// through.
DoneChan ClosedGate() {
  DoneChan c(0);
  c.Close();
  return c;
}

// The relay task group of the task running now, if it runs one.
thread_local const WaitGroup* current_relay_tasks = nullptr;

}  // namespace

// The region number travels as the port of the magic IP: region 7 becomes port 7 of that address.
netip::AddrPort ZuzuRegionAddr(int region) {
  return netip::AddrPort(corvcfg::ZuzuMagicIPAddr(), static_cast<uint16_t>(region));
}

// Null when the region is absent or its entry is empty. The pointer reaches into m, so it must not
// outlive the map.
const corvcfg::ZUZURegion* FindRegion(const corvcfg::ZUZUMap& m, int region) {
  auto it = m.Regions->find(corvcfg::ZUZURegionID(region));
  return it == m.Regions->end() || !it->second ? nullptr : &*it->second;
}

// Milliseconds are cut off, while seconds and minutes round to nearest: 1.5s prints as 2s, 89s as
// 1m0s and 90s as 2m0s. Just below a minute it can print 60s.
std::string SimpleDur(Duration d) {
  if (d < kSecond) return Sprintf("%dms", d.count() / kMillisecond.count());
  if (d < kMinute) return Sprintf("%ds", (d.count() + kSecond.count() / 2) / kSecond.count());
  const int64_t m = (d.count() + kMinute.count() / 2) / kMinute.count();
  return Sprintf("%dm0s", m);
}

bool ZuzuAddrFamSelector::PreferIPv6() const { return c_->PreferIPv6ForRelay(); }

// Until a network check has produced a report the answer is no.
bool Conn::PreferIPv6ForRelay() const {
  netcheck::ReportPtr r = LastNetCheckReport();
  return r && r->IPv6;
}

bool Conn::NetworkDown() const {
  const bool down = !network_up_.load();
  if (down && AssumeNetworkUp()) {
    // A test knob overriding what the engine was told: never silently.
    static std::once_flag warned;
    std::call_once(warned, [this] {
      logf_("magicsock: warning: QV_ASSUME_NETWORK_UP_FOR_TEST is set: treating the network as up");
    });
    return false;
  }
  return down;
}

void Conn::GoRelayTask(std::string name, std::function<void()> fn) {
  // Once Close has begun nothing starts: a task it has not waited for would
  // outlive the socket that fn touches.
  if (!relay_tasks_->TryAdd()) return;
  // The task holds its own reference to the wait group, because the Conn may be gone by the time
  // Done returns.
  GoDetached(std::move(name), [wg = relay_tasks_, fn = std::move(fn)]() mutable {
    current_relay_tasks = wg.get();
    fn();
    // What fn holds (a relay client, a context) goes before Close may
    // return and free the socket those point into.
    fn = nullptr;
    wg->Done();
  });
}

void Conn::WaitRelayTasks() {
  // Closing comes first, so the count can only fall while waiting.
  relay_tasks_->Close();
  // A task that dropped the socket's last reference is closing it; it waits
  // for the others, not for itself.
  relay_tasks_->WaitForOthers(current_relay_tasks == relay_tasks_.get() ? 1 : 0);
}

// Takes its own small lock and not mu_, so a relay client can ask for its region without involving
// the main lock.
std::shared_ptr<const corvcfg::ZUZUMap> Conn::PublishedZUZUMap() const {
  MutexLock l(zuzu_map_mu_);
  return zuzu_map_atomic_;
}

// Finds the queue for a packet in three steps: the region's open connection, then the connection
// the peer was last learned on, then a new connection. The result is an empty channel when the
// network is down, the socket is closed, the region is not in the map or there is no private key.
// A zero peer means a keep-alive of the home region and touches no per-peer state.
Chan<ZuzuWriteRequest> Conn::ZuzuWriteChanForRegion(int region, const key::NodePublic& peer) {
  if (NetworkDown()) return {};
  MutexLock l(mu_);
  if (!zuzu_map_ || closed_ || !FindRegion(*zuzu_map_, region)) return {};
  if (private_key_.IsZero()) {
    logf_("magicsock: ZUZU lookup of region %v with no private key; ignoring", region);
    return {};
  }
  const Time now = clock_->Now();
  if (auto it = active_zuzu_.find(region); it != active_zuzu_.end()) {
    // Asking for the queue counts as use, which puts off the idle close in CleanStaleZuzu.
    it->second.last_write = now;
    SetPeerLastZuzuLocked(peer, region, region);
    return it->second.write_ch;
  }
  // A reply goes out through the region the peer was heard on, without
  // opening the peer's own.
  if (!peer.IsZero()) {
    if (auto r = zuzu_route_.find(peer); r != zuzu_route_.end()) {
      auto it = active_zuzu_.find(r->second.region_id);
      // The route must name the client that is active now. One learned on a connection since
      // closed and reopened does not match, and the code goes on to open the requested region.
      if (it != active_zuzu_.end() && it->second.c == r->second.dc) {
        SetPeerLastZuzuLocked(peer, r->second.region_id, region);
        it->second.last_write = now;
        return it->second.write_ch;
      }
    }
  }

  logf_("magicsock: adding connection to zuzu-%v for %v", region,
        peer.IsZero() ? std::string("home-keep-alive") : peer.ShortString());
  const bool first = !zuzu_started_made_;
  zuzu_started_made_ = true;

  // The client gets a callback and not a fixed region, so each lookup sees the map published at
  // that moment. The region is returned by value because that map may be replaced afterwards. Once
  // relay_ctx_ is done the callback yields nothing.
  std::shared_ptr<zuzuhttp::Client> dc = zuzuhttp::Client::NewRegionClient(
      private_key_, logf_, opts_.NetMon, [this, region]() -> std::optional<corvcfg::ZUZURegion> {
        if (relay_ctx_.IsDone()) return std::nullopt;
        std::shared_ptr<const corvcfg::ZUZUMap> m = PublishedZUZUMap();
        const corvcfg::ZUZURegion* r = m ? FindRegion(*m, region) : nullptr;
        if (!r) return std::nullopt;
        return *r;
      });
  dc->HealthTracker = opts_.HealthTracker;
  dc->AppName = opts_.ZuzuAppName;
  if (opts_.ExtraRootCAs) dc->TLSConfig.root_cas = opts_.ExtraRootCAs;
  dc->SetCanAckPings(true);
  dc->NotePreferred(region == my_zuzu_);
  dc->SetAddressFamilySelector(addr_fam_sel_);
  dc->DNSCache = dnscache::Single();

  Context ctx;
  CancelFunc cancel;
  // A child of relay_ctx_: cancelling it ends this connection's tasks alone, while ending the
  // parent ends those of all connections.
  std::tie(ctx, cancel) = WithCancel(relay_ctx_);
  ActiveZuzu ad;
  ad.c = dc;
  ad.cancel = cancel;
  // The queue is bounded; SendToRelay makes room by discarding from its front.
  ad.write_ch = Chan<ZuzuWriteRequest>(kZuzuWriteQueueDepth);
  ad.last_write = now;
  ad.create_time = now;
  ad.id = next_zuzu_id_.fetch_add(1);
  active_zuzu_[region] = ad;
  SetNumZuzuConnsLocked();
  LogActiveZuzuLocked();
  SetPeerLastZuzuLocked(peer, region, region);
  ScheduleCleanStaleZuzuLocked();

  // A new generation of a region starts once the previous one has ended.
  DoneChan gate = ClosedGate();
  // If generations overlapped, the old reader's exit could mark the region disconnected after the
  // new one had marked it connected.
  if (auto it = prev_zuzu_.find(region); it != prev_zuzu_.end()) gate = it->second->Done();
  auto gen = std::make_shared<ZuzuGeneration>();
  // Replacing the entry chains the generations: a third waits for the second, which itself waited
  // for the first.
  prev_zuzu_[region] = gen;

  if (first) {
    // The very first connection waits for its own connect attempt instead. The gate opens when
    // Connect returns, whether or not it succeeded, so a failed dial does not hold the tasks back
    // for good.
    gate = zuzu_started_;
    GoRelayTask("zuzu-first", [this, dc] {
      (void)dc->Connect(relay_ctx_);
      zuzu_started_.Close();
    });
  }
  const uint64_t id = ad.id;
  GoRelayTask("zuzu-reader", [this, ctx, region, dc, gen, gate, id] { RunZuzuReader(ctx, region, dc, gen, gate, id); });
  GoRelayTask("zuzu-writer",
              [this, ctx, dc, ch = ad.write_ch, gen, gate] { RunZuzuWriter(ctx, dc, ch, gen, gate); });
  GoRelayTask("zuzu-active", [this, ctx, gate] {
    // Select returns the index of the case that fired, so the callback runs only if the gate
    // opened and not if the connection was cancelled first.
    if (Select(Recv(gate), Recv(ctx.Done())) == 0 && opts_.ZuzuActiveFunc) opts_.ZuzuActiveFunc();
  });
  return ad.write_ch;
}

// Region 0 means there is no home. The work goes to a task because callers such as SetNetworkUp
// hold mu_, which ZuzuWriteChanForRegion takes itself.
void Conn::GoZuzuConnect(int region) {
  if (region == 0) return;
  GoRelayTask("zuzu-connect", [this, region] { (void)ZuzuWriteChanForRegion(region, key::NodePublic()); });
}

// True means queued, not delivered. False means there was no queue to put it on, and an error
// means the socket is closing or the queue stayed full. It never blocks on a full queue.
Result<bool> Conn::SendToRelay(int region, const key::NodePublic& k, std::span<const uint8_t> b, bool is_disco) {
  Chan<ZuzuWriteRequest> ch = ZuzuWriteChanForRegion(region, k);
  if (!ch) {
    Bump(relay_metrics_.send_zuzu_error_chan, Client().send_zuzu_error_chan);
    return false;
  }
  // The bytes are copied, so the caller may reuse its buffer at once. The address names the region
  // asked for, even when a learned route picked another region's queue, and the writer's log lines
  // show this one.
  ZuzuWriteRequest req{ZuzuRegionAddr(region), k, std::vector<uint8_t>(b.begin(), b.end()), is_disco};
  // Another sender may take the slot just freed, hence more than one try. After three the new
  // packet is given up too, with up to three older ones already discarded.
  for (int attempt = 0; attempt < 3; attempt++) {
    if (closing_.load()) {
      Bump(relay_metrics_.send_zuzu_error_closed, Client().send_zuzu_error_closed);
      return Error::New("Conn closed");
    }
    if (ch.TrySend(req)) {
      Bump(relay_metrics_.send_zuzu_queued, Client().send_zuzu_queued);
      return true;
    }
    // Full: the oldest request gives way.
    ZuzuWriteRequest oldest;
    if (ch.TryRecv(&oldest)) Bump(relay_metrics_.send_zuzu_dropped, Client().send_zuzu_dropped);
  }
  Bump(relay_metrics_.send_zuzu_error_queue, Client().send_zuzu_error_queue);
  return Error::New("too many ZUZU packets queued; dropping");
}

// Lives as long as its connection: waits for the gate, then turns each received message into a
// health update, a route change, a pong or a packet for the receive path. Errors are retried with
// backoff on the same client, which reconnects, until the client is closed, the network is down or
// ctx ends.
void Conn::RunZuzuReader(Context ctx, int region, std::shared_ptr<zuzuhttp::Client> dc,
                         std::shared_ptr<ZuzuGeneration> gen, DoneChan gate, uint64_t id) {
  bool passed_gate = false;
  struct OnEnd {
    std::function<void()> f;
    ~OnEnd() { f(); }
  } on_end{[&] {
    // A reader cancelled before its gate opened must leave the region's health alone, since the
    // previous generation may still be reporting it.
    if (passed_gate) {
      opts_.HealthTracker.SetZUZURegionHealth(region, "");
      opts_.HealthTracker.SetZUZURegionConnectedState(region, false);
    }
    (void)dc->Close();
    // Last, because this is what lets the next generation of the region start.
    gen->TaskDone();
  }};
  if (Select(Recv(gate), Recv(ctx.Done())) != 0) return;
  passed_gate = true;

  // One slot is enough: a single packet is outstanding at a time, and TrySend keeps the copying
  // side from blocking.
  DoneChan copied(1);
  std::set<key::NodePublic, NodeKeyLess> peers_seen;
  backoff::Backoff bo(Sprintf("zuzu-%d", region), logf_, kZuzuReaderMaxBackoff);
  bo.Clock = clock_;
  int last_gen = 0;  // the newest connection this reader has read from
  Time last_frame_noted;
  key::NodePublic last_sender;
  // After an error the routes learned here no longer hold. Clearing last_sender as well makes the
  // next packet from that peer add its route again.
  auto forget_peers = [&] {
    for (const key::NodePublic& p : peers_seen) RemoveZuzuPeerRoute(p, region, dc);
    peers_seen.clear();
    last_sender = key::NodePublic();
  };

  for (;;) {
    zuzuhttp::Client::Received r = dc->RecvDetail();
    if (r.err) {
      opts_.HealthTracker.SetZUZURegionConnectedState(region, false);
      forget_peers();
      // A closed client is the normal end and is not logged. The network check comes next, so
      // going offline causes neither a new STUN round nor a retry.
      if (Is(r.err, zuzuhttp::ErrClientClosed())) return;
      if (NetworkDown()) {
        logf_("[v1] magicsock: zuzu.Recv(zuzu-%d): network down, closing", region);
        return;
      }
      if (ctx.IsDone()) return;
      logf_("magicsock: [conn %d] zuzu.Recv(zuzu-%d): %v", id, region, r.err);
      ReSTUN("zuzu-recv-error");
      // A send that reconnects meanwhile ends the wait.
      last_gen = std::max(last_gen, r.gen);
      // The wait ends at the backoff time, when ctx is done, or when the client has a connection
      // newer than last_gen. Both the watch and the derived context are released afterwards.
      auto [wait, wake] = WithCancel(ctx);
      auto unwatch = AfterFunc(dc->ConnectedSince(last_gen), wake);
      bo.BackOff(wait, r.err);
      unwatch();
      wake();
      // Tests ctx and not wait, so a wake-up by a new connection goes on reading instead of ending
      // the task.
      if (ctx.IsDone()) return;
      continue;
    }
    bo.Reset();
    const Time now = clock_->Now();
    // The health tracker is told at most once in five seconds, however many frames arrive.
    if (last_frame_noted.IsZero() || now.Sub(last_frame_noted) > 5 * kSecond) {
      opts_.HealthTracker.NoteZUZURegionReceivedFrame(region);
      last_frame_noted = now;
    }

    if (std::holds_alternative<zuzu::ServerInfoMessage>(r.msg)) {
      opts_.HealthTracker.SetZUZURegionConnectedState(region, true);
      opts_.HealthTracker.SetZUZURegionHealth(region, "");
      logf_("magicsock: zuzu-%d connected; connGen=%v", region, r.gen);
    } else if (auto* pkt = std::get_if<zuzu::ReceivedPacket>(&r.msg)) {
      if (Knobs().debug_zuzu()) {
        logf_("magicsock: got zuzu-%v packet: %q", region, std::string(pkt->data.begin(), pkt->data.end()));
      }
      // A sender outside the peer map gets no route: it is looked at again
      // with its next packet, by then perhaps a peer.
      if (pkt->source != last_sender &&
          (peers_seen.count(pkt->source) || AddZuzuPeerRoute(pkt->source, region, dc))) {
        // A run of packets from one peer then costs one comparison, without the set lookup or the
        // trip through mu_.
        last_sender = pkt->source;
        peers_seen.insert(pkt->source);
      }
      const std::span<const uint8_t> data = pkt->data;
      // The result carries a view of the packet and a function to copy it, not the bytes. A buffer
      // that is too small gets a partial copy, and the returned length shows it.
      ZuzuReadResult rr{region, data.size(), pkt->source, [data, dc, copied](std::span<uint8_t> buf) {
                          const size_t n = std::min(data.size(), buf.size());
                          std::copy_n(data.begin(), n, buf.begin());
                          copied.TrySend(Unit{});
                          return n;
                        }};
      if (Select(halvern::Send(zuzu_recv_ch_, std::move(rr)), Recv(ctx.Done())) != 0) return;
      // The next RecvDetail must wait until the receive side has copied, because data still refers
      // to this iteration's packet.
      if (Select(Recv(copied), Recv(ctx.Done())) != 0) return;
    } else if (auto* ping = std::get_if<zuzu::PingMessage>(&r.msg)) {
      // Sent from a separate task so that a slow write does not hold up reading.
      GoRelayTask("zuzu-pong", [this, dc, region, data = ping->data] {
        if (Error err = dc->SendPong(data)) logf_("magicsock: zuzu-%d SendPong error: %v", region, err);
      });
    } else if (auto* h = std::get_if<zuzu::HealthMessage>(&r.msg)) {
      opts_.HealthTracker.SetZUZURegionHealth(region, h->problem);
    } else if (auto* gone = std::get_if<zuzu::PeerGoneMessage>(&r.msg)) {
      // The reason affects only counters and logging; the route is removed in each case, and for
      // an ordinary disconnect silently.
      switch (gone->reason) {
        case zuzu::PeerGoneReason::kDisconnected:
          break;
        case zuzu::PeerGoneReason::kNotHere:
          Bump(relay_metrics_.recv_zuzu_peer_not_here, Client().disco_recv_zuzu_peer_not_here);
          logf_("magicsock: zuzu-%d does not know about peer %s, removing route", region, gone->peer.ShortString());
          break;
        default:
          Bump(relay_metrics_.recv_zuzu_peer_gone_unknown, Client().disco_recv_zuzu_peer_gone_unknown);
          logf_("[unexpected] magicsock: zuzu-%d peer %s gone, reason %v, removing route", region,
                gone->peer.ShortString(), static_cast<int>(gone->reason));
      }
      RemoveZuzuPeerRoute(gone->peer, region, dc);
      if (gone->peer == last_sender) last_sender = key::NodePublic();  // its route needs adding again
      peers_seen.erase(gone->peer);
    }
  }
}

// Thins out the log during an outage. The first failure is logged, then the next one at or past
// double the step last logged: starting at step 0 the threshold becomes 2, then 4, then 8.
// Failures in between are counted and reported through unlogged with the next line.
bool RelaySendFailures::Failed(int64_t step, int64_t* unlogged) {
  if (!in_outage_ || step >= next_logged_step_) {
    *unlogged = unlogged_;
    unlogged_ = 0;
    next_logged_step_ = std::max<int64_t>(1, step) * 2;
    in_outage_ = true;
    return true;
  }
  unlogged_++;
  return false;
}

// The count is read before the reset, which also makes the next failure log at once.
int64_t RelaySendFailures::Recovered() {
  int64_t n = unlogged_;
  *this = RelaySendFailures();
  return n;
}

// Sends what SendToRelay queued, one request at a time. A failed request is counted and not
// retried. When ctx ends, requests still in the queue may be left unsent.
void Conn::RunZuzuWriter(Context ctx, std::shared_ptr<zuzuhttp::Client> dc, Chan<ZuzuWriteRequest> ch,
                         std::shared_ptr<ZuzuGeneration> gen, DoneChan gate) {
  struct OnEnd {
    std::shared_ptr<ZuzuGeneration> g;
    ~OnEnd() { g->TaskDone(); }
  } on_end{gen};
  if (Select(Recv(gate), Recv(ctx.Done())) != 0) return;
  RelaySendFailures failures;
  for (;;) {
    ZuzuWriteRequest wr;
    if (Select(Recv(ch, &wr), Recv(ctx.Done())) != 0) return;
    Error err = dc->Send(wr.pub_key, wr.b);
    // Handled before other errors and without touching failures, so a rate-limited send neither
    // starts an outage nor ends one.
    if (err && Is(err, zuzu::ErrRateLimited())) {
      // The server's token bucket dropped it: a drop, not a send.
      relay_metrics_.send_zuzu_rate_limited++;
      if (!wr.is_disco) metrics_->outbound_packets_dropped_errors++;
      const int64_t now = clock_->Now().UnixNano();
      int64_t last = last_drop_log_ns_.load();
      // Writers of all regions share this timestamp. The exchange lets one of them log per
      // interval; a loser stays quiet.
      if (now - last >= kZuzuDropLogInterval.count() && last_drop_log_ns_.compare_exchange_strong(last, now)) {
        logf_("magicsock: zuzu.Send(%v): dropped by the relay's rate limit", wr.addr);
      }
    } else if (err) {
      int64_t unlogged = 0;
      if (failures.Failed(dc->DialFailures(), &unlogged)) {
        if (unlogged > 0) {
          logf_("magicsock: zuzu.Send(%v): %v (and %d more failed sends since the last line)", wr.addr, err, unlogged);
        } else {
          logf_("magicsock: zuzu.Send(%v): %v", wr.addr, err);
        }
      }
      Bump(relay_metrics_.send_zuzu_error, Client().send_zuzu_error);
      // Disco messages are left out of the packet metrics here and below.
      if (!wr.is_disco) metrics_->outbound_packets_dropped_errors++;
    } else {
      if (int64_t unlogged = failures.Recovered(); unlogged > 0) {
        logf_("magicsock: zuzu.Send(%v): relay reachable again (%d more failed sends before)", wr.addr, unlogged);
      }
      if (!wr.is_disco) {
        metrics_->outbound_packets.zuzu++;
        metrics_->outbound_bytes.zuzu += int64_t(wr.b.size());
      }
    }
  }
}

// Returns the packet size when p is filled in for the device, and 0 when the packet was dropped or
// consumed on the way.
size_t Conn::ProcessZUZUReadResult(const ZuzuReadResult& rr, wireguard::RecvPacket& p) {
  if (!rr.copy_buf) return 0;
  // Must come before any decision to drop: the reader is waiting for this copy before it takes its
  // next message.
  const size_t n = rr.copy_buf(std::span<uint8_t>(p.data, p.cap));
  // A 2000-byte packet in a 1500-byte buffer copies 1500, which differs from rr.n, and the cut
  // packet is dropped.
  if (n != rr.n) {
    logf_("magicsock: %v",
          Errorf("received ZUZU packet of length %d that's too big for WireGuard buf size %d", rr.n, n));
    return 0;
  }
  const netip::AddrPort src = ZuzuRegionAddr(rr.region_id);
  const std::span<const uint8_t> b(p.data, n);
  const PacketClass pc = PacketLooksLike(b);
  // Disco messages belong to the disco handler, not the device.
  if (pc.kind == PacketKind::kDisco && !pc.geneve) {
    HandleDiscoMessage(b, EpAddr{src, {}}, false, rr.src, kRxPathZuzu);
    return 0;
  }
  if (opts_.OnZUZURecv && opts_.OnZUZURecv(rr.region_id, b, src)) return 0;
  std::shared_ptr<Endpoint> ep;
  {
    // mu_ is held for the lookup alone; the shared pointer keeps the endpoint alive after it is
    // released.
    MutexLock l(mu_);
    if (!rr.src.IsZero()) ep = peer_map_.EndpointForNodeKey(rr.src);
  }
  if (!ep) return 0;
  ep->NoteRecvActivity(EpAddr{src, {}}, mono::Time::Now());
  CountConnection(ep->node_addr(), src, 1, n, true);
  metrics_->inbound_packets.zuzu++;
  metrics_->inbound_bytes.zuzu += int64_t(n);
  p.offset = 0;
  p.size = n;
  p.endpoint = ep;
  return n;
}

// False tells the reader not to remember the peer, so its next packet tries again.
bool Conn::AddZuzuPeerRoute(const key::NodePublic& peer, int region, const std::shared_ptr<zuzuhttp::Client>& dc) {
  MutexLock l(mu_);
  if (!peer_map_.EndpointForNodeKey(peer)) return false;
  auto it = zuzu_route_.find(peer);
  // The limit applies to new peers; one that already has a route can still be moved to another
  // region when the table is full.
  if (it == zuzu_route_.end() && zuzu_route_.size() >= kMaxZuzuRoutes) return false;
  zuzu_route_[peer] = ZuzuRoute{region, dc};
  return true;
}

void Conn::RemoveZuzuPeerRoute(const key::NodePublic& peer, int region,
                               const std::shared_ptr<zuzuhttp::Client>& dc) {
  MutexLock l(mu_);
  auto it = zuzu_route_.find(peer);
  // The client is compared as well as the region, so a reader of an older connection cannot erase
  // a route learned on its successor.
  if (it != zuzu_route_.end() && it->second.region_id == region && it->second.dc == dc) zuzu_route_.erase(it);
}

// 0 means no route is known.
int Conn::FallbackZUZURegionForPeer(const key::NodePublic& k) const {
  MutexLock l(mu_);
  auto it = zuzu_route_.find(k);
  return it == zuzu_route_.end() ? 0 : it->second.region_id;
}

void Conn::ForgetPeerRelayStateLocked(const key::NodePublic& peer) {
  zuzu_route_.erase(peer);
  peer_last_zuzu_.erase(peer);
}

// Logs changes only. With our home 5 and theirs 3, region 3 is "their home", 5 is "our home" and 7
// is "alt"; if both homes are 3, region 3 is "shared home".
void Conn::SetPeerLastZuzuLocked(const key::NodePublic& peer, int region, int their_home) {
  if (peer.IsZero()) return;
  auto it = peer_last_zuzu_.find(peer);
  if (it != peer_last_zuzu_.end() && it->second == region) return;
  const int old = it == peer_last_zuzu_.end() ? 0 : it->second;
  peer_last_zuzu_[peer] = region;
  std::string_view desc = "alt";
  if (region == their_home) {
    desc = region == my_zuzu_ ? "shared home" : "their home";
  } else if (region == my_zuzu_) {
    desc = "our home";
  }
  if (old == 0) {
    logf_("[v1] magicsock: zuzu route for %s set to zuzu-%d (%s)", peer.ShortString(), region, desc);
  } else {
    logf_("[v1] magicsock: zuzu route for %s changed from zuzu-%d => zuzu-%d (%s)", peer.ShortString(), old, region,
          desc);
  }
}

int Conn::ZUZUs() const {
  MutexLock l(mu_);
  return int(active_zuzu_.size());
}

// Needs mu_ held. It does not log the remaining connections, so callers closing several can do
// that once at the end.
void Conn::CloseZuzuLocked(int region, std::string_view why) {
  auto it = active_zuzu_.find(region);
  if (it == active_zuzu_.end()) return;
  const ActiveZuzu ad = it->second;
  logf_("magicsock: closing connection to zuzu-%v (%v), age %v", region, why,
        SimpleDur(clock_->Now().Sub(ad.create_time)));
  // A TLS close can block: never under mu_.
  GoRelayTask("zuzu-close", [dc = ad.c] { (void)dc->Close(); });
  // Cancelling wakes the waits on ctx. A reader inside RecvDetail does not watch ctx and depends
  // on the client's Close.
  ad.cancel();
  active_zuzu_.erase(it);
  SetNumZuzuConnsLocked();
}

void Conn::SetNumZuzuConnsLocked() {
  relay_metrics_.num_zuzu_conns.store(int64_t(active_zuzu_.size()));
  Client().num_zuzu_conns->Set(int64_t(active_zuzu_.size()));
}

void Conn::CloseAllZuzuLocked(std::string_view why) {
  if (active_zuzu_.empty()) return;
  std::vector<int> regions;
  // The regions are collected first because CloseZuzuLocked erases from the map being walked.
  for (const auto& [r, ad] : active_zuzu_) regions.push_back(r);
  for (int r : regions) CloseZuzuLocked(r, why);
  LogActiveZuzuLocked();
}

// Only the home region is reopened right away; another one comes back when a send next needs it.
void Conn::CloseOrReconnectZUZULocked(int region, std::string_view why) {
  CloseZuzuLocked(region, why);
  if (!private_key_.IsZero() && region == my_zuzu_) GoZuzuConnect(region);
}

// At most one cleanup is pending, and the timer object is reused between rounds. Its callback
// holds a weak reference, so a pending timer does not keep the socket alive.
void Conn::ScheduleCleanStaleZuzuLocked() {
  if (zuzu_cleanup_timer_armed_) return;
  zuzu_cleanup_timer_armed_ = true;
  if (zuzu_cleanup_timer_) {
    zuzu_cleanup_timer_->Reset(kZuzuCleanStaleInterval);
  } else {
    zuzu_cleanup_timer_ = clock_->AfterFunc(kZuzuCleanStaleInterval, [w = weak_from_this()] {
      if (auto c = w.lock()) c->CleanStaleZuzu();
    });
  }
}

void Conn::CleanStaleZuzu() {
  MutexLock l(mu_);
  if (closed_) return;
  // Cleared before the rescheduling at the end, which would otherwise return early and never arm
  // the timer again.
  zuzu_cleanup_timer_armed_ = false;
  const Time cutoff = clock_->Now().Add(-kZuzuInactiveCleanTime);
  std::vector<int> stale;
  bool some_idle_left = false;
  for (const auto& [r, ad] : active_zuzu_) {
    // The home connection stays open however idle it is, and does not by itself keep the timer
    // going.
    if (r == my_zuzu_) continue;
    // Only sending renews last_write; a connection that merely receives still counts as idle.
    if (ad.last_write.Before(cutoff)) {
      stale.push_back(r);
    } else {
      some_idle_left = true;
    }
  }
  for (int r : stale) {
    CloseZuzuLocked(r, "idle");
    Bump(relay_metrics_.zuzu_stale_cleaned, Client().zuzu_stale_cleaned);
  }
  if (!stale.empty()) LogActiveZuzuLocked();
  if (some_idle_left) ScheduleCleanStaleZuzuLocked();
}

void Conn::LogActiveZuzuLocked() {
  const Time now = clock_->Now();
  std::string suffix;
  if (!active_zuzu_.empty()) {
    suffix = ":";
    for (const auto& [r, ad] : active_zuzu_) {  // the map keeps them in region order
      // A typical entry reads zuzu-3=cr5m0s,wr12s: created five minutes ago, last used for writing
      // twelve seconds ago.
      suffix += Sprintf(" zuzu-%d=cr%v,wr%v", r, SimpleDur(now.Sub(ad.create_time)), SimpleDur(now.Sub(ad.last_write)));
    }
  }
  logf_("magicsock: %v active zuzu conns%s", active_zuzu_.size(), suffix);
}

Error Conn::DebugBreakZUZUConns() {
  MutexLock l(mu_);
  if (active_zuzu_.empty()) {
    logf_("magicsock: DebugBreakZUZUConns: no active ZUZU connections");
    return Error();
  }
  CloseAllZuzuLocked("debug-break-zuzu");
  GoZuzuConnect(my_zuzu_);
  return Error();
}

// Decides for each connection whether it survives a change of network. One without a local
// address, or whose address lies outside the given prefixes, is closed at once; the others are
// pinged and closed only if the ping fails.
void Conn::MaybeCloseZUZUsOnRebind(std::span<const netip::Prefix> prefixes) {
  MutexLock l(mu_);
  std::vector<int> regions;
  for (const auto& [r, ad] : active_zuzu_) regions.push_back(r);
  for (int r : regions) {
    const ActiveZuzu ad = active_zuzu_[r];
    Result<netip::AddrPort> local = ad.c->LocalAddr();
    if (!local.ok()) {
      CloseOrReconnectZUZULocked(r, "rebind-no-localaddr");
      continue;
    }
    const bool inside = std::any_of(prefixes.begin(), prefixes.end(),
                                    [&](const netip::Prefix& p) { return p.Contains(local->addr()); });
    if (!inside) {
      CloseOrReconnectZUZULocked(r, "rebind-default-route-change");
      continue;
    }
    // The ping can take up to its timeout, so it runs in a task without mu_. Its context derives
    // from relay_ctx_, so ending that ends the ping as well.
    GoRelayTask("zuzu-rebind-ping", [this, r, dc = ad.c] {
      auto [ctx, cancel] = WithTimeout(relay_ctx_, kZuzuRebindPingTimeout);
      Error err = dc->Ping(ctx);
      cancel();
      if (!err) {
        logf_("post-rebind ping of ZUZU region %d okay", r);
        return;
      }
      MutexLock l(mu_);
      auto it = active_zuzu_.find(r);
      // While the ping ran the region may have been closed or reopened. Comparing the client
      // leaves a newer connection alone.
      if (it != active_zuzu_.end() && it->second.c == dc) CloseOrReconnectZUZULocked(r, "rebind-ping-fail");
    });
  }
  LogActiveZuzuLocked();
}

// ---- network state and key ----

void Conn::SetNetworkUp(bool up) {
  MutexLock l(mu_);
  if (network_up_.load() == up) return;
  logf_("magicsock: SetNetworkUp(%v)", up);
  // Stored before connecting, since ZuzuWriteChanForRegion refuses while the network is down, and
  // before closing, so readers that fail see the new state and stop.
  network_up_.store(up);
  if (up) {
    GoZuzuConnect(my_zuzu_);
  } else {
    if (port_mapper_) port_mapper_->NoteNetworkDown();
    CloseAllZuzuLocked("network-down");
  }
}

// Tells apart a first key, a zeroed key and a changed key; setting the same key again does
// nothing. Relay clients are built with the key of their time, so a change closes all of them.
void Conn::SetPrivateKey(const key::NodePrivate& k) {
  MutexLock l(mu_);
  if (k.Equal(private_key_)) return;
  const bool was_zero = private_key_.IsZero();
  private_key_ = k;
  have_private_key_.store(!k.IsZero());
  SetNodeKeyForDisco(k.IsZero() ? key::NodePublic() : k.Public());
  if (was_zero) {
    ever_had_key_ = true;
    logf_("magicsock: SetPrivateKey called (init)");
    GoRelayTask("restun-set-private-key", [this] { ReSTUN("set-private-key"); });
  } else if (k.IsZero()) {
    logf_("magicsock: SetPrivateKey called (zeroed)");
    CloseAllZuzuLocked("zero-private-key");
    StopPeriodicReSTUNTimerLocked();
    on_endpoint_refreshed_.clear();
  } else {
    logf_("magicsock: SetPrivateKey called (changed)");
    CloseAllZuzuLocked("new-private-key");
  }
  // Also covers a first key set when the home region is already known: earlier attempts to connect
  // were refused for lack of a key.
  if (my_zuzu_ != 0 && !k.IsZero()) {
    logf_("magicsock: private key changed, reconnecting to home zuzu-%d", my_zuzu_);
    GoZuzuConnect(my_zuzu_);
  }
  // Without a key no peer session can go on, so each endpoint is reset.
  if (k.IsZero()) peer_map_.ForEachEndpoint([](const std::shared_ptr<Endpoint>& ep) { ep->StopAndReset(); });
}

}  // namespace halvern::magicsock
