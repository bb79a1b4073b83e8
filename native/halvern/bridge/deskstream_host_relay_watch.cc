#include "halvern/bridge/deskstream_host_relay_watch.h"

#include <utility>

#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_path.h"
#include "halvern/bridge/deskstream_relay_watch.h"
#include "halvern/bridge/deskstream_services.h"
#include "halvern/bridge/deskstream_video_host.h"
#include "halvern/bridge/mesh_server.h"

namespace halvern::bridge {
namespace {

constexpr Duration kWatchEvery = kSecond;
constexpr Duration kTCPCommandRepeat = 5 * kSecond;
constexpr Duration kPairWait = 5 * kSecond;
constexpr Duration kCommandTimeout = 2 * kSecond;
constexpr Duration kDebugActionTimeout = 10 * kSecond;

}  // namespace

void deskRelayProbeAnswered(deskStreamHost& h) { h.zuzuFailover.noteSuccess(); }

Error runDeskZuzuDebugAction(Bridge& b, std::string_view name) {
  std::shared_ptr<MeshServer> srv = DeskServices::Of(b).Mesh();
  if (!srv) return Error();
  HV_RETURN_IF_ERROR(srv->Start());
  auto [ctx, cancel] = WithTimeout(Background(), kDebugActionTimeout);
  Error err = srv->DebugAction(ctx, name);
  cancel();
  return err;
}

void deskRelayProbeFailed(Bridge& b, deskStreamHost& h, deskSession& s) {
  const deskVideoEnv env = DeskServices::Of(b).Env();
  const deskZuzuAction a = h.zuzuFailover.noteFailure(env.now());
  if (a == deskZuzuAction::none) return;
  const deskPathResult path = deskSessionPath(b, s.videoAddr.addr());
  if (!path.found || path.kind != "relay") return;
  const bool brk = a == deskZuzuAction::breakConns;
  const char* name = brk ? "break-zuzu-conns" : "failover-zuzu";
  const char* what = brk ? "forced a ZUZU reconnect (break conns) to escape the wedged relay path"
                         : "switched ZUZU home to the best alternative region (netcheck moves it back once the relay "
                           "recovers)";
  if (Error err = runDeskZuzuDebugAction(b, name)) {
    b.backendLogf("deskstream: session %d: relay failover %s failed: %v", s.id, name, err);
    return;
  }
  b.backendLogf("deskstream: session %d: relay probes failing for %v+ despite a live connection — %s", s.id,
                brk ? kDeskZuzuBreakAfter : kDeskZuzuFailoverAfter, what);
}

Error relayCommandTCPFallback(deskSession& s) {
  if (!s.ctl) return Error::New("no control connection");
  return s.ctl->WriteTimed(R"({"t":"ctl.video_tcp"})", kCommandTimeout);
}

std::shared_ptr<deskRelayPacketConn> relayHostRedial(Bridge& b, const std::shared_ptr<deskStreamHost>& h,
                                                     deskSession& s, deskVideoSession& v,
                                                     const deskRelayPacketConn& old) {
  const deskVideoEnv env = DeskServices::Of(b).Env();
  Result<std::shared_ptr<deskRelayPacketConn>> pc =
      deskRelayPacketConn::dial(old.relayAddr, old.role, old.ticket, old.seal(), env.clock);
  if (!pc.ok()) {
    b.backendLogf("deskstream: session %d: relay watchdog: redial register failed: %v", s.id, pc.error());
    return nullptr;
  }
  if (Error err = (*pc)->WaitPaired(kPairWait, s.quit)) {
    b.backendLogf("deskstream: session %d: relay watchdog: redial not paired: %v", s.id, err);
    (void)(*pc)->Close();
    return nullptr;
  }
  std::shared_ptr<deskVideoTransport> replaced = v.swapTransportIfKind(newDeskRelayTransport(env, *pc), "udprelay");
  if (!replaced) {
    (void)(*pc)->Close();
    return nullptr;
  }
  (void)replaced->Close();
  if (const std::shared_ptr<deskBandwidthEstimator> est = deskEstimatorOf(*h)) {
    if (const int64_t r = est->resetForRoute(); r > 0) applyDeskBitrate(b, h, r);
  }
  requestDeskKeyframe(b, v);
  b.backendLogf("deskstream: session %d: relay watchdog: redialed (new socket), route reset", s.id);
  return *pc;
}

void relayHostWatch(Bridge& b, const std::shared_ptr<deskStreamHost>& h, const std::shared_ptr<deskSession>& s,
                    std::shared_ptr<deskRelayPacketConn> pc) {
  const std::shared_ptr<deskVideoSession> v = s->videoPath();
  if (!v) return;
  const deskVideoEnv env = DeskServices::Of(b).Env();
  deskRelayWatchState w;
  deskRelaySendStall stall{.lastSent = pc->bytesSent.load()};
  Time lastCommand;
  qvtime::Ticker tick = env.clock->NewTicker(kWatchEvery);
  for (;;) {
    Time now;
    bool ok = false;
    if (Select(Recv(s->quit), Recv(tick.C, &now, &ok)) == 0 || !ok) break;
    now = env.now();
    if (v->transportKind() != "udprelay") break;
    if (pc->takePaired()) {
      b.backendLogf("deskstream: session %d: relay watchdog: session re-paired after a recovery; forcing keyframe",
                    s->id);
      requestDeskKeyframe(b, *v);
    }
    const Duration age = pc->pongAge(now);
    const deskRelaySeverity sev =
        stall.observe(now, v->sendQ.q.Len() > 0, pc->bytesSent.load(), deskRelaySeverityOf(age));
    if (w.stage == 3 && sev != deskRelaySeverity::healthy) {
      // Commanded already: repeat until the viewer's TCP hello moves the
      // session, since one lost line would leave it on a dead relay.
      if (now.Sub(lastCommand) >= kTCPCommandRepeat) {
        lastCommand = now;
        if (Error err = relayCommandTCPFallback(*s)) {
          b.backendLogf("deskstream: session %d: relay watchdog: tcp fallback command failed: %v", s->id, err);
        }
      }
      continue;
    }
    switch (w.step(now, sev)) {
      case deskRelayAction::none:
        break;
      case deskRelayAction::reregister: {
        b.backendLogf(
            "deskstream: session %d: relay watchdog: path suspect (last pong %s ago); re-registering on same socket",
            s->id, FormatDuration(deskRoundDuration(age, kSecond)));
        const Time start = env.now();
        if (Error err = pc->sendRegister(pc->role, pc->ticket, "relay: no PONG (re-register unanswered)")) {
          b.backendLogf("deskstream: session %d: relay watchdog: re-register failed: %v (will redial if path stays dead)",
                        s->id, err);
        } else {
          b.backendLogf(
              "deskstream: session %d: relay watchdog: re-registered on same socket in %s, PONG restored; no route "
              "reset, no IDR",
              s->id, FormatDuration(deskRoundDuration(env.now().Sub(start), kMillisecond)));
        }
        break;
      }
      case deskRelayAction::redial:
        b.backendLogf("deskstream: session %d: relay watchdog: path stale (last pong %s ago), redialing", s->id,
                      FormatDuration(deskRoundDuration(age, kSecond)));
        if (std::shared_ptr<deskRelayPacketConn> fresh = relayHostRedial(b, h, *s, *v, *pc)) {
          pc = std::move(fresh);
          stall = {.lastSent = pc->bytesSent.load()};
        }
        break;
      case deskRelayAction::tcp:
        b.backendLogf("deskstream: session %d: relay watchdog: relay still dead after redial; commanding tcp video "
                      "fallback",
                      s->id);
        lastCommand = now;
        if (Error err = relayCommandTCPFallback(*s)) {
          b.backendLogf("deskstream: session %d: relay watchdog: tcp fallback command failed: %v", s->id, err);
        }
        break;
    }
  }
  tick.ctl->Stop();
}

}  // namespace halvern::bridge
