// Shutdown of an ephemeral node whose coordination server never answers
// the logout, and the certificate loop's shutdown hook.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "ipn/ipnlocal/cert_hooks.h"
#include "ipn/ipnlocal/lifecycle_test_util.h"
#include "qvtime/duration.h"

namespace halvern::ipnlocal::testing {
namespace {

// A coordination client whose logout waits until its context ends.
class SilentLogoutClient final : public controlclient::Client {
 public:
  bool AuthCantContinue() override { return false; }
  int64_t ClientID() override { return 2; }
  void Login(controlclient::LoginFlags) override {}
  Error Logout(const Context& ctx) override {
    ctx.Done().Recv();
    return ctx.Err();
  }
  void SetDiscoPublicKey(const key::DiscoPublic&) override {}
  void SetHostinfo(const corvcfg::Hostinfo&) override {}
  void SetIPForwardingBroken(bool) override {}
  void SetNetInfo(const corvcfg::NetInfo&) override {}
  void SetPaused(bool) override {}
  void SetQKAHead(const std::string&) override {}
  void Shutdown() override {}
  void UpdateEndpoints(const std::vector<corvcfg::Endpoint>&) override {}
};

TEST(ShutdownTest, EphemeralLogoutGivesUpAfterFiveSeconds) {
  TestSystem s;
  auto r = s.NewBackend(controlclient::LoginEphemeral);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto b = *r;
  BackendAccess::setPrefs(*b, true, false, /*withNodeKey=*/true);
  BackendAccess::setControlClient(*b, std::make_shared<SilentLogoutClient>());
  std::atomic<int> certHookCalls{0};
  HookShutdownCertRefreshLoop.Set([&](LocalBackend&) { certHookCalls++; }, "shutdown-test");

  const auto start = std::chrono::steady_clock::now();
  b->Shutdown();
  const auto took = std::chrono::steady_clock::now() - start;

  const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::printf("shutdown took %lld ms\n", static_cast<long long>(took_ms));
  EXPECT_GE(took, std::chrono::seconds(5));
  // Guards against a hang only: about 6 s under ThreadSanitizer on a quiet
  // machine, and CI runs eight sanitizer tests at once.
  EXPECT_LT(took, std::chrono::seconds(60)) << "hang guard";
  EXPECT_EQ(certHookCalls.load(), 1);
  b->Shutdown();  // runs once
  EXPECT_EQ(certHookCalls.load(), 1);
  HookShutdownCertRefreshLoop.RemoveSetBy("shutdown-test");
  // The line gives the wait as the backend measured it: past the timeout, and
  // later than 5.999s on a busy machine.
  constexpr std::string_view kGaveUp = "failed to log out ephemeral node on shutdown after ";
  const int at = s.log->IndexOf(kGaveUp);
  if (at < 0) {
    for (const std::string& e : s.log->Events()) std::printf("  %s\n", e.c_str());
  }
  ASSERT_GE(at, 0) << "no give-up line; the backend's log is above";
  EXPECT_EQ(s.log->Count(kGaveUp), 1);
  const std::string line = s.log->Events()[at];
  const std::string after = line.substr(line.find(kGaveUp) + kGaveUp.size());
  Result<Duration> waited = qvtime::ParseDuration(after.substr(0, after.find(':')));
  ASSERT_TRUE(waited.ok()) << line;
  EXPECT_GE(*waited, 5 * kSecond) << line;
}

}  // namespace
}  // namespace halvern::ipnlocal::testing
