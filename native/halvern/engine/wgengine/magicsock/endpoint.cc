/*
 * Decides by which path packets leave for one peer and keeps that decision current. Send takes its
 * paths from PrepareSendLocked under mu_, releases the mutex, then writes to UDP, to the relay, or
 * to both while the best address is not trusted. best_addr_ and trust_best_addr_until_ drive this:
 * pongs and received traffic extend the trust, while resets, key changes and unreachable hosts end
 * it. The candidates are what probing works on; SetEndpoints merges the network map's list into
 * them without losing what was learned. Calls into the socket that send are made without mu_,
 * because the socket's mutex comes first in the lock order.
 */
#include "wgengine/magicsock/endpoint.h"

#include <errno.h>

#include <random>

#include "net/netio/fd.h"
#include "wgengine/magicsock/classify.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock {
namespace {

// Raises the ping flag for WireGuard-only peers; SendWireGuardOnlyPingsLocked still holds the
// rounds themselves to its own longer pace.
constexpr Duration kWireGuardPingInterval = 5 * kSecond;
constexpr uint16_t kFakeWGPort = 12345;

// fd00::/16 with the endpoint's number in bytes 2 to 9.
netip::AddrPort FakeWGAddr(uint64_t id) {
  // Big-endian, so id 1 sets only b[9] and gives fd00::1:0:0:0. Distinct ids give distinct
  // addresses.
  std::array<uint8_t, 16> b{};
  b[0] = 0xfd;
  for (int i = 0; i < 8; i++) b[2 + i] = uint8_t(id >> (56 - 8 * i));
  return netip::AddrPort(netip::Addr::From16(b), kFakeWGPort);
}

// Bonus for addresses likely to be near, on the same scale as the latency percentage in
// BetterAddr. A private IPv4 address gets 20, a private IPv6 one 30, a public IPv4 one 0.
int AddrPoints(const netip::Addr& a) {
  int p = 0;
  if (a.IsLoopback()) {
    p += 50;
  } else if (a.IsLinkLocalUnicast()) {
    p += 30;
  } else if (a.IsPrivate()) {
    p += 20;
  }
  if (a.Is6()) p += 10;
  return p;
}

}  // namespace

// The early returns rank by kind: a valid address beats none, and a path without a VNI beats one
// with, whatever the latencies. After that the faster side gets the percentage it saves, plus
// AddrPoints. With a public at 10 ms and b private at 12 ms, a scores 100 - 83 = 17 against 20, so
// b stays.
bool BetterAddr(const AddrQuality& a, const AddrQuality& b) {
  if (a.addr == b.addr) return a.wire_mtu > b.wire_mtu;
  if (!b.addr.IsValid()) return true;
  if (!a.addr.IsValid()) return false;
  if (a.addr.vni.IsSet() != b.addr.vni.IsSet()) return !a.addr.vni.IsSet();
  int64_t ap = 0, bp = 0;
  const int64_t al = a.latency.count(), bl = b.latency.count();
  // al > 0 guards the division. An unknown latency of zero counts as the faster one and earns the
  // full 100.
  if (bl < al && al > 0) {
    bp = 100 - bl * 100 / al;
  } else if (bl > 0) {
    ap = 100 - al * 100 / bl;
  }
  ap += AddrPoints(a.addr.ap.addr());
  bp += AddrPoints(b.addr.ap.addr());
  // A gain of one point does not justify a switch: 99 ms against 100 ms between public IPv4
  // addresses stays put, 98 ms wins.
  if (ap <= 1 && bp == 0) return false;
  return ap > bp;
}

// Members are initialised in the order the class declares them, so disco_ must stay declared
// before logf_, whose initialiser moves logf away.
Endpoint::Endpoint(std::weak_ptr<Conn> conn, Init init, logger::Logf logf)
    : conn_(std::move(conn)),
      node_id_(init.node_id),
      public_key_(init.public_key),
      public_key_hex_(init.public_key.UntypedHexString()),
      fake_wg_addr_(FakeWGAddr(init.fake_id)),
      node_addr_(init.node_addr),
      wireguard_only_(init.wireguard_only),
      debug_updates_(size_t(init.ring_cap)),
      disco_(logf, init.public_key.ShortString()),
      logf_(std::move(logf)) {}

std::string Endpoint::DstToBytes() const { return PackIPPort(fake_wg_addr_); }

std::string Endpoint::String() const {
  return Sprintf("magicsock.endpoint{%v, %v}", public_key_.ShortString(), DiscoShort());
}

Endpoint::SendPaths Endpoint::AddrForSend(mono::Time now) {
  MutexLock l(mu_);
  return AddrForSendLocked(now);
}

// A trusted best address is used alone. Otherwise a disco peer gets the best address, possibly
// invalid, together with the home relay, so a packet may travel both ways. A WireGuard-only peer
// gets a fresh choice, which is stored in best_addr_: this call can change state.
Endpoint::SendPaths Endpoint::AddrForSendLocked(mono::Time now) {
  if (best_addr_.addr.IsValid() && !now.After(trust_best_addr_until_)) return {best_addr_.addr, false};
  if (!wireguard_only_) return {best_addr_.addr, false, zuzu_addr_};
  SendPaths p;
  p.udp = AddrForWireGuardSendLocked(now, &p.wireguard_pings);
  return p;
}

EpAddr Endpoint::AddrForWireGuardSendLocked(mono::Time now, bool* ping) {
  *ping = false;
  // The invalid address makes Send try the fallback relay region.
  if (candidates_.empty()) return {};
  mono::Time oldest = candidates_.begin()->second.last_ping;
  for (const auto& [ap, c] : candidates_) {
    if (oldest.IsZero() || c.last_ping.Before(oldest)) oldest = c.last_ping;
  }
  *ping = candidates_.size() >= 2 && now.Sub(oldest) > kWireGuardPingInterval;
  // The lowest latency of the ICMP rounds wins, IPv6 on a tie; without any,
  // any candidate will do.
  auto it = candidates_.end();
  // Also the ceiling: slower replies count as no measurement.
  Duration lowest = kHour;
  for (auto c = candidates_.begin(); c != candidates_.end(); ++c) {
    if (c->second.recent_pongs.empty()) continue;
    Duration l = c->second.recent_pongs[c->second.recent_pong].latency;
    if (l < lowest || (l == lowest && c->first.addr().Is6())) {
      lowest = l;
      it = c;
    }
  }
  if (it == candidates_.end()) {
    // One generator per thread, so picking takes no further lock.
    thread_local std::minstd_rand rng{std::random_device{}()};
    it = candidates_.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, candidates_.size() - 1)(rng));
  }
  // Holds the choice for kWireGuardOnlyTrust, so sends within that second do not jump between
  // candidates; the next one after it chooses again.
  best_addr_.addr = EpAddr{it->first, best_addr_.addr.vni};
  trust_best_addr_until_ = now.Add(kWireGuardOnlyTrust);
  return EpAddr{it->first, {}};
}

Error Endpoint::Send(std::span<const std::span<const uint8_t>> bufs, size_t offset) {
  auto c = conn_.lock();
  if (!c) return Error::New("Conn closed");
  const mono::Time now = c->MonoNow();
  SendPaths p;
  {
    // Paths are fixed under the mutex and used after its release. By the time the UDP write fails,
    // best_addr_ may be another.
    MutexLock l(mu_);
    if (expired_) return Error::New("peer's node key has expired");
    p = PrepareSendLocked(now);
  }
  if (!p.udp.IsValid() && !p.zuzu.IsValid()) {
    // The region the peer last reached us through, if any.
    int region = c->FallbackZUZURegionForPeer(public_key_);
    if (region == 0) return Error::New("no UDP or ZUZU addr");
    p.zuzu = netip::AddrPort(corvcfg::ZuzuMagicIPAddr(), uint16_t(region));
  }
  uint64_t bytes = 0;
  // Precondition: no buffer is shorter than offset, as the subtraction is unsigned. Two buffers of
  // 116 bytes with offset 16 count as 200.
  for (auto b : bufs) bytes += b.size() - offset;
  Error err;
  if (p.udp.IsValid()) {
    err = c->SendUDPBatch(p.udp, bufs, offset);
    if (!err) {
      c->CountSent(p.udp, bufs, offset);
      c->CountConnection(node_addr_, p.udp.ap, bufs.size(), bytes, false);
    } else if (auto* os = As<netio::OSError>(err); os && os->errno_value() == EHOSTUNREACH) {
      MutexLock l(mu_);
      // Drops the path only if it is still the one that failed, so that a better one found
      // meanwhile survives. The next send then goes by relay and starts discovery.
      if (best_addr_.addr == p.udp) {
        best_addr_ = {};
        trust_best_addr_until_ = {};
      }
    }
  }
  if (!p.zuzu.IsValid()) return err;
  Error relay_err;
  for (auto b : bufs) {
    Result<bool> queued = c->SendToRelay(p.zuzu.port(), public_key_, b.subspan(offset), false);
    if (!queued.ok()) {
      // One failed buffer marks the whole relay send as failed, but the remaining buffers are
      // still tried.
      relay_err = queued.error();
    } else if (!*queued) {
      relay_err = Errorf("magicsock: no relay connection to region %d", p.zuzu.port());
    }
  }
  // A complete relay send counts as success even when the UDP copy failed.
  if (!relay_err) {
    c->CountConnection(node_addr_, p.zuzu, bufs.size(), bytes, false);
    return Error();
  }
  // Relayed alone, a failure is the send's failure.
  return p.udp.IsValid() ? err : relay_err;
}

bool Endpoint::NoteRecvActivity(const EpAddr& src, mono::Time now) {
  if (wireguard_only_) {
    MutexLock l(mu_);
    // Follows a roaming peer: replies go to where it was last heard.
    best_addr_.addr.ap = src.ap;
    trust_best_addr_until_ = now.Add(kWireGuardOnlyRecvTrust);
  } else {
    // Without heartbeats, traffic on the best path is what keeps it trusted.
    MutexLock l(mu_);
    if (heartbeat_disabled_ && src == best_addr_.addr) trust_best_addr_until_ = now.Add(kTrustUDPAddrDuration);
  }
  int64_t last = last_recv_wg_.load(std::memory_order_relaxed);
  // Measured from the last mark, not the last packet. With a mark at 100 s, a packet at 105 s
  // returns false and leaves it; one at 111 s moves it.
  if (last != 0 && now.Sub(mono::Time(last)) <= kRecvActivityInterval) return false;
  last_recv_wg_.store(now.ns(), std::memory_order_relaxed);
  return true;
}

void Endpoint::SetEndpoints(std::span<const netip::AddrPort> eps) {
  MutexLock l(mu_);
  // Unlists every candidate first; the loop below gives the listed ones their position back, and
  // what remains at -1 may be deleted.
  for (auto& [ap, c] : candidates_) c.index = -1;
  std::string added;
  for (size_t i = 0; i < eps.size() && i <= 32767; i++) {
    if (!eps[i].IsValid()) {
      logf_("magicsock: bogus netmap endpoint from %v", std::vector<netip::AddrPort>(eps.begin(), eps.end()));
      continue;
    }
    // try_emplace keeps the record of a known address, with its ping times and pongs. For a
    // duplicate the last position counts.
    auto [it, fresh] = candidates_.try_emplace(eps[i]);
    it->second.index = int(i);
    if (fresh) added += (added.empty() ? "" : " ") + eps[i].String();
  }
  if (!added.empty()) debug_updates_.Add({Time::Now(), "updateFromNode-new-Endpoints", "", "[" + added + "]"});
  const Time wall = WallNow();
  for (auto it = candidates_.begin(); it != candidates_.end();) {
    // The index test matters on its own: ShouldDelete would also drop a listed address whose last
    // ping from the peer is too old.
    if (it->second.index >= 0 || !it->second.ShouldDelete(wall)) {
      ++it;
      continue;
    }
    debug_updates_.Add({Time::Now(), "deleteEndpointLocked-updateFromNode", it->first.String(), ""});
    // Compares address and port alone, so a best path with a VNI on the same address goes too.
    if (best_addr_.addr.ap == it->first) {
      debug_updates_.Add({Time::Now(), "deleteEndpointLocked-bestAddr-updateFromNode", best_addr_.addr.String(), ""});
      best_addr_ = {};
      trust_best_addr_until_ = {};
    }
    it = candidates_.erase(it);
  }
}

std::vector<netip::AddrPort> Endpoint::Candidates() const {
  MutexLock l(mu_);
  std::vector<netip::AddrPort> out;
  for (const auto& [ap, c] : candidates_) out.push_back(ap);
  return out;
}

void Endpoint::SetBestAddr(const AddrQuality& q, mono::Time trust_until) {
  MutexLock l(mu_);
  best_addr_ = q;
  trust_best_addr_until_ = trust_until;
}

AddrQuality Endpoint::BestAddr() const {
  MutexLock l(mu_);
  return best_addr_;
}

void Endpoint::SetControlDiscoKey(const key::DiscoPublic& k) {
  EndpointDiscoPtr cur = disco_.Load();
  // No record compares as the zero key, so setting a zero key on a peer without one does nothing.
  if ((cur ? cur->control_key : key::DiscoPublic()) == k) return;
  if (disco_.UpdateControl(k)) {
    MutexLock l(mu_);
    // The address itself stays: sends use it alongside the home relay until a pong confirms it
    // again.
    trust_best_addr_until_ = {};
  }
  debug_updates_.Add({Time::Now(), "updateFromNode-disco-key-changed", "", ""});
}

bool Endpoint::BestAddrTrusted(mono::Time now) const {
  MutexLock l(mu_);
  return best_addr_.addr.IsValid() && !now.After(trust_best_addr_until_);
}

void Endpoint::NoteConnectivityChange() {
  MutexLock l(mu_);
  best_addr_ = {};
  best_addr_at_ = {};
  trust_best_addr_until_ = {};
  // Clear also wipes the call-me-maybe time, so an address known from nothing else becomes
  // deletable at the next discovery round.
  for (auto& [ap, c] : candidates_) c.Clear();
}

void Endpoint::StopAndReset() {
  // Moves generation(), by which holders of a cached lookup can tell that it is stale.
  num_stop_and_reset_.fetch_add(1, std::memory_order_acq_rel);
  auto c = conn_.lock();
  MutexLock l(mu_);
  if (c && !c->closing_.load()) {
    if (wireguard_only_) {
      logf_("[v1] magicsock: doing cleanup for wireguard key %s", public_key_.ShortString());
    } else {
      logf_("[v1] magicsock: doing cleanup for discovery key %s", DiscoShort());
    }
  }
  debug_updates_.Add({Time::Now(), "stopAndReset-resetLocked", "", ""});
  best_addr_ = {};
  trust_best_addr_until_ = {};
  // The addresses and their pong history stay; a zero time makes each due for a ping at once.
  for (auto& [ap, c] : candidates_) c.last_ping = {};
  InvalidateDiscoPathLocked();
  StopHeartbeatLocked();
}

void Endpoint::PopulatePeerStatus(ipnstate::PeerStatus* ps, mono::Time now) {
  MutexLock l(mu_);
  if (last_send_ext_.IsZero()) return;
  // Turns a monotonic time into wall time through its age: a send 30 s ago becomes the present
  // minus 30 s.
  ps->LastWrite = Time::Now().Add(-now.Sub(last_send_ext_));
  ps->Active = now.Sub(last_send_ext_) < kSessionActiveTimeout;
  // For a WireGuard-only peer this may choose and trust a new address, so asking for status is not
  // free of effect.
  const EpAddr udp = AddrForSendLocked(now).udp;
  if (!udp.IsValid()) return;
  (udp.vni.IsSet() ? ps->PeerRelay : ps->CurAddr) = udp.String();
}

}  // namespace halvern::magicsock
