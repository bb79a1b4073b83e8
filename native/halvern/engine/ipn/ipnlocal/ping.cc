// Pings of the four kinds, the peers' WireGuard session states and the
// endpoint history of a peer.
#include "base/sprintf.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/ipnlocal/peer_api.h"
#include "ipn/ipnlocal/peer_lookup.h"
#include "ipn/ipnlocal/watchers_internal.h"
#include "net/httpclient/transport.h"
#include "net/qvdial/qvdial.h"
#include "qvd/system.h"
#include "runtime/chan.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::ipnlocal {

namespace {

// Go's Round(10ms): to the nearest multiple, halves away from zero.
Time roundTo10ms(const Time& t) {
  constexpr int64_t q = 10'000'000;
  const int64_t ns = t.UnixNano();
  int64_t r = ns % q;
  if (r < 0) r += q;
  return Time::UnixNano(ns - r + (2 * r >= q ? q : 0));
}

}  // namespace

ipn::PeerWireGuardState peerWireGuardStateFromEngine(wgengine::PeerWireGuardState st) {
  return ipn::PeerWireGuardState(uint8_t(st));
}

Result<ipnstate::PingResult> LocalBackend::Ping(const Context& ctx, const netip::Addr& ip,
                                                const corvcfg::PingType& type, int size) {
  if (type == corvcfg::PingType("peerapi")) {
    const Time t0 = clock_->Now();
    auto r = pingPeerAPI(ctx, ip);
    if (!r.ok() && ctx.Err()) return ctx.Err();
    ipnstate::PingResult res;
    res.IP = ip.String();
    res.NodeIP = ip.String();
    res.LatencySeconds = std::chrono::duration<double>(clock_->Now().Sub(t0)).count();
    if (r.ok()) {
      res.PeerAPIURL = r->second;
      res.NodeName = r->first->Name;
    } else {
      res.Err = r.error().Message();
    }
    return res;
  }
  Chan<ipnstate::PingResult> ch(1);
  e_->Ping(ip, std::string_view(type.str()), size, [ch](const ipnstate::PingResult& pr) { (void)ch.TrySend(pr); });
  ipnstate::PingResult got;
  if (Select(Recv(ch, &got), Recv(ctx.Done())) == 0) return got;
  return ctx.Err();
}

Result<std::pair<corvcfg::NodeView, std::string>> LocalBackend::pingPeerAPI(const Context& parent,
                                                                          const netip::Addr& ip) {
  auto [ctx, cancel] = WithTimeout(parent, 10 * kSecond);
  struct cancelOnExit {
    CancelFunc f;
    ~cancelOnExit() { f(); }
  } guard{cancel};
  const auto nb = currentNode();
  corvcfg::NodeView peer;
  if (auto id = nb->NodeByAddr(ip)) peer = nb->PeerByID(*id);
  if (!peer.Valid()) return Errorf("no peer found with Corvane IP %v", ip);
  if (peer->Expired) return Errorf("peer's node key has expired");
  const auto nm = nb->NetMap();
  const std::string base = peerAPIBase(nm.get(), peer);
  if (base.empty()) return Errorf("no PeerAPI base found for peer %v (%v)", peer->ID, ip);
  auto req = httpclient::NewRequest(ctx, "HEAD", base);
  if (!req.ok()) return req.error();
  auto resp = dialer_->PeerAPIHTTPClient()->RoundTrip(std::move(*req));
  if (!resp.ok()) return resp.error();
  if (resp->status_code != 200) return Errorf("HTTP status %v", resp->status);
  return std::pair<corvcfg::NodeView, std::string>{peer, base};
}

void LocalBackend::onPeerWireGuardState(wgengine::PeerWireGuardState st, const key::NodePublic& k) {
  const ipn::PeerWireGuardState s = peerWireGuardStateFromEngine(st);
  const Time t = roundTo10ms(clock_->Now());
  peerWGStateQueue_.Add([w = weak_from_this(), s, t, k] {
    if (auto b = w.lock()) b->handlePeerWireGuardState(s, t, k);
  });
}

void LocalBackend::handlePeerWireGuardState(ipn::PeerWireGuardState st, Time t, const key::NodePublic& k) {
  MutexLock lk(mu_);
  std::optional<corvcfg::StableNodeID> sid = peerWG_.StableIDOf(k);
  if (!sid) {
    const auto nb = currentNode();
    const auto id = nb->NodeByKey(k);
    if (!id) {
      logf_("[unexpected] WireGuard session state for unknown peer %v", k.ShortString());
      return;
    }
    const corvcfg::NodeView n = nb->NodeByID(*id);
    if (!n.Valid()) {
      logf_("[unexpected] WireGuard session state for unknown node %v", *id);
      return;
    }
    sid = n->StableID;
  }
  if (!peerWG_.Record(k, *sid, st, t)) return;
  ipn::Notify n;
  n.PeerState = std::map<corvcfg::StableNodeID, ipn::PeerState>{{*sid, ipn::PeerState{st, t}}};
  sendToLocked(n, allClients());
}

Result<std::vector<magicsock::EndpointChange>> LocalBackend::GetPeerEndpointChanges(const Context&,
                                                                                   const netip::Addr& ip) {
  const std::weak_ptr<LocalBackend> w = weak_from_this();
  const currentNodeFunc cur = [w] {
    auto b = w.lock();
    return b ? b->currentNode() : nullptr;
  };
  const auto pip = PeerForIP(cur, ip, logf_);
  if (!pip) return Errorf("no matching peer");
  if (pip->IsSelf) return Errorf("%v is local Corvane IP", ip);
  const auto magic = sys_->MagicSock.GetOK().first;
  if (!magic) return Errorf("getting endpoint changes: no magic socket");
  auto r = magic->GetEndpointChanges(pip->Node->Key);
  if (!r.ok()) return Errorf("getting endpoint changes: %w", r.error());
  return std::move(*r);
}

}  // namespace halvern::ipnlocal
