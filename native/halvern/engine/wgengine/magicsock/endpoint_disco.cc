// The probing half of the peer endpoint: heartbeats, disco pings with their
// time-outs, pongs choosing and confirming the best path, candidates from
// call-me-maybe and from the peer's pings, user pings, and ICMP rounds for
// WireGuard-only peers.
//
// Lock order: the socket's mutex, then the endpoint's. Everything that
// sends (and so may take the socket's mutex) goes to the socket's disco
// sender.

#include <algorithm>

#include "runtime/context.h"
#include "wgengine/magicsock/endpoint.h"
#include "wgengine/magicsock/client_metrics.h"
#include "wgengine/magicsock/knobs.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

// Less than half of kTrustUDPAddrDuration, so two heartbeats fall within one trust period. After a
// pong at 0 s trust lasts to 6.5 s; if the heartbeat at 3 s is lost, the one at 6 s can still
// renew it in time.
constexpr Duration kHeartbeatInterval = 3 * kSecond;
// The pace per candidate address, and also that of call-me-maybes when no ping is due.
constexpr Duration kDiscoPingInterval = 5 * kSecond;
constexpr Duration kCallMeMaybeRetryDelay = kSecond;
constexpr Duration kPingTimeoutDuration = 5 * kSecond;
// How often a trusted but not good enough path is compared with the other candidates again.
constexpr Duration kUpgradeInterval = kMinute;
constexpr Duration kGoodEnoughLatency = 5 * kMillisecond;
constexpr Duration kWireGuardOnlyPingRound = 10 * kSecond;
constexpr Duration kWireGuardOnlyPingTimeout = 5 * kSecond;
constexpr Duration kPingLearnedSilence = 45 * kSecond;
// A threshold for pruning rather than a hard cap: candidates that ShouldDelete keeps may exceed
// it.
constexpr size_t kMaxCandidates = 100;
constexpr size_t kPongHistory = 64;

std::string Join(const std::vector<netip::AddrPort>& v, std::string_view sep) {
  std::string out;
  for (const auto& ap : v) out += (out.empty() ? "" : std::string(sep)) + ap.String();
  return out;
}

}  // namespace

std::string QualityString(const AddrQuality& q) {
  return Sprintf("%v@%v+%v", q.addr.String(), FormatDuration(q.latency), q.wire_mtu);
}

// ---- candidates ----

void Endpoint::Candidate::Clear() {
  // Keeps last_got_ping because ShouldDelete would otherwise judge an address learned from the
  // peer's pings by its missing list position and drop it.
  Candidate fresh;
  fresh.index = index;
  fresh.last_got_ping = last_got_ping;
  *this = std::move(fresh);
}

// The order of the tests matters. An address from a call-me-maybe does not age here; it leaves
// when a later call-me-maybe omits it, or after Clear. One learned from pings goes after
// kPingLearnedSilence, listed or not: 40 s of silence keeps it, 50 s does not. The rest live as
// long as the network map lists them.
bool Endpoint::Candidate::ShouldDelete(Time now) const {
  if (!call_me_maybe_time.IsZero()) return false;
  if (!last_got_ping.IsZero()) return now.Sub(last_got_ping) > kPingLearnedSilence;
  return index == -1;
}

void Endpoint::Candidate::AddPongReply(const PongReply& r) {
  // While the ring fills, the newest entry is the last one. Once full, recent_pong steps on and
  // overwrites the oldest: after index 63 comes 0.
  if (recent_pongs.size() < kPongHistory) {
    recent_pongs.push_back(r);
    recent_pong = uint16_t(recent_pongs.size() - 1);
    return;
  }
  recent_pong = uint16_t((recent_pong + 1) % kPongHistory);
  recent_pongs[recent_pong] = r;
}

// ap is still read after the erase, so callers must not pass a reference to the key inside
// candidates_. They also must not be iterating over candidates_, which is why they collect the
// doomed addresses first.
void Endpoint::DeleteEndpointLocked(std::string_view reason, const netip::AddrPort& ap) {
  debug_updates_.Add({WallNow(), "deleteEndpointLocked-" + std::string(reason), ap.String(), ""});
  candidates_.erase(ap);
  // Matches only a best path without a VNI; one through a relay server at the same address and
  // port is a different path and stays.
  if (best_addr_.addr == EpAddr{ap, {}}) {
    debug_updates_.Add(
        {WallNow(), "deleteEndpointLocked-bestAddr-" + std::string(reason), QualityString(best_addr_), ""});
    best_addr_ = {};
  }
}

// ---- time ----

std::shared_ptr<qvtime::Clock> Endpoint::clock() const {
  // Null once the socket is gone; ArmHeartbeatLocked then arms nothing.
  auto c = conn_.lock();
  return c ? c->clock() : nullptr;
}

// Falls back to the system clock when the socket is gone, so that a late timer still gets a usable
// time.
mono::Time Endpoint::MonoNow() const {
  auto c = conn_.lock();
  return c ? c->MonoNow() : mono::Time::Now();
}

Time Endpoint::WallNow() const {
  auto c = conn_.lock();
  return c ? c->WallNow() : Time::Now();
}

bool Endpoint::DebugLogging() const {
  auto c = conn_.lock();
  return c && c->debug_logging_.load();
}

std::string Endpoint::DiscoShort() const {
  // Reads disco_ without taking mu_, so code that holds mu_ can call this for its log lines.
  EndpointDiscoPtr d = disco_.Load();
  return d ? d->Short() : std::string();
}

// ---- sending and heartbeats ----

Endpoint::SendPaths Endpoint::PrepareSendLocked(mono::Time now) {
  // Fixed before any discovery starts: the round below may delete the best address, but this send
  // still goes by the paths found here.
  SendPaths p = AddrForSendLocked(now);
  if (!wireguard_only_) {
    const bool direct = p.udp.IsValid() && !p.udp.vni.IsSet() && !IsZuzuPath(p.udp.ap);
    // A path through a relay server or none at all calls for discovery even while trusted, since a
    // direct one is preferred. Running this for each packet is bearable because
    // SendDiscoPingsLocked leaves out addresses pinged within kDiscoPingInterval.
    if (!direct || now.After(trust_best_addr_until_)) {
      SendDiscoPingsLocked(now, true);
      if (WantUDPRelayPathDiscoveryLocked(now)) DiscoverUDPRelayPathsLocked(now);
    }
  } else if (p.wireguard_pings) {
    SendWireGuardOnlyPingsLocked(now);
  }
  NoteTxActivityExtTriggerLocked(now);
  last_send_any_ = now;
  return p;
}

void Endpoint::NoteTxActivityExtTriggerLocked(mono::Time now) {
  // Set for outside traffic, not for heartbeats. If heartbeats moved it too, they would keep the
  // session active for ever.
  last_send_ext_ = now;
  // A running timer is left alone, so steady traffic does not keep pushing the heartbeat back.
  if (!heartbeat_timer_ && !heartbeat_disabled_) ArmHeartbeatLocked();
}

void Endpoint::ArmHeartbeatLocked() {
  auto clk = clock();
  if (!clk) return;
  // Marks this arming. If it gets number 7 and StopHeartbeatLocked then moves the counter to 8, a
  // callback already waiting for mu_ finds 8 and does nothing.
  const uint64_t seq = ++heartbeat_seq_;
  // Weak, so a pending timer does not keep a removed peer alive.
  std::weak_ptr<Endpoint> weak = weak_from_this();
  heartbeat_timer_ = clk->AfterFunc(kHeartbeatInterval, [weak, seq] {
    if (auto ep = weak.lock()) ep->OnHeartbeatTimer(seq);
  });
}

void Endpoint::OnHeartbeatTimer(uint64_t seq) {
  MutexLock l(mu_);
  if (seq != heartbeat_seq_) return;  // stopped or re-armed meanwhile
  HeartbeatLocked();
}

void Endpoint::HeartbeatForTesting() {
  MutexLock l(mu_);
  HeartbeatLocked();
}

void Endpoint::HeartbeatLocked() {
  // Cleared before any early return: NoteTxActivityExtTriggerLocked arms a timer only when there
  // is none, and that is how heartbeats resume after an idle spell.
  heartbeat_timer_.reset();
  // Makes a timer still pending stale, as happens when a test runs the heartbeat directly.
  ++heartbeat_seq_;
  StopLifetimeProbeTimerLocked();
  // A zero last send means the endpoint was reset, so the chain of timers ends here.
  if (heartbeat_disabled_ || last_send_ext_.IsZero()) return;
  const mono::Time now = MonoNow();
  // Returning without arming again is what ends the heartbeats. The idle path may then be watched
  // by lifetime probes instead.
  if (now.Sub(last_send_ext_) > kSessionActiveTimeout) {
    DLogf("[v1] magicsock: disco: ending heartbeats for idle session to %v (%v)", public_key_.ShortString(),
          DiscoShort());
    MaybeScheduleLifetimeProbeLocked(now);
    return;
  }
  SendPaths p = AddrForSendLocked(now);
  // The best path is pinged even when its trust has run out; a pong restores it.
  if (p.udp.IsValid()) StartDiscoPingLocked(p.udp, now, DiscoPingPurpose::kHeartbeat, 0, nullptr);
  if (WantFullPingLocked(now)) SendDiscoPingsLocked(now, true);
  if (WantUDPRelayPathDiscoveryLocked(now)) DiscoverUDPRelayPathsLocked(now);
  ArmHeartbeatLocked();
}

// Whether to probe all candidates and not just the best path. Anything short of a trusted direct
// path says yes. A trusted one at 3 ms is left alone; one at 20 ms is compared again when the last
// round is a minute old.
bool Endpoint::WantFullPingLocked(mono::Time now) const {
  const EpAddr& best = best_addr_.addr;
  if (!best.IsValid() || IsZuzuPath(best.ap) || best.vni.IsSet() || last_full_ping_.IsZero()) return true;
  if (now.After(trust_best_addr_until_)) return true;
  if (best_addr_.latency <= kGoodEnoughLatency) return false;
  return now.Sub(last_full_ping_) >= kUpgradeInterval;
}

void Endpoint::SendDiscoPingsLocked(mono::Time now, bool send_call_me_maybe) {
  // Leaves before the call-me-maybe too, as there is no use in asking the peer to ping us
  // directly.
  if (Knobs().never_direct_udp()) return;
  // Set even when no address turns out to be due: it records the round, not the pings.
  last_full_ping_ = now;
  // Two clocks are in use: ShouldDelete compares wall times, the ping pace monotonic ones.
  const Time wall = WallNow();
  // Collected first, because deleting during the walk would invalidate the iterator. Deletion also
  // has to precede the pings, so that none goes to a dropped address.
  std::vector<netip::AddrPort> doomed, due;
  for (const auto& [ap, c] : candidates_) {
    if (c.ShouldDelete(wall)) {
      doomed.push_back(ap);
    } else if (c.last_ping.IsZero() || now.Sub(c.last_ping) >= kDiscoPingInterval) {
      due.push_back(ap);
    }
  }
  for (const auto& ap : doomed) DeleteEndpointLocked("sendPingsLocked", ap);
  for (size_t i = 0; i < due.size(); i++) {
    if (i == 0 && send_call_me_maybe) {
      DLogf("[v1] magicsock: disco: send, starting discovery for %v (%v)", public_key_.ShortString(), DiscoShort());
    }
    StartDiscoPingLocked(EpAddr{due[i], {}}, now, DiscoPingPurpose::kDiscovery, 0, nullptr);
  }
  // The call-me-maybe goes with every round that pings, and at the ping
  // pace when none is due: without candidates it is the only way the peer
  // learns where to ping us, and the peer's own call-me-maybes may keep our
  // candidates freshly pinged while ours, lost on its way, is what it lacks.
  if (!send_call_me_maybe || !zuzu_addr_.IsValid()) return;
  // With the last call-me-maybe at 0 s, a round at 2 s without due pings sends none, while a round
  // that pings a new candidate sends one again.
  if (due.empty() && now.Before(next_call_me_maybe_)) return;
  // Moved on before the message has left; NoteCallMeMaybeSendFailed brings it forward again if
  // sending fails.
  next_call_me_maybe_ = now.Add(kDiscoPingInterval);
  auto c = conn_.lock();
  if (!c) return;
  // Queued because sending may need the socket's mutex, which must not be taken while mu_ is held.
  // The captured self keeps the endpoint alive until the task has run.
  c->QueueDisco("call-me-maybe", [self = shared_from_this(), zuzu = zuzu_addr_](const std::shared_ptr<Conn>& c) {
    c->EnqueueCallMeMaybe(zuzu, self);
  });
}

// Registers one outstanding ping per size and queues its sending. Returns quietly when the peer
// has no disco key or the socket is gone.
void Endpoint::StartDiscoPingLocked(const EpAddr& to, mono::Time now, DiscoPingPurpose purpose, int size,
                                    std::shared_ptr<PingResultAndCallback> res_cb) {
  const bool relay_path = IsZuzuPath(to.ap);
  // Paths through a relay, of either kind, are still allowed under this knob.
  if (Knobs().never_direct_udp() && !to.vni.IsSet() && !relay_path) return;
  EndpointDiscoPtr d = disco_.Load();
  if (!d) return;
  auto c = conn_.lock();
  if (!c) return;
  // User pings neither need a live candidate nor touch last_ping, so they do not delay the next
  // discovery ping. Paths with a VNI are not kept among the candidates.
  if (purpose != DiscoPingPurpose::kCLI && !to.vni.IsSet()) {
    auto it = candidates_.find(to.ap);
    if (it == candidates_.end()) {
      logf_("magicsock: disco: [unexpected] attempt to ping no longer live endpoint %v", to.String());
      return;
    }
    it->second.last_ping = now;
  }
  std::vector<int> sizes = {size};
  // Each probe size gets a ping with its own transaction ID, so a pong tells which size got
  // through. A user ping with an explicit size is sent at that size alone.
  if (c->PeerMTUEnabled() && !relay_path &&
      (purpose == DiscoPingPurpose::kDiscovery || (purpose == DiscoPingPurpose::kCLI && size == 0))) {
    DLogf("[v1] magicsock: starting MTU probe");
    sizes = MTUProbePingSizes(to.ap.addr().Is6());
  }
  // A user ping counts as outside traffic: it starts heartbeats and keeps the session active.
  if (purpose == DiscoPingPurpose::kCLI) NoteTxActivityExtTriggerLocked(now);
  last_send_any_ = now;
  const int level = purpose == DiscoPingPurpose::kHeartbeat ? kDiscoLogVerbose : kDiscoLogAlways;
  std::weak_ptr<Endpoint> weak = weak_from_this();
  for (int sz : sizes) {
    const disco::TxID tx = disco::NewTxID();
    SentPing sp{to, now, nullptr, purpose, sz, res_cb};
    sp.timer = c->clock()->AfterFunc(kPingTimeoutDuration, [weak, tx] {
      if (auto ep = weak.lock()) ep->DiscoPingTimeout(tx);
    });
    // Must be in the table before queueing, since a failed queueing removes it again by its ID.
    sent_ping_[tx] = std::move(sp);
    // Noted before the ping can leave the table, as its removal reports this ID to the lifetime
    // probe.
    if (purpose == DiscoPingPurpose::kHeartbeatForUDPLifetime && probe_udp_lifetime_) {
      probe_udp_lifetime_->last_tx_id = tx;
    }
    const bool queued = c->QueueDisco("ping", [self = shared_from_this(), to, dk = d->Key(), tx, sz, level](const auto&) {
      self->SendDiscoPing(to, dk, tx, sz, level);
    });
    // No pong can come for a ping that was not queued; removing it now also stops its timer.
    if (!queued) RemoveSentDiscoPingLocked(tx, PingOutcome::kSendFailed);
  }
}

// Runs on the disco sender without mu_ held; the key was captured when the ping was registered.
void Endpoint::SendDiscoPing(const EpAddr& to, const key::DiscoPublic& disco_key, const disco::TxID& tx, int size,
                             int log_level) {
  auto c = conn_.lock();
  if (!c) return;
  size = std::min(size, kMaxDiscoPingSize);
  // size covers the ping's header, so only the remainder is padding. A size of 0, as heartbeats
  // use, gives none.
  disco::Ping ping{tx, c->NodeKeyForDisco(), std::max(0, size - kDiscoPingHeaderLen)};
  auto [sent, err] = c->SendDiscoMessage(to, public_key_, disco_key, ping, log_level);
  // Forgotten at once, so that a local send failure is not taken for a time-out five seconds
  // later.
  if (!sent) {
    ForgetDiscoPing(tx);
    return;
  }
  if (size != 0) {
    Bump(c->disco_metrics_.sent_peer_mtu_probes, Client().disco_sent_peer_mtu_probes);
    Bump(c->disco_metrics_.sent_peer_mtu_probe_bytes, Client().disco_sent_peer_mtu_probe_bytes,
         PingSizeToPktLen(size, to));
  }
}

void Endpoint::DiscoPingTimeout(const disco::TxID& tx) {
  MutexLock l(mu_);
  auto it = sent_ping_.find(tx);
  // The pong won the race: the timer had fired but had to wait for mu_.
  if (it == sent_ping_.end()) return;
  const mono::Time now = MonoNow();
  const bool trust_expired = now.After(trust_best_addr_until_);
  // One lost ping does not condemn a path. Say a pong at 0 s gave trust to 6.5 s and the ping sent
  // at 3 s times out at 8 s. If the ping sent at 6 s was answered, trust reaches past 12 s and the
  // path stays; if not, it is dropped.
  if (it->second.to == best_addr_.addr && trust_expired) {
    best_addr_ = {};
    best_addr_at_ = {};
    trust_best_addr_until_ = {};
  }
  // Time-outs beside a working, trusted path are ordinary and are logged only when disco debugging
  // is on.
  if (Knobs().debug_disco() || !best_addr_.addr.IsValid() || trust_expired) {
    DLogf("[v1] magicsock: disco: timeout waiting for pong %x from %v (%v, %v)", TxPrefix(tx), it->second.to.String(),
          public_key_.ShortString(), DiscoShort());
  }
  RemoveSentDiscoPingLocked(tx, PingOutcome::kTimedOut);
}

void Endpoint::ForgetDiscoPing(const disco::TxID& tx) {
  MutexLock l(mu_);
  if (sent_ping_.count(tx)) RemoveSentDiscoPingLocked(tx, PingOutcome::kSendFailed);
}

// The one way out of the table for a pong, time-out, failure or reset, so the timer is stopped and
// a lifetime probe hears its outcome in each case.
void Endpoint::RemoveSentDiscoPingLocked(const disco::TxID& tx, PingOutcome outcome) {
  auto it = sent_ping_.find(tx);
  if (it == sent_ping_.end()) return;
  if (it->second.timer) it->second.timer->Stop();
  if (it->second.purpose == DiscoPingPurpose::kHeartbeatForUDPLifetime) ProbeUDPLifetimeCliffDoneLocked(outcome, tx);
  // Must come last: tx may refer to the key inside this entry, as it does in
  // InvalidateDiscoPathLocked, and dangles after the erase.
  sent_ping_.erase(it);
}

void Endpoint::InvalidateDiscoPathLocked() {
  // Without a last outside send the session counts as inactive, and a heartbeat that still runs
  // stops at once.
  last_send_ext_ = {};
  last_full_ping_ = {};
  for (auto& [ap, c] : candidates_) c.last_ping = {};
  if (wireguard_only_) return;
  // weak_from_this gives null where shared_from_this would throw, so this also holds for an
  // endpoint that no shared pointer owns any more.
  if (auto c = conn_.lock(); auto self = c ? weak_from_this().lock() : nullptr) c->relay_manager_->StopWork(self);
  while (!sent_ping_.empty()) RemoveSentDiscoPingLocked(sent_ping_.begin()->first, PingOutcome::kReset);
  // After the pings are gone, since removing a lifetime ping still reports to the cycle.
  ResetLifetimeCycleLocked();
}

void Endpoint::StopHeartbeatLocked() {
  if (heartbeat_timer_) heartbeat_timer_->Stop();
  heartbeat_timer_.reset();
  // Stop cannot recall a callback that is already waiting for mu_; the new number makes it return
  // without effect.
  ++heartbeat_seq_;
}

// ---- pongs, pings and call-me-maybe from the peer ----

bool Endpoint::HandlePongConnLocked(const disco::Pong& m, const DiscoInfo&, const EpAddr& src,
                                    mono::Time initialized_at, bool* learned_src) {
  *learned_src = false;
  MutexLock l(mu_);
  auto it = sent_ping_.find(m.TxID);
  // Unknown, timed out or already answered: this pong is no proof of a path.
  if (it == sent_ping_.end()) return false;
  // A copy, because the next line erases the entry. Removing it first also means that a repeated
  // pong finds nothing.
  const SentPing sp = it->second;
  RemoveSentDiscoPingLocked(m.TxID, PingOutcome::kPongReceived);
  auto c = conn_.lock();
  const mono::Time now = MonoNow();
  const uint32_t pkt_len = PingSizeToPktLen(sp.size, src);
  if (sp.size != 0 && c) c->disco_metrics_.CountMTUProbePong(pkt_len);
  // Counted from when the ping was registered, so time spent in the sender's queue is included.
  const Duration latency = now.Sub(sp.at);
  const bool relay_src = IsZuzuPath(src.ap);
  if (!relay_src && !src.vni.IsSet()) {
    // Looked up by the address pinged, which may differ from the one the pong came from. The
    // source is kept in the pong record.
    auto cit = candidates_.find(sp.to.ap);
    if (cit == candidates_.end()) return true;  // deleted meanwhile: no credit
    *learned_src = true;
    cit->second.AddPongReply({latency, now, src.ap, m.Src});
  }
  if (sp.purpose != DiscoPingPurpose::kHeartbeat && sp.purpose != DiscoPingPurpose::kHeartbeatForUDPLifetime) {
    std::string to = sp.to == src ? std::string() : " ping.to=" + sp.to.String();
    logf_("[v1] magicsock: disco: %v<-%v (%v, %v)  got pong tx=%x latency=%v pktlen=%v pong.src=%v%v",
          c ? c->disco_atomic_.Load()->short_ : std::string(), DiscoShort(), public_key_.ShortString(),
          src.String(), TxPrefix(m.TxID), FormatDuration(std::chrono::round<std::chrono::milliseconds>(latency)),
          pkt_len, m.Src.String(), to);
  }
  // The pings of one user request share res_cb, and Reply lets a single pong through: the first.
  if (sp.res_cb && sp.res_cb->Reply()) {
    if (sp.purpose == DiscoPingPurpose::kCLI) PopulateCLIPingResponse(sp.res_cb->res, latency, sp.to);
    // The callback is foreign code and runs on the sender's task, not under the mutexes held here.
    if (c) c->QueueDisco("ping result", [rc = sp.res_cb](const auto&) { rc->cb(rc->res); });
  }
  // A pong over the home relay answers a user ping but does not make the relay the best path.
  if (relay_src) return true;
  const AddrQuality q{sp.to, latency, PingSizeToPktLen(sp.size, sp.to)};
  // Once trust has run out, a pong from any path beats the old best: an 80 ms path that answers
  // replaces a silent one remembered at 10 ms.
  if (BetterAddr(q, best_addr_) || now.After(trust_best_addr_until_)) {
    if (!best_addr_.addr.IsValid() && c) {
      const bool cached = c->UsingCachedNetmap();
      if (cached) Bump(c->disco_metrics_.cached_peer_contact_direct, Client().cached_peer_contact_direct);
      logf_("magicsock: new contact: peer=%s usec=%d cached=%v via=direct", public_key_.ShortString(),
            mono::Time::Now().Sub(initialized_at).count() / 1000, cached);
    }
    logf_("magicsock: disco: node %v %v now using %v mtu=%v tx=%x", public_key_.ShortString(), DiscoShort(),
          sp.to.String(), q.wire_mtu, TxPrefix(m.TxID));
    debug_updates_.Add({WallNow(), "handlePongConnLocked-bestAddr-update", QualityString(best_addr_), QualityString(q)});
    best_addr_ = q;
  }
  // Reached both by a path just chosen and by a pong on the current one. In the second case
  // latency and trust are renewed but wire_mtu stays, so the small pong of a heartbeat does not
  // undo a larger size that a probe has shown to work.
  if (best_addr_.addr == sp.to) {
    debug_updates_.Add({WallNow(), "handlePongConnLocked-bestAddr-latency", QualityString(best_addr_), QualityString(q)});
    best_addr_.latency = latency;
    best_addr_at_ = now;
    trust_best_addr_until_ = now.Add(kTrustUDPAddrDuration);
  }
  return true;
}

bool Endpoint::AddCandidateEndpoint(const netip::AddrPort& ap, const disco::TxID& tx) {
  MutexLock l(mu_);
  const Time wall = WallNow();
  if (auto it = candidates_.find(ap); it != candidates_.end()) {
    // The same ping seen again from this address: nothing is updated, and the caller learns that
    // it is a repeat.
    if (it->second.last_got_ping_tx == tx) return true;
    it->second.last_got_ping_tx = tx;
    // Renewed only if it was set before. An address known from the network map keeps zero here, so
    // ShouldDelete goes on judging it by the list and not by the peer's silence.
    if (!it->second.last_got_ping.IsZero()) it->second.last_got_ping = wall;
    return false;
  }
  DLogf("[v1] magicsock: disco: adding %v as candidate endpoint for %v (%s)", ap.String(), DiscoShort(),
        public_key_.ShortString());
  Candidate& c = candidates_[ap];
  // Puts the new address under the silence limit. Being fresh, it also survives the pruning below.
  c.last_got_ping = wall;
  c.last_got_ping_tx = tx;
  if (candidates_.size() <= kMaxCandidates) return false;
  const size_t before = candidates_.size();
  std::vector<netip::AddrPort> doomed;
  for (const auto& [a, cand] : candidates_) {
    if (cand.ShouldDelete(wall)) doomed.push_back(a);
  }
  for (const auto& a : doomed) DeleteEndpointLocked("addCandidateEndpoint", a);
  logf_("[v1] magicsock: disco: addCandidateEndpoint pruned %v (%s) candidate set from %v to %v entries", DiscoShort(),
        public_key_.ShortString(), before, candidates_.size());
  return false;
}

// Replaces the set of addresses the peer gave us earlier and pings what is due. That round passes
// false for send_call_me_maybe, so a call-me-maybe is not answered with another, which could go
// back and forth between two peers.
void Endpoint::HandleCallMeMaybe(const disco::CallMeMaybe& m) {
  MutexLock l(mu_);
  const Time wall = WallNow();
  std::set<netip::AddrPort> wanted;
  std::vector<netip::AddrPort> added;
  for (const netip::AddrPort& ap : m.MyNumber) {
    // A link-local IPv6 address has a meaning only on its own link, so it cannot be reached from
    // the bare address.
    if (ap.addr().Is6() && ap.addr().IsLinkLocalUnicast()) continue;
    wanted.insert(ap);
    auto [it, fresh] = candidates_.try_emplace(ap);
    // Set for known addresses as well, which from then on no longer age out through ShouldDelete.
    it->second.call_me_maybe_time = wall;
    if (fresh) added.push_back(ap);
  }
  if (!added.empty()) {
    debug_updates_.Add({wall, "handleCallMeMaybe-new-endpoints", "", "[" + Join(added, " ") + "]"});
    DLogf("[v1] magicsock: disco: call-me-maybe from %v %v added new endpoints: %v", public_key_.ShortString(),
          DiscoShort(), Join(added, ", "));
  }
  // Addresses from the previous message that this one lacks are deleted, whatever else is known of
  // them. With A and B before and B and C now, A goes, B keeps its record and C is new.
  for (const netip::AddrPort& ap : is_call_me_maybe_ep_) {
    if (!wanted.count(ap)) DeleteEndpointLocked("handleCallMeMaybe", ap);
  }
  is_call_me_maybe_ep_ = std::move(wanted);
  // New addresses are pinged at once, known ones at the ping pace: a peer
  // repeating its call-me-maybes must not keep our rounds from finding
  // pings due, which is when ours go out.
  SendDiscoPingsLocked(MonoNow(), false);
}

void Endpoint::NoteCallMeMaybeSendFailed(mono::Time attempt) {
  MutexLock l(mu_);
  const mono::Time retry = attempt.Add(kCallMeMaybeRetryDelay);
  // Only ever moves the time forward in the queue, never back: for an attempt at 10 s with the
  // next due at 15 s it becomes 11 s, but a time already earlier stays.
  if (retry.Before(next_call_me_maybe_)) next_call_me_maybe_ = retry;
}

// ---- user pings ----

std::pair<EpAddr, netip::AddrPort> Endpoint::AddrForPingSizeLocked(mono::Time now, int size) {
  // Without a size the ping follows the paths of an ordinary send, and the relay is added only
  // while the best path is not trusted.
  if (size == 0) {
    SendPaths p = AddrForSendLocked(now);
    const bool trusted = best_addr_.addr.IsValid() && !now.After(trust_best_addr_until_);
    return {p.udp, trusted || wireguard_only_ ? netip::AddrPort() : zuzu_addr_};
  }
  // A sized ping takes the best path only if a packet of that length is known to fit. Otherwise
  // the caller is left with the relay and the candidates.
  if (best_addr_.addr.IsValid() && best_addr_.wire_mtu >= PingSizeToPktLen(size, best_addr_.addr)) {
    return {best_addr_.addr, now.After(trust_best_addr_until_) ? zuzu_addr_ : netip::AddrPort()};
  }
  return {EpAddr{}, zuzu_addr_};
}

void Endpoint::DiscoPing(ipnstate::PingResult res, int size, std::function<void(const ipnstate::PingResult&)> cb) {
  if (size > kMaxDiscoPingSize) {
    res.Err = "ping size too big";
    cb(res);
    return;
  }
  // expired() takes mu_ itself, so it has to run before the lock below. The error callbacks run
  // without the mutex too.
  if (expired()) {
    res.Err = "peer's node key has expired";
    cb(res);
    return;
  }
  auto rc = std::make_shared<PingResultAndCallback>();
  rc->res = std::move(res);
  rc->cb = std::move(cb);
  MutexLock l(mu_);
  const mono::Time now = MonoNow();
  auto [udp, zuzu] = AddrForPingSizeLocked(now, size);
  if (zuzu.IsValid()) StartDiscoPingLocked(EpAddr{zuzu, {}}, now, DiscoPingPurpose::kCLI, size, rc);
  // A trusted direct path is the answer the user wants, so the other candidates are left alone. A
  // path through a relay server is pinged, but the candidates are tried as well, in case one of
  // them is direct.
  if (udp.IsValid() && now.Before(trust_best_addr_until_)) {
    StartDiscoPingLocked(udp, now, DiscoPingPurpose::kCLI, size, rc);
    if (!udp.vni.IsSet()) return;
  }
  std::vector<netip::AddrPort> all;
  for (const auto& [ap, c] : candidates_) all.push_back(ap);
  for (const auto& ap : all) StartDiscoPingLocked(EpAddr{ap, {}}, now, DiscoPingPurpose::kCLI, size, rc);
}

// ---- WireGuard-only peers: ICMP ----

void Endpoint::SendWireGuardOnlyPingsLocked(mono::Time now) {
  // The flag that leads here can be raised on every send, so the round is limited again: after a
  // round at 0 s, a send at 6 s starts none and one at 11 s does.
  if (!now.After(last_full_ping_.Add(kWireGuardOnlyPingRound))) return;
  auto conn = conn_.lock();
  if (!conn) return;
  last_full_ping_ = now;
  // A copy for the task, which runs without mu_ while candidates_ may change.
  std::vector<netip::AddrPort> round;
  for (auto& [ap, c] : candidates_) {
    c.last_ping = now;
    round.push_back(ap);
  }
  // One task per round: each echo waits for its reply, one after the other.
  conn->GoRelayTask("wg-only-pings", [self = shared_from_this(), round, now] {
    for (const netip::AddrPort& ap : round) self->SendWireGuardOnlyPing(ap, now);
  });
}

void Endpoint::SendWireGuardOnlyPing(const netip::AddrPort& ap, mono::Time now) {
  auto c = conn_.lock();
  if (!c) return;
  ping::Pinger* pinger = c->GetPinger();
  if (!pinger) {
    logf_("[v2] magicsock: sendWireGuardOnlyPingLocked: pinger is nil");
    return;
  }
  auto [ctx, cancel] = WithTimeout(c->relay_ctx_, kWireGuardOnlyPingTimeout);
  // Waits for the echo or the time-out, so mu_ must not be held here. ICMP has no ports:
  // candidates that share an address measure the same host.
  Result<Duration> rtt = pinger->Send(ctx, ap.addr().String(), {});
  cancel();
  if (!rtt.ok()) {
    logf_("[v2] magicsock: sendWireGuardOnlyPingLocked: %s", rtt.error());
    return;
  }
  MutexLock l(mu_);
  // The candidate may have been removed during the wait. The latency kept here is what
  // AddrForWireGuardSendLocked compares, and the pong carries the time the round began.
  if (auto it = candidates_.find(ap); it != candidates_.end()) it->second.AddPongReply({*rtt, now, ap, {}});
}

// ---- small switches and test hooks ----

void Endpoint::SetHeartbeatDisabled(bool disabled) {
  MutexLock l(mu_);
  // A timer already armed is not stopped; its next run sees the flag and ends there. After
  // enabling, the next outside send arms a new one.
  heartbeat_disabled_ = disabled;
}

std::vector<Endpoint::SentPingInfo> Endpoint::SentPingsForTesting() const {
  MutexLock l(mu_);
  std::vector<SentPingInfo> out;
  for (const auto& [tx, sp] : sent_ping_) out.push_back({sp.to, sp.purpose, sp.size, tx});
  return out;
}

mono::Time Endpoint::LastPingForTesting(const netip::AddrPort& ap) const {
  MutexLock l(mu_);
  auto it = candidates_.find(ap);
  // Zero stands both for an unknown address and for one not pinged yet.
  return it == candidates_.end() ? mono::Time() : it->second.last_ping;
}

}  // namespace halvern::magicsock
