// The CPU a desktop picture costs on its way from capture to the viewer's
// texture, per frame shown. Ours: the bridge test bed's synthetic capturer
// paints and encodes 1920x1080 at 60 frames a second on the desk host
// bridge, the frames cross the in-process mesh to a viewer bridge, and the
// app host's own stream sink (DeskStreamSink, host/halvern/desk/render)
// decodes them into a window's texture. The reference, in the same run:
// the same pictures painted and encoded with the same encoder, then decoded
// by the sink's SessionRenderer, all on one thread, with no bridge between.
//
// Each round warms up for 3 s and then counts the process's CPU time and
// the pictures shown over 10 s; three rounds each, medians.
// ratio=<ours / reference> CPU per shown frame; goal at most 1.3.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/desktest/barcode.h"
#include "halvern/bridge/desktest/h264_encoder.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "host/halvern/desk/render/session_renderer.h"
#include "host/halvern/desk/render/stream_sink.h"
#include "host/texture/texture_registry.h"
#include "qvtime/clock.h"
#include "types/logger/logger.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kWidth = 1920, kHeight = 1080, kFps = 60, kRounds = 3;
constexpr auto kWarmUp = seconds(3), kMeasured = seconds(10);
constexpr int64_t kBitrate = 2'000'000;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A window's texture registry whose GUI thread is a thread of its own.
class RegistryThread {
 public:
  RegistryThread() {
    std::promise<std::shared_ptr<velmora::texture::ManualTextureRegistry>> made;
    auto ready = made.get_future();
    thread_ = std::thread([this, &made] {
      auto registry = velmora::texture::ManualTextureRegistry::New();
      made.set_value(registry);
      while (!stop_) {
        registry->runPending();
        std::this_thread::sleep_for(milliseconds(1));
      }
      registry->runPending();
    });
    registry_ = ready.get();
  }
  ~RegistryThread() {
    stop_ = true;
    thread_.join();
  }
  const std::shared_ptr<velmora::texture::ManualTextureRegistry>& registry() const { return registry_; }

 private:
  std::atomic<bool> stop_{false};
  std::shared_ptr<velmora::texture::ManualTextureRegistry> registry_;
  std::thread thread_;
};

// The app host's sink as the viewer bridge sees it, counting the pictures
// it shows.
class CountingSink final : public halvern::bridge::DeskStreamSink {
 public:
  explicit CountingSink(std::shared_ptr<velmora::desk::DeskStreamSink> sink) : sink_(std::move(sink)) {}
  halvern::Result<std::string> Capabilities() override { return sink_->Capabilities(); }
  halvern::Result<std::string> Start(const std::string& welcome) override { return sink_->Start(welcome); }
  halvern::Error Stop() override {
    sink_->Stop();
    return {};
  }
  halvern::Result<bool> SubmitFrame(int32_t session, std::span<const uint8_t> frame, const std::string&) override {
    halvern::Result<bool> shown = sink_->SubmitFrame(session, frame);
    if (shown.ok() && *shown) shown_++;
    return shown;
  }
  int64_t shown() const { return shown_.load(); }

 private:
  const std::shared_ptr<velmora::desk::DeskStreamSink> sink_;
  std::atomic<int64_t> shown_{0};
};

struct Cost {
  double cpu_seconds = 0;
  int64_t shown = 0;
  double per_frame_ms() const { return shown > 0 ? 1000 * cpu_seconds / static_cast<double>(shown) : 0; }
};

halvern::Result<Cost> OursRound(int round) {
  RegistryThread window;
  auto clock = std::make_shared<halvern::qvtime::StdClock>();
  auto sink = std::make_shared<velmora::desk::DeskStreamSink>(clock, halvern::logger::Logf());
  sink->AttachEngine(0, window.registry());
  auto counting = std::make_shared<CountingSink>(sink);

  halvern::desktest::TwoBridgesOptions o;
  o.seed = static_cast<uint64_t>(round);
  o.screen = {.width = kWidth, .height = kHeight, .encoder_threads = 1};
  o.system_clocks = true;
  halvern::desktest::TwoBridges t(o);
  std::shared_ptr<halvern::bridge::Bridge> host = t.b.b, viewer = t.a.b;
  viewer->SetDeskStreamSink(counting);
  if (host->EnableDeskStream(true).find(R"("running":true)") == std::string::npos) {
    return halvern::Error::New("desk host did not start");
  }
  t.capturer->SetFrameCallback([b = std::weak_ptr<halvern::bridge::Bridge>(host)](std::span<const uint8_t> f,
                                                                                  const std::string& m) {
    if (std::shared_ptr<halvern::bridge::Bridge> br = b.lock()) br->OnDeskFrame(f, m);
  });
  const std::string doc = viewer->DeskStreamConnect(t.mesh.b()->addr().String(), "", false);
  if (doc.find(R"("ok":true)") == std::string::npos) return halvern::Error::New("connect: " + doc);
  std::this_thread::sleep_for(kWarmUp);
  const double cpu0 = ProcessCpuSeconds();
  const int64_t shown0 = counting->shown();
  std::this_thread::sleep_for(kMeasured);
  Cost c{ProcessCpuSeconds() - cpu0, counting->shown() - shown0};
  viewer->CloseAllDeskStreams();
  sink->Stop();
  return c;
}

halvern::Result<Cost> ReferenceRound() {
  RegistryThread window;
  auto clock = std::make_shared<halvern::qvtime::StdClock>();
  auto renderer = velmora::desk::SessionRenderer::New(window.registry(), 0, 1, clock, halvern::logger::Logf());
  if (!renderer->Start(kWidth, kHeight, "h264")) return halvern::Error::New("the renderer's texture was not registered");
  auto enc = halvern::desktest::H264Encoder::Open(kWidth, kHeight, kFps, kBitrate, 1);
  if (!enc.ok()) return enc.error();
  std::vector<uint8_t> picture(static_cast<size_t>(kWidth) * kHeight * 4);
  const auto period = std::chrono::nanoseconds(1'000'000'000 / kFps);
  const auto start = std::chrono::steady_clock::now();
  const auto from = start + kWarmUp, to = from + kMeasured;
  double cpu0 = 0;
  bool measuring = false;
  Cost c;
  for (uint32_t n = 1;; ++n) {
    const auto due = start + period * (n - 1);
    if (due >= to) break;
    std::this_thread::sleep_until(due);
    if (!measuring && due >= from) {
      measuring = true;
      cpu0 = ProcessCpuSeconds();
    }
    halvern::desktest::PaintSyntheticScreen(n, kWidth, kHeight, picture.data(), kWidth * 4);
    halvern::Result<halvern::desktest::EncodedFrame> f = (*enc)->Encode(picture.data(), kWidth * 4, n == 1);
    if (!f.ok()) return f.error();
    bool produced = false;
    if (halvern::Error err = renderer->Submit(f->data, &produced)) return err;
    if (measuring && produced) c.shown++;
  }
  c.cpu_seconds = ProcessCpuSeconds() - cpu0;
  renderer->Teardown();
  return c;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Fail(const halvern::Error& e) {
  std::printf("error: %s\nratio=nan\n", e.Message().c_str());
  return 1;
}

}  // namespace

int main() {
  std::vector<double> ours, reference;
  for (int round = 1; round <= kRounds; ++round) {
    halvern::Result<Cost> o = OursRound(round);
    if (!o.ok()) return Fail(o.error());
    std::printf("ours round %d: %lld frames shown, %.2f s CPU, %.2f ms CPU per frame\n", round,
                static_cast<long long>(o->shown), o->cpu_seconds, o->per_frame_ms());
    halvern::Result<Cost> r = ReferenceRound();
    if (!r.ok()) return Fail(r.error());
    std::printf("reference round %d: %lld frames shown, %.2f s CPU, %.2f ms CPU per frame\n", round,
                static_cast<long long>(r->shown), r->cpu_seconds, r->per_frame_ms());
    std::fflush(stdout);
    if (o->shown == 0 || r->shown == 0) return Fail(halvern::Error::New("no frame was shown"));
    ours.push_back(o->per_frame_ms());
    reference.push_back(r->per_frame_ms());
  }
  const double o = Median(ours), r = Median(reference);
  std::printf("ours: %.2f ms CPU per frame shown; reference: %.2f ms\n", o, r);
  std::printf("ratio=%.3f\n", o / r);
  return 0;
}
