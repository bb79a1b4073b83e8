/*
 * Runs the refresh loop against a fake backend and clock, with a certificate getter that records
 * each name and always fails. Update hands a configuration to both the backend and the extension,
 * which starts or stops the loop; the loop's tasks then fill asked_ and logs_ from other threads.
 * Those two lists are guarded by mu_, and tests poll them with a time limit instead of assuming a
 * request has already happened. The configuration check itself is tested separately, without a
 * loop.
 */
#include <thread>

#include "envknob/envknob.h"
#include "feature/acme/cert_test_util.h"
#include "gtest/gtest.h"

namespace halvern::acme {
namespace {

ipn::ServeConfig WebOn(const std::vector<std::string>& hostports) {
  ipn::ServeConfig sc;
  sc.Web.emplace();
  for (const auto& hp : hostports) (*sc.Web)[ipn::HostPort(hp)] = ipn::WebServerConfig();
  return sc;
}

// An empty terminate makes a plain forward, which needs no certificate.
ipn::ServeConfig TCPOn(uint16_t port, const std::string& terminate) {
  ipn::ServeConfig sc;
  sc.TCP.emplace();
  ipn::TCPPortHandler h;
  h.TCPForward = "127.0.0.1:8080";
  h.TerminateTLS = terminate;
  (*sc.TCP)[port] = h;
  return sc;
}

// An extension whose getter records what the loop asks for.
class RefreshTest : public ::testing::Test {
 protected:
  RefreshTest()
      : b_(std::make_shared<acmetest::FakeCertBackend>(std::vector<std::string>{"a.x.com", "t.x.com"})),
        ext_(logger::Logf([this](std::string_view f, logger::Args a) {
          std::string line;
          fmt_internal::Format(line, f, a, nullptr);
          MutexLock lk(mu_);
          logs_.push_back(line);
        })) {
    // The getter is read under ext_.mu, so it is set under it too. Its fixed error makes each
    // request leave a "cert refresh" log line.
    MutexLock lk(ext_.mu);
    ext_.getCertForTest = [this](const std::string& d) -> Result<TLSCertKeyPair> {
      MutexLock lk(mu_);
      asked_.push_back(d);
      return Error::New("not today");
    };
  }
  // Shutdown comes before any member is destroyed, since the loop's tasks use mu_, asked_ and
  // logs_ through the callbacks.
  ~RefreshTest() override { (void)ext_.Shutdown(); }

  void Update(ipn::State st, ipn::ServeConfig sc) {
    // The backend must have the configuration first: the loop's first pass may start at once and
    // reads it from there, not from the view passed below.
    b_->SetServeConfig(sc);
    ext_.updateCertRefreshLoop(b_, st, ipn::ServeConfigView(std::move(sc)));
  }
  // Tells whether a cancel function is held, not whether the loop body is still executing; in
  // read-only mode it stays true after the loop has returned.
  bool Running() {
    MutexLock lk(ext_.mu);
    return static_cast<bool>(ext_.certRefreshCancel);
  }
  size_t Asked() {
    MutexLock lk(mu_);
    return asked_.size();
  }
  // Waits (bounded) until n requests were made.
  bool WaitAsked(size_t n) {
    // 3000 rounds of 10 ms give up after about 30 seconds.
    for (int i = 0; i < 3000 && Asked() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Asked() >= n;
  }
  size_t LogCount(std::string_view s) {
    MutexLock lk(mu_);
    size_t n = 0;
    for (const auto& l : logs_) n += l.find(s) != std::string::npos;
    return n;
  }

  std::shared_ptr<acmetest::FakeCertBackend> b_;
  Mutex mu_;
  std::vector<std::string> asked_ HV_GUARDED_BY(mu_);
  std::vector<std::string> logs_ HV_GUARDED_BY(mu_);
  // Declared last so that it is destroyed first, while the members its callbacks use still exist.
  extension ext_;
};

TEST(RefreshConfig, WhichServeConfigurationsNeedCertificates) {
  // A view of nothing and a view of an empty configuration are separate cases: the first stops at
  // Valid(), the second finds no entries.
  EXPECT_FALSE(serveConfigUsesACMECerts(ipn::ServeConfigView()));
  EXPECT_FALSE(serveConfigUsesACMECerts(ipn::ServeConfigView(ipn::ServeConfig())));
  EXPECT_TRUE(serveConfigUsesACMECerts(ipn::ServeConfigView(WebOn({"100.64.0.1:80"}))));
  EXPECT_FALSE(serveConfigUsesACMECerts(ipn::ServeConfigView(TCPOn(22, ""))));
  EXPECT_TRUE(serveConfigUsesACMECerts(ipn::ServeConfigView(TCPOn(443, "t.x.com"))));
  ipn::ServeConfig svc;
  svc.Services.emplace();
  ipn::ServiceConfig sc;
  sc.TCP.emplace();
  ipn::TCPPortHandler h;
  h.TerminateTLS = "s.x.com";
  (*sc.TCP)[443] = h;
  (*svc.Services)[corvcfg::ServiceName("svc:web")] = sc;
  EXPECT_TRUE(serveConfigUsesACMECerts(ipn::ServeConfigView(svc)));
  // Entries under a foreground session count as well, though the top level is empty.
  ipn::ServeConfig fg;
  fg.Foreground.emplace();
  (*fg.Foreground)["session"] = WebOn({"a.x.com:443"});
  EXPECT_TRUE(serveConfigUsesACMECerts(ipn::ServeConfigView(fg)));
}

TEST_F(RefreshTest, PlainWebEntryStartsTheLoopAndPassesAskForAcceptedNames) {
  // Only "a.x.com" gets through: the address and "other.org" are not accepted by
  // resolveCertDomain, and ":80" has an empty host.
  Update(ipn::State::Running, WebOn({"a.x.com:80", "100.64.0.1:80", "other.org:443", ":80"}));
  ASSERT_TRUE(Running());
  ASSERT_TRUE(WaitAsked(1));
  {
    MutexLock lk(mu_);
    EXPECT_EQ(asked_, std::vector<std::string>{"a.x.com"});
  }
  // The log line is written after the getter returns, so seeing the request doesn't yet mean the
  // line is there.
  for (int i = 0; i < 3000 && LogCount("cert refresh: a.x.com: not today") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(LogCount("cert refresh: a.x.com: not today"), 1u);
  // The next pass comes with the hourly tick.
  for (int i = 0; i < 3000 && b_->clock->PendingTimers() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The clock moves only once a timer is pending; otherwise the hour could pass before the ticker
  // exists and no second pass would come.
  b_->clock->Advance(kHour);
  EXPECT_TRUE(WaitAsked(2));
}

TEST_F(RefreshTest, TerminatingTCPHandlerCountsAForwardDoesNot) {
  Update(ipn::State::Running, TCPOn(22, ""));
  EXPECT_FALSE(Running());
  Update(ipn::State::Running, TCPOn(443, "t.x.com"));
  ASSERT_TRUE(Running());
  ASSERT_TRUE(WaitAsked(1));
  MutexLock lk(mu_);
  EXPECT_EQ(asked_[0], "t.x.com");
}

TEST_F(RefreshTest, LeavingRunningStopsAndReturningPassesAtOnce) {
  Update(ipn::State::Running, WebOn({"a.x.com:443"}));
  ASSERT_TRUE(WaitAsked(1));
  Update(ipn::State::Stopped, WebOn({"a.x.com:443"}));
  // No wait is needed, as the cancel function is cleared before Update returns.
  EXPECT_FALSE(Running());
  Update(ipn::State::Running, WebOn({"a.x.com:443"}));
  EXPECT_TRUE(Running());
  // The second request arrives without moving the clock, because a new loop makes its first pass
  // at once.
  EXPECT_TRUE(WaitAsked(2));
  // A reload without web entries or TLS termination stops it again.
  Update(ipn::State::Running, TCPOn(22, ""));
  EXPECT_FALSE(Running());
  EXPECT_FALSE(ext_.Shutdown());
  EXPECT_EQ(Asked(), 2u);
}

TEST_F(RefreshTest, ReadOnlyShareModeLogsOnceAndNeverStartsASecondLoop) {
  envknob::Setenv("QV_CERT_SHARE_MODE", "ro");
  Update(ipn::State::Running, WebOn({"a.x.com:443"}));
  // The second update finds the cancel function still set, so it starts no loop and the message is
  // logged once.
  Update(ipn::State::Running, WebOn({"a.x.com:443", "t.x.com:443"}));
  EXPECT_TRUE(Running());
  EXPECT_FALSE(ext_.Shutdown());
  // Reset only after Shutdown, since the loop reads the variable on its own thread and the setting
  // is shared by the whole process.
  envknob::Setenv("QV_CERT_SHARE_MODE", "");
  EXPECT_EQ(LogCount("cert refresh loop: cert-share read-only mode; loop is a no-op"), 1u);
  EXPECT_EQ(Asked(), 0u);
}

}  // namespace
}  // namespace halvern::acme
