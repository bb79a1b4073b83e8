// The host's rate control over a real shaped link: the test bed's nodes
// open their sockets in the two namespaces of a veth pair whose host end is
// shaped by `tc tbf`; A views B's synthetic screen. Over UDP the
// estimator's pushed target must settle near the link's rate while the
// pictures keep coming, and follow the link down when its rate is lowered;
// over TCP video the quality tick's bitrate must come under the link's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/desktest/shaped_link.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "halvern/bridge/deskstream_host.h"

namespace halvern::bridge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class DeskRateInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!link_.skip.empty()) GTEST_SKIP() << link_.skip;
    // Real clocks: the pacing and the feedback's times must match the link's.
    t_.emplace(desktest::TwoBridgesOptions{.netns = link_.Namespaces(), .system_clocks = true});
    // Content that fills whatever rate the encoder is given.
    t_->capturer->SetBusy(true);
    ASSERT_NE(host()->EnableDeskStream(true).find(R"("running":true)"), std::string::npos);
    t_->capturer->SetFrameCallback([b = std::weak_ptr<Bridge>(host())](std::span<const uint8_t> f, const std::string& m) {
      if (std::shared_ptr<Bridge> br = b.lock()) br->OnDeskFrame(f, m);
    });
  }
  void TearDown() override {
    // What the host decided, for a failure's reader.
    if (t_ && HasFailure()) {
      std::istringstream log(t_->b.BackendLog());
      for (std::string line; std::getline(log, line);) {
        if (line.find("deskstream: rate") != std::string::npos || line.find("resolution") != std::string::npos ||
            line.find("external congestion") != std::string::npos)
          std::printf("host| %s\n", line.c_str());
      }
    }
    if (t_) t_->a.b->CloseAllDeskStreams();
  }
  std::shared_ptr<Bridge> host() { return t_->b.b; }
  std::shared_ptr<Bridge> viewer() { return t_->a.b; }

  int64_t Pushed() {
    std::shared_ptr<deskStreamHost> h = host()->DeskHostForTest();
    std::shared_ptr<deskBandwidthEstimator> est = h ? deskEstimatorOf(*h) : nullptr;
    return est ? est->pushed() : 0;
  }
  size_t Pictures() {
    size_t n = 0;
    for (const desktest::SinkFrame& f : t_->sink->Frames()) n += f.index ? 1 : 0;
    return n;
  }
  // Waits up to `limit` for the rate `read` gives to satisfy `ok` for 3 s on
  // end while pictures arrive; prints what it saw.
  bool Settles(const char* what, seconds limit, const std::function<int64_t()>& read,
               const std::function<bool(int64_t)>& ok) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> since;
    size_t pictures_at = Pictures();
    while (std::chrono::steady_clock::now() - start < limit) {
      std::this_thread::sleep_for(milliseconds(250));
      const int64_t p = read();
      if (!ok(p)) {
        since.reset();
        continue;
      }
      if (!since) {
        since = std::chrono::steady_clock::now();
        pictures_at = Pictures();
      }
      if (std::chrono::steady_clock::now() - *since >= seconds(3) && Pictures() > pictures_at) {
        std::printf("%s: %lld bit/s after %lld ms, %zu pictures\n", what, static_cast<long long>(p),
                    static_cast<long long>(
                        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count()),
                    Pictures());
        return true;
      }
    }
    std::printf("%s: %lld bit/s at the limit, %zu pictures\n", what, static_cast<long long>(read()),
                Pictures());
    return false;
  }

  desktest::ShapedLink link_{"2mbit"};
  std::optional<desktest::TwoBridges> t_;
};

// The veth pair is a direct path, and its statuses say so: the sender
// then paces at 6 times the target and resends as fast, so what it sends
// beyond the encoder's rate (resends, key frames) must still keep within
// the bucket's 20 kB, and a damaged key frame must not freeze the picture.
TEST_F(DeskRateInterop, UDPVideoFollowsATokenBucketLink) {
  t_->SetPaths(true);
  const std::string init = viewer()->DeskStreamConnect(t_->mesh.b()->addr().String(), "", false);
  ASSERT_NE(init.find(R"("ok":true)"), std::string::npos) << init;
  // Settling takes about 20 s on a quiet machine; the bound is three times that.
  EXPECT_TRUE(Settles("2 Mbit/s", seconds(60), [this] { return Pushed(); },
                      [](int64_t p) { return p >= 1'400'000 && p <= 2'200'000; }));
  ASSERT_FALSE(link_.Shape("change", "1mbit"));
  EXPECT_TRUE(Settles("1 Mbit/s", seconds(60), [this] { return Pushed(); },
                      [](int64_t p) { return p > 0 && p < 1'200'000; }));
}

// A path that stays relayed takes TCP video, which the quality tick steers
// by the delay the viewer reports.
TEST_F(DeskRateInterop, TCPVideoFollowsATokenBucketLink) {
  ASSERT_FALSE(link_.Shape("change", "1mbit"));
  t_->SetPaths(false);
  const std::string init = viewer()->DeskStreamConnect(t_->mesh.b()->addr().String(), "", false);
  ASSERT_NE(init.find(R"("ok":true)"), std::string::npos) << init;
  ASSERT_TRUE(bridgetest::WaitUntil(
      [&] { return viewer()->DeskStreamStats(1).find(R"("transport":"tcp")") != std::string::npos; }))
      << viewer()->DeskStreamStats(1);
  auto quality_bitrate = [this] {
    std::shared_ptr<deskStreamHost> h = host()->DeskHostForTest();
    if (!h) return int64_t{0};
    MutexLock l(h->mu);
    return h->qos.bitrateStore * 1000;
  };
  EXPECT_TRUE(Settles("tcp at 1 Mbit/s", seconds(60), quality_bitrate,
                      [](int64_t b) { return b > 0 && b < 1'000'000; }));
}

}  // namespace
}  // namespace halvern::bridge
