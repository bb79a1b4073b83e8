// What Shutdown takes down besides the control client and the engine: the
// SSH server and a debug packet capture.
#include <gtest/gtest.h>

#include "ipn/ipnlocal/ipnlocal_test_util.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;

// Writes only its Shutdown to the shared log. The other methods answer with empty results, since
// no connection reaches it in this test.
class shutdownTestSSHServer final : public SSHServer {
 public:
  explicit shutdownTestSSHServer(std::shared_ptr<testing::EventLog> log) : log_(std::move(log)) {}
  Error HandleSSHConn(std::shared_ptr<netio::Conn>) override { return Error(); }
  int NumActiveConns() override { return 0; }
  void OnPolicyChange() override {}
  void Shutdown() override { log_->Add("ssh: Shutdown"); }

 private:
  const std::shared_ptr<testing::EventLog> log_;
};

// Stands in for a running capture: it hands out no callback and only its Close is logged.
class shutdownTestSink final : public packet::CaptureSink {
 public:
  explicit shutdownTestSink(std::shared_ptr<testing::EventLog> log) : log_(std::move(log)) {}
  packet::CaptureCallback CaptureCallback() override { return nullptr; }
  Error Close() override {
    log_->Add("sink: Close");
    return Error();
  }
  int NumOutputs() override { return 0; }
  std::function<void()> RegisterOutput(std::function<Error(std::span<const uint8_t>)>) override {
    return [] {};
  }
  DoneChan WaitCh() override { return DoneChan(); }

 private:
  const std::shared_ptr<testing::EventLog> log_;
};

// Calls Shutdown twice on one backend. The body runs under call_once, so the second call must add
// no event and each count stays at 1.
TEST(ShutdownOwned, SSHServerAndDebugCaptureAreTakenDownOnce) {
  testing::TestSystem ts;
  auto r = ts.NewBackend();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::shared_ptr<LocalBackend> b = *r;
  // This fake writes to the same log as the server and the sink, which lets the order between them
  // be compared.
  BackendAccess::setControlClient(*b, std::make_shared<testing::FakeControlClient>(ts.log));
  BackendAccess::setSSHServer(*b, std::make_shared<shutdownTestSSHServer>(ts.log));
  BackendAccess::setDebugSink(*b, std::make_shared<shutdownTestSink>(ts.log));
  b->Shutdown();
  b->Shutdown();

  // The counts come before the order checks because IndexOf is negative for a missing event, and a
  // missing left side would pass as "earlier".
  EXPECT_EQ(ts.log->Count("ssh: Shutdown"), 1);
  EXPECT_EQ(ts.log->Count("sink: Close"), 1);
  EXPECT_EQ(ts.log->Count("engine: InstallCaptureHook(none)"), 1);
  // The capture hook goes before its sink; the SSH server before the
  // control client and the engine.
  EXPECT_LT(ts.log->IndexOf("engine: InstallCaptureHook(none)"), ts.log->IndexOf("sink: Close"));
  EXPECT_LT(ts.log->IndexOf("ssh: Shutdown"), ts.log->IndexOf("cc: Shutdown"));
  EXPECT_LT(ts.log->IndexOf("cc: Shutdown"), ts.log->IndexOf("engine: Close"));
}

// With no sink stored, the swap in Shutdown gives null and the engine's capture hook is left
// alone. The engine's own Close shows that the shutdown really ran.
TEST(ShutdownOwned, WithoutSSHServerOrCaptureNothingOfThemIsTouched) {
  testing::TestSystem ts;
  auto r = ts.NewBackend();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  (*r)->Shutdown();
  EXPECT_EQ(ts.log->Count("InstallCaptureHook"), 0);
  EXPECT_EQ(ts.log->Count("engine: Close"), 1);
}

}  // namespace
}  // namespace halvern::ipnlocal
