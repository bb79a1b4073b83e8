#include "halvern/bridge/deskstream_probe.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_video_host.h"

namespace halvern::bridge {
namespace {

constexpr size_t kRTTWindow = 60;
constexpr Duration kProbeEvery = kSecond;

bool ProbesTCP(deskSession& s) {
  const std::shared_ptr<deskVideoSession> v = s.videoPath();
  return s.delay_probe.load() && v && v->transportKind() == "tcp";
}

}  // namespace

Duration deskRTTEstimator::observe(Duration rtt) {
  if (rtt > Duration::zero()) {
    if (histMin == Duration::zero() || histMin > rtt) histMin = rtt;
    if (window.size() == kRTTWindow) window.pop_front();
    window.push_back(rtt);
  }
  if (histMin == Duration::zero()) return Duration::zero();
  const Duration w = window.empty() ? Duration::zero() : *std::min_element(window.begin(), window.end());
  if (w <= Duration::zero()) return histMin;
  return Duration((w.count() + histMin.count()) / 2);
}

int64_t deskProbeState::begin(Time now) {
  MutexLock l(mu_);
  if (pendingID_ != 0 && now.Sub(sentAt_) < kDeskProbeTimeout) return 0;
  pendingID_ = ++nextID_;
  sentAt_ = now;
  return pendingID_;
}

bool deskProbeState::complete(int64_t id, Time now, Duration* queue) {
  MutexLock l(mu_);
  if (id == 0 || id != pendingID_) return false;
  const Duration rtt = now.Sub(sentAt_);
  pendingID_ = 0;
  if (rtt < Duration::zero()) return false;
  const Duration base = rtt_.observe(rtt);
  *queue = rtt > base ? rtt - base : Duration::zero();
  return true;
}

void deskProbeState::abandon(int64_t id) {
  MutexLock l(mu_);
  if (id == pendingID_) pendingID_ = 0;
}

bool deskProbeState::expired(Time now) {
  MutexLock l(mu_);
  if (pendingID_ == 0 || now.Sub(sentAt_) < kDeskProbeTimeout) return false;
  pendingID_ = 0;
  return true;
}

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
  Error err = DeskVideoBridge::Tasks(b).TryGo("desk-probe", [&b, s] {
    const deskVideoEnv env = DeskVideoBridge::Env(b);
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
