#include "halvern/bridge/deskstream_host_probe.h"

#include <chrono>
#include <memory>
#include <string>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_video_host.h"

namespace halvern::bridge {

namespace {

constexpr Duration kProbeEvery = kSecond;

bool ProbesTCP(deskSession& s) {
  const std::shared_ptr<deskVideoSession> v = s.videoPath();
  return s.delay_probe.load() && v && v->transportKind() == "tcp";
}

}  // namespace

void sendDeskProbe(const deskVideoEnv& env, deskSession& s, Time now) {
  if (!ProbesTCP(s)) return;
  std::shared_ptr<deskStreamHost> h;
  Bridge* b = deskBridgeOf(s, &h);
  auto failed = [&] {
    if (b && h) deskRelayProbeFailed(*b, *h, s);
  };
  if (s.probe.expired(now)) {
    env.logf("deskstream: session %d: delay probe timed out after %v", s.id, kDeskProbeTimeout);
    failed();
  }
  const int64_t id = s.probe.begin(now);
  if (id == 0) return;
  const std::string ping = wire::Marshal(deskCtlPing{.t = "ctl.ping", .id = id}).value_or("{}");
  if (Error err = s.ctl->WriteTimed(ping, kDeskProbeTimeout)) {
    env.logf("deskstream: session %d: delay probe write: %v", s.id, err);
    s.probe.abandon(id);
    failed();
  }
}

void serveDeskProbe(const deskVideoEnv& env, deskSession& s, std::string_view line) {
  deskCtlPing pong;
  if (Error err = wire::Unmarshal(line, &pong)) {
    env.logf("deskstream: session %d: malformed probe reply: %v", s.id, err);
    return;
  }
  const Time now = env.now();
  Duration queue{0};
  if (!s.probe.complete(pong.id, now, &queue)) return;
  std::shared_ptr<deskStreamHost> h;
  (void)deskBridgeOf(s, &h);
  if (h) deskRelayProbeAnswered(*h);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(queue).count();
  s.queueMs = ms;
  s.haveQueueMs = true;
  MutexLock l(s.delayHistoryMu);
  s.delayHistory.add(ms, now);
}

void handleDeskPong(deskSession& s, std::string_view line) {
  std::shared_ptr<deskStreamHost> h;
  serveDeskProbe(deskEnvOf(deskBridgeOf(s, &h)), s, line);
}

void startDeskProbe(Bridge& b, const std::shared_ptr<deskStreamHost>&, const std::shared_ptr<deskSession>& s) {
  Error err = DeskServices::Of(b).DeskTasks().TryGo("desk-probe", [&b, s] {
    const deskVideoEnv env = DeskServices::Of(b).Env();
    qvtime::Ticker tick = env.clock->NewTicker(kProbeEvery);
    for (;;) {
      Time at;
      bool ok = false;
      if (Select(Recv(s->quit), Recv(tick.C, &at, &ok)) == 0) break;
      sendDeskProbe(env, *s, env.now());
    }
    if (tick.ctl) tick.ctl->Stop();
  });
  if (err) b.backendLogf("deskstream: session %d: desk-probe task: %v", s->id, err);
}

}  // namespace halvern::bridge
