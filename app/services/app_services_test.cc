/*
 * Checks that AppServices gives one lazily filled instance per engine token and asks the engine
 * for its name once. The fixture swaps in a fake channel host, an in-memory preference store,
 * file-based credentials in a temporary directory and a fake clock. Drive alternates the host's
 * queue with the UI queue until a result is there.
 */
#include "app/services/app_services.h"

#include "app/bridge/halvern/halvern.h"
#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/services/svc_test_util.h"
#include "app/util/fake_ui_clock.h"
#include "gtest/gtest.h"
#include "host/testing/temp_dir.h"

namespace velmora::services {
namespace {

using bridge::testing::FakeChannelHost;
using bridge::testing::FakeReply;

class AppServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge::Halvern::Attach(fake_.host(), "http://127.0.0.1:1");
    fake_.Open(7);
    prefs_ = std::make_shared<util::MemoryPrefStore>();
    const std::filesystem::path dir = tmp_.path();
    // Has to come before the first of(), since an instance takes its configuration when it is
    // constructed.
    AppServices::Configure({.baseUrl = "http://127.0.0.1:1",
                            .prefs = prefs_,
                            .credentials =
                                [dir] {
                                  // dir is captured by value because the factory is kept in the
                                  // static configuration, beyond the end of SetUp.
                                  return std::make_unique<CredentialStore>(runner::NewFileSecretStore(dir / "s"),
                                                                           dir / "auth");
                                },
                            .clock = [] { return std::make_unique<util::FakeUiClock>(); }});
  }
  void TearDown() override {
    // The instances live in a static map that outlasts the fixture. Without the release, the next
    // test would get this one's services and preferences. Token 8 is used by one test only, and
    // releasing it elsewhere does nothing.
    AppServices::Release(7);
    AppServices::Release(8);
    bridge::Halvern::Attach(nullptr, "");
  }
  // Runs the fake host's queue and the event loop until p is done.
  template <typename T>
  halvern::Result<T> Drive(const util::Pending<T>& p) {
    // A host reply may queue UI work and UI work may queue host calls, so both are run in turn.
    // The limit of 1000 rounds keeps a result that never comes from looping forever here.
    for (int i = 0; i < 1000 && !p.done(); i++) {
      fake_.RunPending();
      util::RunQueued();
    }
    return WaitResult(p);
  }

  hosttest::TempDir tmp_{"app-services"};
  FakeChannelHost fake_;
  std::shared_ptr<util::MemoryPrefStore> prefs_;
};

TEST_F(AppServicesTest, PerEngineAndLazy) {
  AppServices& a = AppServices::of(7);
  EXPECT_EQ(&a, &AppServices::of(7));
  EXPECT_NE(&a, &AppServices::of(8));
  EXPECT_EQ(&a.api(), &a.api());
  ASSERT_TRUE(WaitResult(prefs_->Set("velmora.device_info", std::string("x"))).ok());
  ASSERT_TRUE(WaitResult(a.devices().clear()).ok());
  EXPECT_FALSE(prefs_->Contains("velmora.device_info"));
  // The stored token reaches the client.
  ASSERT_TRUE(Drive(a.bootstrap()).ok());
  // Nothing was stored, so bootstrap succeeds and leaves the client without a token.
  EXPECT_FALSE(a.api().token().has_value());
  // No OAuth configuration: the browser sign-in says so.
  halvern::Result<std::string> r = Drive(a.googleOAuth().idToken());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "GoogleOAuthException(failed): Google sign-in is not configured");
}

TEST_F(AppServicesTest, PrimeDeviceNameAsksOnce) {
  fake_.Script("deviceName", {FakeReply::Text("Kitchen Mac.local")});
  AppServices& a = AppServices::of(7);
  util::Pending<std::string> first = a.primeDeviceName();
  // Asked before the first call has been answered, so it has to join the request in flight.
  util::Pending<std::string> second = a.primeDeviceName();
  // The name is made fit for a host name: lower case, with the space and the dot turned into
  // hyphens.
  EXPECT_EQ(Drive(first).value_or(""), "kitchen-mac-local");
  EXPECT_EQ(Drive(second).value_or(""), "kitchen-mac-local");
  // This call comes after the answer and still must not ask again.
  EXPECT_EQ(Drive(a.primeDeviceName()).value_or(""), "kitchen-mac-local");
  EXPECT_EQ(fake_.CallsOf("deviceName").size(), 1u);
}

}  // namespace
}  // namespace velmora::services
