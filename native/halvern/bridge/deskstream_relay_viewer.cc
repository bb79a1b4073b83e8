#include "halvern/bridge/deskstream_relay_viewer.h"

#include <utility>

#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_internal.h"
#include "halvern/bridge/deskstream_relay_watch.h"
#include "halvern/bridge/deskstream_tcp_frame.h"
#include "halvern/bridge/deskstream_services.h"
#include "halvern/bridge/mesh_server.h"
#include "net/netio/system_resolver.h"

namespace halvern::bridge {
namespace {

constexpr Duration kViewerPairWait = 3 * kSecond;
constexpr Duration kRedialPairWait = 5 * kSecond;
constexpr Duration kVideoTCPTimeout = 10 * kSecond;
constexpr Duration kEndedRecheck = 500 * kMillisecond;

}  // namespace

deskViewerRelay preregisterDeskRelay(Bridge& b, const Context& ctx, std::string_view relay_json, bool wanted) {
  deskViewerRelay r;
  r.offer = parseDeskRelayOffer(relay_json);
  if (!wanted || !r.offer.usable()) return r;
  const deskVideoEnv env = DeskServices::Of(b).Env();
  auto fail = [&](const Error& err) {
    b.backendLogf("deskstream: viewer relay pre-register failed, keeping tcp video: %v", err);
    return deskViewerRelay{.offer = r.offer};
  };
  Result<netip::AddrPort> at =
      checkDeskRelayAddr(ctx, r.offer.relay, deskRelayAllowKnob(), netio::DefaultSystemResolver());
  if (!at.ok()) return fail(Errorf("relay address %q refused: %w", r.offer.relay, at.error()));
  deskRelayKey key = deskRelayKey::random();
  Result<std::shared_ptr<deskRelaySeal>> seal = deskRelaySeal::create(key, deskSealSide::viewer);
  if (!seal.ok()) return fail(seal.error());
  Result<std::shared_ptr<deskRelayPacketConn>> pc =
      deskRelayPacketConn::dial(*at, kDeskRelayRoleViewer, r.offer.ticket, *seal, env.clock);
  if (!pc.ok()) return fail(pc.error());
  r.key = key;
  r.pc = *pc;
  return r;
}

void addDeskRelayHello(const deskViewerRelay& r, deskCtlHello& hello) {
  if (!r.pc || !r.key) return;
  hello.wantVideoRelay = true;
  hello.relayAddr = r.offer.relay;
  hello.relayTicket = r.offer.ticket;
  hello.relayCapBps = r.offer.capBps;
  hello.relayKey = r.key->base64();
}

bool takeDeskRelay(Bridge& b, const deskCtlWelcome& w, deskRelayPacketConn& pc) {
  if (!w.videoRelay) {
    b.backendLogf(
        "deskstream: host did not grant video relay (welcome.videoRelay=false) — host build may predate UDP relay or "
        "its relay register failed; using tcp video");
    return false;
  }
  if (!w.relaySealed) {
    // An unsealed relay would show the screen to the relay: never used.
    b.backendLogf("deskstream: host granted an unsealed video relay; using tcp video");
    return false;
  }
  if (Error err = pc.WaitPaired(kViewerPairWait)) {
    b.backendLogf("deskstream: viewer relay not paired (%v); falling back to tcp video", err);
    return false;
  }
  return true;
}

Result<std::shared_ptr<netio::Conn>> viewerDialVideoTCP(deskViewerSession& s) {
  const std::string addr = deskVideoTCPAddr(s.peerName, s.videoTCPPort < 1 ? kDeskVideoTCPPort : s.videoTCPPort);
  std::shared_ptr<MeshServer> srv = DeskServices::Of(s.bridge).Mesh();
  auto [ctx, cancel] = WithTimeout(Background(), kVideoTCPTimeout);
  Result<std::shared_ptr<netio::Conn>> c = deskDial(ctx, srv.get(), addr, s.videoDirect);
  cancel();
  if (!c.ok()) return c.error();
  DeskCtlWriter w(*c);
  if (Error err = w.WriteTimed(
          wire::Marshal(deskTCPVideoHello{.sessionId = static_cast<int32_t>(s.id)}).value_or("{}"), kVideoTCPTimeout)) {
    (void)(*c)->Close();
    return err;
  }
  return *c;
}

namespace {

// The viewer's relay supervisor: its state is its task's alone.
class RelaySupervisor {
 public:
  RelaySupervisor(std::shared_ptr<deskViewerSession> s, std::shared_ptr<deskRelayPacketConn> pc,
                  std::shared_ptr<DeskStreamSink> sink)
      : sp_(std::move(s)), s_(*sp_), pc_(std::move(pc)), sink_(std::move(sink)) {}

  void run() {
    startReceiver();
    qvtime::Ticker tick = s_.env.clock->NewTicker(kSecond);
    for (bool end = false; !end;) {
      switch (Select(Recv(tick.C), Recv(ended_), Recv(s_.relayFallback), Recv(s_.videoRetire), Recv(s_.done))) {
        case 0:
          end = onTick();
          break;
        case 1:
          end = whileEnded();
          break;
        case 2:
          if (direct()) {
            retire();
          } else if (!fallBackToTCP("host commanded tcp video fallback")) {
            closeSession();
          }
          end = true;
          break;
        case 3:
          retire();
          end = true;
          break;
        default:
          stopReceiver();
          end = true;
          break;
      }
    }
    tick.ctl->Stop();
  }

 private:
  bool direct() const { return s_.activeVideo.load() == kDeskVideoDirect; }
  Time now() const { return s_.env.now(); }

  void startReceiver() {
    {
      MutexLock l(s_.mu);
      s_.pc = pc_;
    }
    ended_ = DoneChan(0);
    DoneChan ended = ended_;
    Error err = DeskServices::Of(s_.bridge).DeskTasks().TryGo(
        "desk-viewer-relay", [s = sp_, pc = pc_, sink = sink_, ended] {
          viewerVideoLoop(s, pc, sink, false, kDeskVideoRelay, false);
          ended.Close();
        });
    if (err) {
      s_.env.logf("deskstream: viewer %d: relay receive loop: %v", s_.id, err);
      ended.Close();
    }
  }

  void stopReceiver() {
    (void)pc_->Close();
    ended_.Recv();
  }

  void retire() {
    stopReceiver();
    s_.env.logf("deskstream: viewer %d: relay watchdog: video migrated to direct; supervisor retiring", s_.id);
  }

  void closeSession() { (void)s_.bridge.DeskStreamClose(static_cast<int32_t>(s_.id)); }

  bool reregister(const char* reason) {
    s_.env.logf("deskstream: viewer %d: relay watchdog: path suspect (%s, last pong %s ago); re-registering on same "
                "socket",
                s_.id, reason, FormatDuration(deskRoundDuration(pc_->pongAge(now()), kSecond)));
    const Time start = now();
    if (Error err = pc_->sendRegister(pc_->role, pc_->ticket, "relay: no PONG (re-register unanswered)")) {
      s_.env.logf("deskstream: viewer %d: relay watchdog: re-register failed: %v", s_.id, err);
      return false;
    }
    s_.env.logf("deskstream: viewer %d: relay watchdog: re-registered on same socket in %s, PONG restored; receive "
                "loop untouched",
                s_.id, FormatDuration(deskRoundDuration(now().Sub(start), kMillisecond)));
    return true;
  }

  bool redial() {
    s_.env.logf("deskstream: viewer %d: relay watchdog: path stale (last pong %s ago), redialing", s_.id,
                FormatDuration(deskRoundDuration(pc_->pongAge(now()), kSecond)));
    Result<std::shared_ptr<deskRelayPacketConn>> fresh =
        deskRelayPacketConn::dial(pc_->relayAddr, kDeskRelayRoleViewer, s_.relayTicket, pc_->seal(), s_.env.clock);
    if (!fresh.ok()) {
      s_.env.logf("deskstream: viewer %d: relay watchdog: redial register failed: %v", s_.id, fresh.error());
      return false;
    }
    if (Error err = (*fresh)->WaitPaired(kRedialPairWait, s_.done)) {
      s_.env.logf("deskstream: viewer %d: relay watchdog: redial not paired: %v", s_.id, err);
      (void)(*fresh)->Close();
      return false;
    }
    stopReceiver();
    if (s_.isDone()) {
      (void)(*fresh)->Close();
      return false;
    }
    pc_ = *fresh;
    startReceiver();
    gap_ = {};
    s_.env.logf("deskstream: viewer %d: relay watchdog: redialed (new socket)", s_.id);
    return true;
  }

  bool fallBackToTCP(const char* reason) {
    s_.env.logf("deskstream: viewer %d: relay watchdog: %s; dialing tcp video", s_.id, reason);
    stopReceiver();
    Result<std::shared_ptr<netio::Conn>> c = viewerDialVideoTCP(s_);
    if (!c.ok()) {
      s_.env.logf("deskstream: viewer %d: relay watchdog: tcp fallback failed: %v", s_.id, c.error());
      return false;
    }
    {
      MutexLock l(s_.mu);
      s_.videoTCP = *c;
      s_.pc = nullptr;
    }
    if (s_.isDone()) {
      (void)(*c)->Close();
      return false;
    }
    s_.activeVideo = kDeskVideoTCP;
    s_.env.logf("deskstream: viewer %d: relay watchdog: fell back to tcp video", s_.id);
    Error err = DeskServices::Of(s_.bridge).DeskTasks().TryGo(
        "desk-viewer-tcp", [s = sp_, conn = *c, sink = sink_] { viewerVideoTCPLoop(s, conn, sink); });
    if (err) {
      s_.env.logf("deskstream: viewer %d: relay watchdog: tcp fallback failed: %v", s_.id, err);
      return false;
    }
    return true;
  }

  // Whether the supervisor ends.
  bool escalate(deskRelaySeverity sev) {
    if (direct()) {
      retire();
      return true;
    }
    deskRelayAction a = w_.step(now(), sev);
    if (a == deskRelayAction::reregister) {
      if (reregister(sev == deskRelaySeverity::suspect ? "video data gap" : "pong stale")) return false;
      a = w_.step(now(), deskRelaySeverity::dead);
    }
    if (a == deskRelayAction::redial) {
      if (redial()) return false;
      if (!fallBackToTCP("relay could not be redialed")) closeSession();
      return true;
    }
    if (a == deskRelayAction::tcp) {
      if (!fallBackToTCP("relay still dead after redial")) closeSession();
      return true;
    }
    return false;
  }

  bool onTick() {
    if (direct()) {
      retire();
      return true;
    }
    const Time t = now();
    const deskRelaySeverity sev = gap_.observe(t, pc_->bytesRecv.load(), deskRelaySeverityOf(pc_->pongAge(t)));
    if (sev == deskRelaySeverity::healthy) {
      w_.stage = 0;
      w_.since = Time();
      return false;
    }
    return escalate(sev);
  }

  // The receive loop ended: look again every 500 ms while it stays so.
  bool whileEnded() {
    for (;;) {
      if (direct()) {
        retire();
        return true;
      }
      qvtime::Timer t = s_.env.clock->NewTimer(kEndedRecheck);
      const int got = Select(Recv(s_.done), Recv(s_.videoRetire), Recv(t.C));
      t.ctl->Stop();
      if (got == 0) {
        stopReceiver();
        return true;
      }
      if (got == 1 || direct()) {
        retire();
        return true;
      }
      if (escalate(deskRelaySeverity::dead)) return true;
      if (TrySelect(Recv(ended_)) != 0) return false;  // a redial started a new loop
    }
  }

  const std::shared_ptr<deskViewerSession> sp_;
  deskViewerSession& s_;
  std::shared_ptr<deskRelayPacketConn> pc_;
  const std::shared_ptr<DeskStreamSink> sink_;
  DoneChan ended_;
  deskRelayWatchState w_;
  deskRelayDataGap gap_;
};

}  // namespace

void viewerRelaySupervisor(const std::shared_ptr<deskViewerSession>& s, std::shared_ptr<deskRelayPacketConn> pc,
                           std::shared_ptr<DeskStreamSink> sink) {
  RelaySupervisor(s, std::move(pc), std::move(sink)).run();
}

}  // namespace halvern::bridge
