#include "helper/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/mutex.h"
#include "host/testing/temp_dir.h"
#include "qvtime/fake_clock.h"

namespace velmora::helper {
namespace {

using nlohmann::json;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceOptions o;
    o.clock = clock_;
    o.status_file_path = (dir_ / "velmora-status.json").string();
    o.log = [this](const std::string& line) {
      halvern::MutexLock l(mu_);
      logs_.push_back(line);
    };
    service_ = std::make_unique<HelperService>(std::move(o));
  }
  void TearDown() override { service_.reset(); }

  Reply Call(Op op, json args = json::object()) {
    return service_->Handle(Request{42, op, std::move(args)}, Peer{4321, 1000, 1000}).reply;
  }
  std::string Status() { return hosttest::ReadFile(dir_ / "velmora-status.json"); }
  int Logged(const std::string& line) {
    halvern::MutexLock l(mu_);
    return static_cast<int>(std::count(logs_.begin(), logs_.end(), line));
  }

  hosttest::TempDir dir_{"velmora-helper-service"};
  std::shared_ptr<halvern::qvtime::FakeClock> clock_ = halvern::qvtime::FakeClock::New();
  halvern::Mutex mu_;
  std::vector<std::string> logs_;
  std::unique_ptr<HelperService> service_;
};

TEST_F(ServiceTest, FixedReplies) {
  const std::string pong = "pong pid=" + std::to_string(getpid()) + " uid=" + std::to_string(geteuid());
  struct Case {
    Op op;
    json args;
    std::optional<std::string> text;
    std::optional<HelperError> error;
  };
  const HelperError start_error{"HelperService", -1,
                                "startBridge is no longer implemented in the helper; the App must use openTun() and "
                                "run halvern itself. Upgrade the velmora app."};
  const Case cases[] = {
      {Op::kPing, json::object(), pong, std::nullopt},
      {Op::kVersion, json::object(), "2", std::nullopt},
      {Op::kStartBridge, {{"controlURL", ""}, {"authKey", ""}, {"hostname", ""}, {"stateDir", ""}}, std::nullopt,
       start_error},
      {Op::kStartBridge, {{"controlURL", "http://c"}, {"authKey", "k"}, {"hostname", "h"}, {"stateDir", "/s"}},
       std::nullopt, start_error},
      {Op::kGetStatus, json::object(), R"({"state":"Stopped","version":"velmora-helper/uninitialized"})",
       std::nullopt},
      {Op::kOpenIngressForward, {{"qvnetPort", 0}, {"localPort", 0}}, R"({"ok":false,"error":"bridge not started"})",
       std::nullopt},
      {Op::kCloseIngressForward, {{"token", "anything"}}, R"({"ok":false,"error":"bridge not started"})",
       std::nullopt},
      {Op::kCachedIPsJSON, json::object(), R"({"ipv4":"","ipv6":""})", std::nullopt},
      {Op::kOpenTun, {{"mtu", 1280}}, std::nullopt,
       HelperError{"HelperService", -3, "openTun: no netlink in this helper"}},
      {Op::kAddExitNodeRoutes, {{"interfaceName", "velmora0"}}, std::nullopt,
       HelperError{"HelperService", -3, "addExitNodeRoutes: no netlink in this helper"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(DeclOf(c.op).name);
    Reply r = Call(c.op, c.args);
    EXPECT_EQ(r.id, 42u);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_EQ(Logged("ping -> " + pong), 1);
  EXPECT_EQ(Status(), "") << "nothing but stopBridge writes the status";
}

TEST_F(ServiceTest, StopBridgeTwiceRepliesAndWritesTwice) {
  for (int i = 0; i < 2; i++) {
    Reply r = Call(Op::kStopBridge);
    EXPECT_FALSE(r.error);
    EXPECT_FALSE(r.text);
  }
  EXPECT_EQ(Status(), R"({"state":"Stopped"})");
  EXPECT_EQ(Logged("HelperService torn down"), 2);
  EXPECT_EQ(Logged("stopBridge: reply timed out after 8s; replying anyway"), 0);
  EXPECT_EQ(clock_->PendingTimers(), 0u) << "a teardown that answered stops its timer";
}

TEST_F(ServiceTest, StopBridgeBehindABusyStrandRepliesAtItsLimit) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::thread busy([&] { service_->RunOnStrand([&] { holding.set_value(); released.wait(); }); });
  holding.get_future().wait();

  auto reply = std::async(std::launch::async, [&] { return Call(Op::kStopBridge); });
  while (clock_->PendingTimers() == 0) std::this_thread::yield();
  clock_->Advance(std::chrono::milliseconds(7999));
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock_->Advance(std::chrono::milliseconds(1));
  Reply r = reply.get();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(Logged("stopBridge: reply timed out after 8s; replying anyway"), 1);
  EXPECT_EQ(Status(), "") << "the teardown waits for the strand";

  release.set_value();
  busy.join();
  service_->RunOnStrand([] {});
  EXPECT_EQ(Status(), R"({"state":"Stopped"})");
  EXPECT_EQ(Logged("HelperService torn down"), 1);
}

// What a termination signal does: the restore runs on the strand, so it
// waits for the operation running there, which replies first.
TEST_F(ServiceTest, TheShutdownRestoreWaitsForTheRunningOperation) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::atomic<bool> replied{false}, restored_after_reply{false};
  std::thread op([&] {
    service_->RunOnStrand([&] {
      holding.set_value();
      released.wait();
      replied = true;
    });
  });
  holding.get_future().wait();
  std::thread shutdown([&] { service_->RunOnStrand([&] { restored_after_reply = replied.load(); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(replied);
  release.set_value();
  op.join();
  shutdown.join();
  EXPECT_TRUE(restored_after_reply);
}

TEST(BoundToPeer, TheSocketsCredentialsReplaceTheCallersClaims) {
  const Peer peer{4321, 1000, 1001};
  Request chown = BoundToPeer(Request{1, Op::kChownStateDir, {{"stateDir", "/s"}, {"uid", 0}}}, peer);
  EXPECT_EQ(chown.Int("uid"), 1000);
  EXPECT_EQ(chown.Text("stateDir"), "/s");
  Request update = BoundToPeer(Request{1, Op::kPerformUpdate,
                                       {{"stagingAppPath", "/a"},
                                        {"targetAppPath", "/b"},
                                        {"appPid", 1},
                                        {"loginUid", 0},
                                        {"loginGid", 0},
                                        {"expectedVersion", "v"}}},
                               peer);
  EXPECT_EQ(update.Int("appPid"), 4321);
  EXPECT_EQ(update.Int("loginUid"), 1000);
  EXPECT_EQ(update.Int("loginGid"), 1001);
  EXPECT_FALSE(CheckArgs(Op::kPerformUpdate, update.args));
}

}  // namespace
}  // namespace velmora::helper
