/*
 * Turns the mesh engine's status into answers about one peer: how its traffic travels now, which
 * address to ping, and whether its handshake is stale. Status is read through a source function,
 * and a missing server, a failed read or an unmatched name all end as an empty result. Two
 * routines act over time on the bridge clock: one polls to see whether a path stays relayed, the
 * other pings a peer with a stale handshake. Both read the status anew on each round, since an
 * earlier reading is only a snapshot.
 */
#include "halvern/bridge/deskstream_path.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_pace.h"
#include "halvern/bridge/deskstream_services.h"
#include "halvern/bridge/mesh_server.h"

namespace halvern::bridge {
namespace {

constexpr Duration kWantTCPWatch = 3 * kSecond;
constexpr Duration kWantTCPPoll = 250 * kMillisecond;
constexpr Duration kHandshakeFresh = 120 * kSecond;
constexpr Duration kRecoveryPing = 2 * kSecond;
constexpr Duration kRecoveryWait = 3 * kSecond;
// The timeouts and waits of a recovery that fails throughout add up to 27 s: six pings of 2 s and
// five waits of 3 s between them.
constexpr int kRecoveryPings = 6;

std::string_view trimDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// The first status peer the host text names.
std::optional<ipnstate::PeerStatus> matchPeer(const ipnstate::Status& st, std::string_view host) {
  // The port goes first, as a final dot of the name stands before it. Lower case matters for the
  // mesh addresses, which are compared exactly below; the names are compared without regard to
  // case.
  const std::string target = ascii::Lower(trimDot(deskStripPort(host)));
  if (!st.Peer) return std::nullopt;
  for (const auto& [key, ps] : *st.Peer) {
    if (!ps) continue;
    bool match = ascii::EqualFold(ps->ID.str(), target) || ascii::EqualFold(trimDot(ps->DNSName), target) ||
                 ascii::EqualFold(ps->HostName, target);
    if (!match && ps->CorvaneIPs) {
      for (const netip::Addr& a : *ps->CorvaneIPs) match = match || a.String() == target;
    }
    if (match) return *ps;
  }
  return std::nullopt;
}

deskPathResult pathOf(const ipnstate::PeerStatus& p) {
  // The order decides, as a peer can have several of these set: with both CurAddr and Relay the
  // path is direct. A peer with none is still found, only its kind is "unknown".
  if (!p.CurAddr.empty()) return {"direct", p.CurAddr, true};
  if (!p.PeerRelay.empty()) return {"relay", p.PeerRelay, true};
  if (!p.Relay.empty()) return {"relay", p.Relay, true};
  return {"unknown", "", true};
}

std::string handshakeAge(const ipnstate::PeerStatus& p, Time now) {
  if (p.LastHandshake.IsZero()) return "never";
  return FormatDuration(std::chrono::round<std::chrono::seconds>(now.Sub(p.LastHandshake)));
}

}  // namespace

std::string deskStripPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.rfind(']');
    if (close == std::string_view::npos || close == 0) return std::string(text);
    // Cuts after the last closing bracket, so whatever follows it is dropped, a port or not.
    std::string_view inner = text.substr(0, close + 1);
    while (!inner.empty() && (inner.front() == '[' || inner.front() == ']')) inner.remove_prefix(1);
    while (!inner.empty() && (inner.back() == '[' || inner.back() == ']')) inner.remove_suffix(1);
    return std::string(inner);
  }
  const size_t colon = text.rfind(':');
  // The suffix check keeps a bare IPv6 address whole: the last colon of "fd00::5" starts no port.
  // A leading colon has no name before it, so ":47661" stays too.
  if (colon != std::string_view::npos && colon != 0 && HasPortSuffix(text)) return std::string(text.substr(0, colon));
  return std::string(text);
}

deskPathResult deskPeerPathFrom(const deskStatusSource& source, std::string_view host) {
  if (!source) return {};
  Result<ipnstate::Status> st = source(Background());
  if (!st.ok()) return {};
  const std::optional<ipnstate::PeerStatus> p = matchPeer(*st, host);
  return p ? pathOf(*p) : deskPathResult{};
}

deskConnectPeer deskPeerForConnect(const Context& ctx, const deskStatusSource& source, std::string_view host) {
  if (!source) return {};
  Result<ipnstate::Status> st = source(ctx);
  if (!st.ok()) return {};
  std::optional<ipnstate::PeerStatus> p = matchPeer(*st, host);
  // A peer without a mesh address counts as not found here, unlike in the path query, because the
  // caller needs an address and front() below needs an element.
  if (!p || !p->CorvaneIPs || p->CorvaneIPs->empty()) return {};
  deskConnectPeer out;
  out.addr = p->CorvaneIPs->front();
  for (const netip::Addr& a : *p->CorvaneIPs) {
    if (a.Is4()) {
      out.addr = a;
      break;
    }
  }
  // Moved only now, as the loop above still reads the peer's address list.
  out.peer = std::move(*p);
  out.found = true;
  return out;
}

bool deskHandshakeFresh(const ipnstate::PeerStatus* peer, Time now) {
  if (peer == nullptr || peer->LastHandshake.IsZero()) return false;
  const Duration age = now.Sub(peer->LastHandshake);
  // A handshake stamped ahead of the clock has a negative age and counts as stale, so it can't
  // hold back a recovery.
  return age >= Duration::zero() && age < kHandshakeFresh;
}

std::shared_ptr<MeshServer> deskConnectLocalClient(Bridge& b) {
  std::shared_ptr<MeshServer> srv = DeskServices::Of(b).Mesh();
  if (!srv) return nullptr;
  // A failed start is logged and becomes null, which deskStatusOf turns into an empty source and
  // the path queries into "not found".
  if (Error err = srv->Start()) {
    b.backendLogf("deskstream: path probe: no LocalClient: %v", err);
    return nullptr;
  }
  return srv;
}

deskStatusSource deskStatusOf(const std::shared_ptr<MeshServer>& srv) {
  if (!srv) return {};
  // The source shares ownership of the server, so it stays valid after the caller's own pointer is
  // gone.
  return [srv](const Context& ctx) { return srv->Status(ctx); };
}

deskPathResult deskSessionPath(Bridge& b, const netip::Addr& addr) {
  if (!addr.IsValid()) return {};
  return deskPeerPathFrom(deskStatusOf(deskConnectLocalClient(b)), addr.Unmap().String());
}

std::optional<deskPeerPath> deskViewerPeerPath(Bridge& b, std::string_view peer) {
  if (peer.empty()) return std::nullopt;
  const deskPathResult r = deskPeerPathFrom(deskStatusOf(deskConnectLocalClient(b)), peer);
  if (!r.found) return std::nullopt;
  return deskPeerPath{r.kind, r.address};
}

bool deskWantVideoTCP(Bridge& b, std::string_view host, bool direct) {
  if (direct) return false;
  const deskStatusSource source = deskStatusOf(deskConnectLocalClient(b));
  if (!source) return false;
  const deskVideoEnv env = DeskServices::Of(b).Env();
  const Time deadline = env.now().Add(kWantTCPWatch);
  // The path is read before the deadline is checked, so the reading at 3 s still counts. One
  // reading that isn't "relay", even a failed status, ends the watch with false.
  for (;;) {
    const deskPathResult p = deskPeerPathFrom(source, host);
    if (!p.found || p.kind != "relay") return false;
    if (!env.now().Before(deadline)) break;
    deskSleep(*env.clock, kWantTCPPoll);
  }
  b.backendLogf("deskstream: path to %s is relayed after %v — requesting tcp video", std::string(host), kWantTCPWatch);
  return true;
}

Error waitDeskRecovery(const Context& ctx, qvtime::Clock& clock) {
  qvtime::Timer t = clock.NewTimer(kRecoveryWait);
  const int got = Select(Recv(ctx.Done()), Recv(t.C));
  // Stopped on both outcomes, so a cancelled wait leaves no armed timer on the clock.
  t.ctl->Stop();
  return got == 0 ? ctx.Err() : Error();
}

// An empty result means that no probing took place and asks for no redial. Once probing starts,
// each return sets redial, even after six failed pings; an error beside it ends the connect.
deskRecovery recoverDeskPath(Bridge& b, const Context& ctx, MeshServer& client, std::string_view host) {
  const deskStatusSource source = [&client](const Context& c) { return client.Status(c); };
  const deskConnectPeer p = deskPeerForConnect(ctx, source, host);
  if (!p.found || !p.peer.Online) return {};
  const deskVideoEnv env = DeskServices::Of(b).Env();
  if (deskHandshakeFresh(&p.peer, env.now())) return {};
  const std::string name(host);
  b.backendLogf("deskstream: handshake with %s is stale (age %s); probing path", name, handshakeAge(p.peer, env.now()));
  const Time start = env.now();
  for (int i = 1; i <= kRecoveryPings; i++) {
    Result<ipnstate::PingResult> r = [&] {
      auto [pctx, cancel] = WithTimeout(ctx, kRecoveryPing, *env.clock);
      Result<ipnstate::PingResult> got = client.Ping(pctx, p.addr, "disco");
      cancel();
      return got;
    }();
    // This asks the connect's own context, not the ping's: a ping that used up its 2 s is just a
    // failed try, while a cancelled connect stops here.
    if (Error err = ctx.Err()) return {true, err};
    if (r.ok() && r->Err.empty()) {
      b.backendLogf("deskstream: path to %s recovered in %v after %d ping(s)", name,
                    Duration(std::chrono::round<std::chrono::milliseconds>(env.now().Sub(start))), i);
      return {true, Error()};
    }
    // The handshake may have been renewed although the ping failed, and p still holds the status
    // from before the probing.
    const deskConnectPeer again = deskPeerForConnect(ctx, source, host);
    if (again.found && deskHandshakeFresh(&again.peer, env.now())) {
      b.backendLogf("deskstream: handshake with %s refreshed during recovery", name);
      return {true, Error()};
    }
    if (i == kRecoveryPings) break;
    if (Error err = waitDeskRecovery(ctx, *env.clock)) return {true, err};
  }
  b.backendLogf("deskstream: path recovery for %s exhausted %d pings; dialing anyway", name, kRecoveryPings);
  return {true, Error()};
}

deskRecovery recoverDeskPathOnce(Bridge& b, const Context& ctx, std::string_view host, bool direct, bool* tried) {
  // The flag is set before the server is looked up, so a try that finds no server or an offline
  // peer is used up as well.
  if (direct || *tried) return {};
  *tried = true;
  std::shared_ptr<MeshServer> client = deskConnectLocalClient(b);
  if (!client) return {};
  deskRecovery r = recoverDeskPath(b, ctx, *client, host);
  if (r.err && Is(r.err, ErrContextCanceled())) r.err = Error::New("connect canceled");
  return r;
}

}  // namespace halvern::bridge
