#include "host/halvern/halvern_plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "host/halvern/fakebridge/fake_bridge.h"
#include "qvtime/fake_clock.h"

namespace velmora::core {
namespace {

using halvern::kMillisecond;

// Records the main window's documents for route management.
class RecordingRoutes final : public RouteManager {
 public:
  void OnStatus(const std::string& doc, EmbeddedQvCore&) override {
    halvern::MutexLock l(mu_);
    docs_.push_back(doc);
  }
  std::vector<std::string> Docs() {
    halvern::MutexLock l(mu_);
    return docs_;
  }

 private:
  halvern::Mutex mu_;
  std::vector<std::string> docs_ HV_GUARDED_BY(mu_);
};

struct PluginFixture : ::testing::Test {
  std::shared_ptr<halvern::qvtime::FakeClock> clock = halvern::qvtime::FakeClock::New();
  std::shared_ptr<channel::ManualMainQueue> main = channel::ManualMainQueue::New(clock);
  std::shared_ptr<FakeBridgeLibrary> library = std::make_shared<FakeBridgeLibrary>();
  std::shared_ptr<EmbeddedQvCore> core = EmbeddedQvCore::New({library, main, clock, "/state/velmora", nullptr});
  std::shared_ptr<channel::Lanes> lanes = std::make_shared<channel::Lanes>(main, clock);
  std::shared_ptr<RecordingRoutes> routes = std::make_shared<RecordingRoutes>();
  channel::ChannelHost host{main};
  std::vector<std::string> logged;
  std::map<int64_t, std::vector<std::string>> events;  // by window token

  std::shared_ptr<HalvernPlugin> Open(int64_t window, int64_t engine_token) {
    channel::Window& w = host.Open(window);
    auto p = HalvernPlugin::Register(
        w.registrar(kRegistrarName),
        {core, main, lanes, routes, halvern::logger::FromLines([this](std::string_view l) {
           logged.emplace_back(l);
         })});
    p->set_engine_token(engine_token);
    return p;
  }
  void Listen(int64_t window) {
    host.Find(window)->Listen(kEventChannel, {}, [this, window](const channel::Value& v) {
      events[window].push_back(*v.As<std::string>());
    });
  }
  // Pumps the GUI thread, moving the clock a throttle interval at a time,
  // until done() holds; a hang guard, not a timing check.
  template <typename F>
  void PumpUntil(F done) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
      main->RunPending();
      clock->Advance(EmbeddedQvCore::kEmitThrottle);
      ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    main->RunPending();
  }
};

TEST_F(PluginFixture, ListeningWindowsGetTheCurrentStatusThenCoalescedOnes) {
  auto p0 = Open(0, 0), p1 = Open(1, 7), p2 = Open(2, 9);
  EXPECT_EQ(library->Creations(), 0);  // registering makes no engine call
  EXPECT_EQ(logged, std::vector<std::string>(
                        3, "velmora: detectBackend -> embedded shared (halvern in-process; helper fd on demand)"));
  for (int64_t w : {0, 1, 2}) Listen(w);
  PumpUntil([&] { return events[0].size() && events[1].size() && events[2].size(); });
  for (int64_t w : {0, 1, 2}) EXPECT_EQ(events[w].back(), R"({"state":"Stopped"})") << w;

  FakeBridge& fake = *library->Made();
  EXPECT_EQ(fake.CallCount("setListener"), 1u);
  // The burst must find the coalescer idle: every window's current status
  // taken and handed over, so no delivery armed before it can pick up s1.
  PumpUntil([&] { return fake.CallCount("status") >= 3 && !core->EmitPending(); });
  for (int i = 0; i < 5; i++) fake.EmitStatus("s" + std::to_string(i));
  PumpUntil([&] { return events[2].back() == "s4"; });
  for (int64_t w : {0, 1, 2}) {
    EXPECT_EQ(events[w].back(), "s4") << w;
    // The first of the burst may go at once; the rest is only its newest.
    for (const char* skipped : {"s1", "s2", "s3"}) {
      EXPECT_EQ(std::count(events[w].begin(), events[w].end(), skipped), 0) << w;
    }
  }
  // Route management sees the main window's documents, in order, off the GUI thread.
  const auto start = std::chrono::steady_clock::now();
  while (routes->Docs().empty() || routes->Docs().back() != "s4") {
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(PluginFixture, AWindowListeningBeforeItAttachedLeavesTheMainWindowsSinks) {
  auto main_plugin = Open(0, 0);
  auto early = Open(5, 0);  // not attached yet: token 0
  Listen(0);
  Listen(5);
  PumpUntil([&] { return events[0].size() && events[5].size(); });
  // Both windows' current status handed over, so none arrives after "after".
  PumpUntil([&] { return library->Made()->CallCount("status") >= 2 && !core->EmitPending(); });
  host.Find(5)->Cancel(kEventChannel, {});
  core->FanOutStatus("after");
  main->RunPending();
  EXPECT_EQ(events[0].back(), "after");
  EXPECT_NE(events[5].back(), "after");
}

TEST_F(PluginFixture, EventsForAGoneWindowAreDropped) {
  auto p = Open(3, 3);
  Listen(3);
  PumpUntil([&] { return !events[3].empty(); });
  p.reset();
  host.Close(3);
  core->FanOutStatus("late");
  main->RunPending();
  EXPECT_NE(events[3].back(), "late");
}

TEST(ExtractJSONString, OnlyANonEmptyStringOfAnObject) {
  struct Case {
    const char* json;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{R"({"exitNodeID":"n1"})", "n1"},
                                         {R"({"exitNodeID":""})", std::nullopt},
                                         {R"(["exitNodeID"])", std::nullopt},
                                         {R"({"exitNodeID":3})", std::nullopt},
                                         {R"({"other":"x"})", std::nullopt},
                                         {"{not json", std::nullopt}}) {
    EXPECT_EQ(ExtractJSONString(c.json, "exitNodeID"), c.want) << c.json;
  }
}

}  // namespace
}  // namespace velmora::core
