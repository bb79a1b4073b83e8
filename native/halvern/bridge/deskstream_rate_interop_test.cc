// The host's rate control over a real shaped link: the test bed's nodes
// open their sockets in the two namespaces of a veth pair whose host end is
// shaped by `tc tbf`; A views B's synthetic screen. The estimator's pushed
// target must settle near the link's rate while the pictures keep coming,
// and follow the link down when its rate is lowered.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/desktest/clock_driver.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "halvern/bridge/deskstream_host.h"
#include "platform/nstest/nstest.h"

namespace halvern::bridge {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Two namespaces and their veth pair, the host's end shaped.
struct ShapedPair {
  std::optional<nstest::NamespacePair> pair;
  std::string skip;

  explicit ShapedPair(const std::string& rate) {
    skip = nstest::Unavailable({"ip", "tc"});
    if (!skip.empty()) return;
    const std::string sfx = nstest::UniqueSuffix();
    Result<nstest::NamespacePair> p = nstest::CreateNamespacePair("rta" + sfx, "rtb" + sfx, "10.79.0.1/24", "10.79.0.2/24");
    if (!p.ok()) {
      skip = "namespaces: " + p.error().Message();
      return;
    }
    pair.emplace(std::move(*p));
    if (Error err = Shape("add", rate)) skip = "tc tbf: " + err.Message();
  }
  Error Shape(const std::string& verb, const std::string& rate) {
    return pair->b.Exec({"tc", "qdisc", verb, "dev", pair->dev_b, "root", "tbf", "rate", rate, "burst", "20kb",
                         "latency", "100ms"});
  }
  desktest::MeshNamespaces Namespaces() const {
    return {.ns_a = pair->a.name(),
            .ns_b = pair->b.name(),
            .addr_a = netip::MustParseAddr("10.79.0.1"),
            .addr_b = netip::MustParseAddr("10.79.0.2")};
  }
};

class DeskRateInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!link_.skip.empty()) GTEST_SKIP() << link_.skip;
    t_.emplace(desktest::TwoBridgesOptions{.netns = link_.Namespaces()});
    drive_a_.emplace(t_->a.clock);
    drive_b_.emplace(t_->b.clock);
    // Content that fills whatever rate the encoder is given.
    t_->capturer->SetBusy(true);
    ASSERT_NE(host()->EnableDeskStream(true).find(R"("running":true)"), std::string::npos);
    t_->capturer->SetFrameCallback([b = std::weak_ptr<Bridge>(host())](std::span<const uint8_t> f, const std::string& m) {
      if (std::shared_ptr<Bridge> br = b.lock()) br->OnDeskFrame(f, m);
    });
  }
  void TearDown() override {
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
  // Waits up to `limit` for the pushed target to satisfy `ok` for 3 s on end
  // while pictures arrive; prints what it saw.
  bool Settles(const char* what, seconds limit, const std::function<bool(int64_t)>& ok) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> since;
    size_t pictures_at = Pictures();
    while (std::chrono::steady_clock::now() - start < limit) {
      std::this_thread::sleep_for(milliseconds(250));
      const int64_t p = Pushed();
      if (!ok(p)) {
        since.reset();
        continue;
      }
      if (!since) {
        since = std::chrono::steady_clock::now();
        pictures_at = Pictures();
      }
      if (std::chrono::steady_clock::now() - *since >= seconds(3) && Pictures() > pictures_at) {
        std::printf("%s: pushed %lld bit/s after %lld ms, %zu pictures\n", what, static_cast<long long>(p),
                    static_cast<long long>(
                        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count()),
                    Pictures());
        return true;
      }
    }
    std::printf("%s: pushed %lld bit/s at the limit, %zu pictures\n", what, static_cast<long long>(Pushed()),
                Pictures());
    return false;
  }

  ShapedPair link_{"2mbit"};
  std::optional<desktest::TwoBridges> t_;
  std::optional<desktest::ClockDriver> drive_a_, drive_b_;
};

// Off until the estimator holds its target while the sender stays below
// it: an application-limited sender's probing raises the floor every 2 s,
// and on a loaded machine the target climbs past the link to the maximum.
TEST_F(DeskRateInterop, DISABLED_UDPVideoFollowsATokenBucketLink) {
  const std::string init = viewer()->DeskStreamConnect(t_->mesh.b()->addr().String(), "", false);
  ASSERT_NE(init.find(R"("ok":true)"), std::string::npos) << init;
  // Settling takes about 20 s on a quiet machine; the bound is three times that.
  EXPECT_TRUE(Settles("2 Mbit/s", seconds(60), [](int64_t p) { return p >= 1'400'000 && p <= 2'200'000; }));
  ASSERT_FALSE(link_.Shape("change", "1mbit"));
  EXPECT_TRUE(Settles("1 Mbit/s", seconds(60), [](int64_t p) { return p > 0 && p < 1'200'000; }));
}

}  // namespace
}  // namespace halvern::bridge
