// Desk video over a token-bucket link: how closely the host's sending rate
// follows the target it announces. A viewer bridge watches a desk host
// bridge on the test bed, their sockets in two network namespaces whose
// veth link is shaped on the host's side by `tc tbf rate 2mbit burst 20kb
// latency 100ms`; the host's synthetic capturer paints its busy pattern
// (noise no encoder can shrink) on a 1920x1080 screen and encodes it with
// libx264. After 10 s of warm-up, for 30 s: the RTP bytes the host sends
// (headers and payloads, resends included, as its estimator counts them)
// and, every 100 ms, the target the host last announced to the viewer
// ("ctl.rate").
//
// Reference, in the same run: the mean announced target of that window.
// ratio=<sent RTP bit/s / mean announced target> (goal 0.85-1.10).
// Needs root, ip and tc (exits 77 without).

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/desktest/shaped_link.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "halvern/bridge/deskstream_gcc.h"
#include "halvern/bridge/deskstream_host.h"

namespace {

using namespace halvern;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kWidth = 1920, kHeight = 1080, kEncoderThreads = 2;
constexpr seconds kWarmUp{10}, kMeasured{30};
constexpr milliseconds kSample{100};

// The last announced target in the viewer's statistics (0 before one).
int64_t Announced(bridge::Bridge& viewer) {
  const std::string stats = viewer.DeskStreamStats(1);
  const std::string key = R"("targetBitrate":)";
  const size_t at = stats.find(key);
  return at == std::string::npos ? 0 : std::stoll(stats.substr(at + key.size()));
}

// Bytes the host's estimator counted; it is replaced when capture restarts,
// so the count is followed across replacements.
class SentCounter {
 public:
  explicit SentCounter(bridge::Bridge& host) : host_(host) {}
  uint64_t Total() {
    std::shared_ptr<bridge::deskStreamHost> h = host_.DeskHostForTest();
    std::shared_ptr<bridge::deskBandwidthEstimator> est = h ? bridge::deskEstimatorOf(*h) : nullptr;
    if (!est) return total_;
    const uint64_t now = est->sent();
    if (est != est_) {
      est_ = est;
      last_ = 0;
    }
    total_ += now - last_;
    last_ = now;
    return total_;
  }

 private:
  bridge::Bridge& host_;
  std::shared_ptr<bridge::deskBandwidthEstimator> est_;
  uint64_t last_ = 0, total_ = 0;
};

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  desktest::ShapedLink link("2mbit");
  if (!link.skip.empty()) {
    std::printf("skipped: %s\n", link.skip.c_str());
    return 77;
  }
  desktest::TwoBridgesOptions o;
  o.netns = link.Namespaces();
  o.screen = {.width = kWidth, .height = kHeight, .encoder_threads = kEncoderThreads};
  o.system_clocks = true;
  desktest::TwoBridges t(o);
  std::shared_ptr<bridge::Bridge> host = t.b.b, viewer = t.a.b;
  t.capturer->SetBusy(true);
  if (host->EnableDeskStream(true).find(R"("running":true)") == std::string::npos) {
    std::printf("desk host did not start\nratio=nan\n");
    return 1;
  }
  t.capturer->SetFrameCallback([b = std::weak_ptr<bridge::Bridge>(host)](std::span<const uint8_t> f,
                                                                           const std::string& m) {
    if (std::shared_ptr<bridge::Bridge> br = b.lock()) br->OnDeskFrame(f, m);
  });
  const std::string init = viewer->DeskStreamConnect(t.mesh.b()->addr().String(), "", false);
  if (init.find(R"("ok":true)") == std::string::npos) {
    std::printf("connect: %s\nratio=nan\n", init.c_str());
    return 1;
  }
  SentCounter sent(*host);
  const auto warm_end = std::chrono::steady_clock::now() + kWarmUp;
  while (std::chrono::steady_clock::now() < warm_end) {
    (void)sent.Total();
    std::this_thread::sleep_for(kSample);
  }

  const uint64_t sent_from = sent.Total();
  const auto from = std::chrono::steady_clock::now();
  double target_sum = 0;
  int samples = 0;
  while (std::chrono::steady_clock::now() - from < kMeasured) {
    std::this_thread::sleep_for(kSample);
    target_sum += static_cast<double>(Announced(*viewer));
    samples++;
    (void)sent.Total();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  const double sent_bps = 8.0 * static_cast<double>(sent.Total() - sent_from) / secs;
  const double target_bps = samples > 0 ? target_sum / samples : 0;
  std::printf("stats at the end: %s\n", viewer->DeskStreamStats(1).c_str());
  viewer->CloseAllDeskStreams();
  std::printf("over %.1f s on a 2 Mbit/s link: sent %.0f bit/s of RTP, announced target %.0f bit/s on average\n", secs,
              sent_bps, target_bps);
  if (target_bps <= 0) {
    std::printf("ratio=nan\n");
    return 1;
  }
  std::printf("ratio=%.3f\n", sent_bps / target_bps);
  return 0;
}
