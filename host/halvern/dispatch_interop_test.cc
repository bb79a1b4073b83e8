// The dispatcher over the real bridge: one engine in this process, started
// and stopped through the channel as the UI does, joins devnet-control and
// sees a second node (velmora-host).
//
//   ns srv: bridge 10.67.0.1/24, devnet-control, devnet-zuzu
//   ns A:   veth 10.67.0.2/24, this test's engine (userspace)
//   ns B:   veth 10.67.0.3/24, velmora-host "peer-b" (userspace)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/basetest/temp_dir.h"
#include "devnettest/devnet.h"
#include "host/halvern/channel_ui_test_util.h"
#include "platform/nstest/nstest.h"
#include "build_paths.h"

namespace velmora::core {
namespace {

namespace nstest = halvern::nstest;
namespace devnettest = halvern::devnettest;
using channel::Map;
using channel::MethodResult;
using uitest::Ui;

constexpr auto kWait = Ui::kWait;

class DispatchInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = nstest::Unavailable({"ip"});
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
    const std::string sfx = nstest::UniqueSuffix();
    const halvern::Error err = servers_.Start({.dir = dir_,
                                               .ns_name = "h114srv-" + sfx,
                                               .subnet = "10.67.0",
                                               .control_program = DEVNET_CONTROL_PROGRAM,
                                               .zuzu_program = DEVNET_ZUZU_PROGRAM,
                                               .wait = kWait});
    ASSERT_FALSE(err) << err.Message();
    auto a = servers_.Join("h114a-" + sfx, ("v114a" + sfx).substr(0, 15), ("p114a" + sfx).substr(0, 15), "10.67.0.2");
    ASSERT_TRUE(a.ok()) << a.error().Message();
    ns_a_.emplace(std::move(*a));
    auto b = servers_.Join("h114b-" + sfx, ("v114b" + sfx).substr(0, 15), ("p114b" + sfx).substr(0, 15), "10.67.0.3");
    ASSERT_TRUE(b.ok()) << b.error().Message();
    ns_b_.emplace(std::move(*b));
  }
  void TearDown() override {
    peer_.Stop();
    if (input_ >= 0) close(input_);
  }

  void StartPeer() {
    const std::string pdir = dir_ + "/b";
    std::filesystem::create_directories(pdir);
    const std::string fifo = pdir + "/in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Read-write, so that opening it blocks neither side.
    input_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input_, 0);
    auto key = servers_.NewAuthKey();
    ASSERT_TRUE(key.ok()) << key.error().Message();
    auto p = nstest::Process::Start(
        devnettest::WithLog(*ns_b_, pdir + "/host.log",
                            {VELMORA_HOST_PROGRAM, "--state", pdir, "--control", servers_.https(), "--control-ca",
                             servers_.roots(), "--authkey", *key, "--hostname", "peer-b"}),
        {.stdin_path = fifo, .stdout_path = pdir + "/out.jsonl"});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    peer_ = std::move(*p);
  }

  halvern::basetest::TempDir state_{"dispatch-interop"};
  const std::string dir_ = state_.str();
  devnettest::Servers servers_;
  std::optional<nstest::Namespace> ns_a_, ns_b_;
  nstest::Process peer_;
  int input_ = -1;
};

TEST_F(DispatchInterop, UpStartsRunsSeesThePeerAndDownStops) {
  StartPeer();
  auto key = servers_.NewAuthKey();
  ASSERT_TRUE(key.ok()) << key.error().Message();
  // The coordination server's certificate is the test CA's.
  setenv("SSL_CERT_FILE", servers_.roots().c_str(), 1);
  const halvern::Error err = nstest::InNamespace(ns_a_->name(), [&]() -> halvern::Error {
    Ui ui(dir_ + "/a");
    EXPECT_NE(ui.Text("status").find(R"("state":"Stopped")"), std::string::npos);
    std::optional<MethodResult> up =
        ui.Call("up", Map{{"controlURL", servers_.https()}, {"authKey", *key}, {"hostname", "node-a"}});
    EXPECT_TRUE(up && *up == MethodResult::Success({})) << (up ? up->message : "no reply");
    const std::string after_up = ui.Text("status");
    EXPECT_TRUE(after_up.find(R"("state":"Starting")") != std::string::npos ||
                after_up.find(R"("state":"Running")") != std::string::npos)
        << after_up;
    EXPECT_TRUE(devnettest::WaitUntil(
        [&] { return ui.Text("status").find(R"("state":"Running")") != std::string::npos; }, kWait))
        << ui.Text("status");
    EXPECT_EQ(ui.core->tun_fd(), -1);
    std::optional<MethodResult> again = ui.Call("up", Map{{"controlURL", servers_.https()}});
    EXPECT_TRUE(again && *again == MethodResult::Error("embedded_error", "tunnel already running; call Down first"));
    EXPECT_TRUE(devnettest::WaitUntil([&] { return ui.Text("peers").find("peer-b") != std::string::npos; }, kWait))
        << ui.Text("peers");
    std::optional<MethodResult> down = ui.Call("down");
    EXPECT_TRUE(down && *down == MethodResult::Success({}));
    EXPECT_NE(ui.Text("status").find(R"("state":"Stopped")"), std::string::npos) << ui.Text("status");
    return {};
  });
  EXPECT_FALSE(err) << err.Message();
}

}  // namespace
}  // namespace velmora::core
