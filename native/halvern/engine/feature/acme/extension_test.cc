#include "feature/acme/extension.h"

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <atomic>

#include "base/sprintf.h"
#include "feature/acme/acme_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/httpserve/httpserve.h"
#include "net/netio/socket.h"
#include "net/netip/netip.h"
#include "qvtime/fake_clock.h"
#include "runtime/chan.h"
#include "util/eventbus/eventbus.h"

namespace halvern::acme {
namespace {

using ::testing::HasSubstr;

constexpr Duration kDay = 24 * kHour;

// An authority that only answers the directory and, when it has a window,
// renewal information; QV_DEBUG_ACME_DIRECTORY_URL points at it while it
// lives.
class FakeARIServer {
 public:
  // Port 0 lets the system pick a free port, so the address is known only after listening. The
  // handler therefore reads it from srv_ per request, and the directory variable is set last.
  // Create this object before the first renewal decision, or the extension asks the default
  // authority instead.
  FakeARIServer() {
    auto ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    srv_ = std::make_unique<httpserve::Server>(*ln, [this](httpapi::ResponseWriter& w, const httpapi::Request& r) {
      const std::string base = "http://" + srv_->Addr().String();
      MutexLock lk(mu);
      if (r.path == "/dir") {
        // The renewalInfo entry appears only when a window is set. Without it a client has no
        // address to ask, so ari_requests stays 0 and the expiry rule takes over.
        w.Write(Sprintf(R"({"newNonce":"%s/n","newAccount":"%s/a","newOrder":"%s/o"%s})", base, base, base,
                        window.empty() ? "" : Sprintf(R"(,"renewalInfo":"%s/ari")", base)));
        return;
      }
      // Any path other than /dir counts as a renewal-information request, including one for a
      // nonce or an account.
      ++ari_requests;
      w.Write(window);
    });
    envknob::Setenv("QV_DEBUG_ACME_DIRECTORY_URL", "http://" + srv_->Addr().String() + "/dir");
  }
  // The variable is process-wide; left alone, it would point later tests at a closed port, and
  // CountersAndDirectory expects the default URL.
  ~FakeARIServer() { envknob::Setenv("QV_DEBUG_ACME_DIRECTORY_URL", ""); }

  // Stores the complete JSON answer, and by being non-empty also makes the directory advertise
  // renewalInfo. It takes effect for the next request; a time the extension already remembers does
  // not change.
  void SetWindow(Time start, Time end) {
    MutexLock lk(mu);
    window = Sprintf(R"({"suggestedWindow":{"start":"%s","end":"%s"}})", start.FormatRFC3339Nano(),
                     end.FormatRFC3339Nano());
  }
  int Requests() {
    MutexLock lk(mu);
    return ari_requests;
  }

  Mutex mu;
  std::string window HV_GUARDED_BY(mu);  // empty: no renewal information
  int ari_requests HV_GUARDED_BY(mu) = 0;

 private:
  std::unique_ptr<httpserve::Server> srv_;
};

// A 90-day leaf from the test authority, its store, and a fake clock at
// the leaf's start.
class RenewalTest : public ::testing::Test {
 protected:
  // The order matters: the pair comes from the leaf, the start from the parsed pair, and the clock
  // from the start. Starting the clock at NotBefore, not at the present time, makes Day(n) exact
  // whenever the test runs.
  void SetUp() override {
    leaf_ = ca_.Issue({"r.example.com"}, 90);
    pair_ = TLSCertKeyPair(leaf_.cert_pem, leaf_.key_pem, true);
    start_ = parseCertificate(pair_)->NotBefore();
    clock_ = qvtime::FakeClock::New(start_);
    store_ = std::make_unique<certFileStore>(*certDir(acmetest::NewTempDir("renew"), ""));
  }
  Time Day(int d) { return start_.Add(d * kDay); }
  // The answer depends on the fake clock and on what ext remembers from earlier calls, so tests
  // advance the clock between calls on the same extension.
  Result<bool> Decide(extension& ext, Duration min_validity = Duration::zero()) {
    return ext.shouldStartDomainRenewal(*store_, "r.example.com", clock_->Now(), pair_, min_validity);
  }

  acmetest::TestCA ca_;
  acmetest::TestCA::Leaf leaf_;
  TLSCertKeyPair pair_;
  Time start_;
  std::shared_ptr<qvtime::FakeClock> clock_;
  std::unique_ptr<certFileStore> store_;
};

// A 90-day leaf falls due after 90 * 2/3 = 60 days. Day 59 is therefore not due, and day 59 + 2 =
// 61 is.
TEST_F(RenewalTest, ExpiryRuleFallsDueAtTwoThirdsAndIsRemembered) {
  FakeARIServer ca;  // no renewal information
  // Declared before ext so that they outlive it, since its log function writes to both.
  std::vector<std::string> lines;
  Mutex lines_mu;
  extension ext(logger::Logf([&](std::string_view f, logger::Args a) {
    std::string line;
    fmt_internal::Format(line, f, a, nullptr);
    MutexLock lk(lines_mu);
    lines.push_back(line);
  }));
  EXPECT_EQ(*extension::domainRenewalTimeByExpiry(pair_), Day(60));
  clock_->Advance(59 * kDay);
  EXPECT_FALSE(*Decide(ext));
  {
    MutexLock lk(lines_mu);
    // One line in all: the first decision tries renewal information, fails, logs and falls back to
    // expiry.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("acme: ARI check failed: failed to fetch renewal info from ACME server: "));
    EXPECT_THAT(lines[0], HasSubstr("; falling back to expiry-based check"));
  }
  clock_->Advance(2 * kDay);
  EXPECT_TRUE(*Decide(ext));
  // The time is remembered: the authority is asked no more.
  MutexLock lk(ext.renewMu);
  EXPECT_EQ(ext.renewCertAt.at("r.example.com"), Day(60));
  EXPECT_EQ(ca.Requests(), 0);
}

// With a positive min_validity the remembered time has no say: day 1 is long past, yet asking for
// 22 hours still answers no.
TEST_F(RenewalTest, MinimumValidityDecidesAlone) {
  extension ext(logger::Discard);
  {
    MutexLock lk(ext.renewMu);
    ext.renewCertAt["r.example.com"] = Day(1);  // says due; ignored
  }
  const Time expiry = parseCertificate(pair_)->NotAfter();
  // Moves to 23 hours before expiry. That is less than the 24 hours asked for first, so renewal is
  // due, and more than the 22 hours asked for next, so it is not.
  clock_->Advance(expiry.Sub(start_) - 23 * kHour);  // 23 h left
  EXPECT_TRUE(*Decide(ext, 24 * kHour));
  EXPECT_FALSE(*Decide(ext, 22 * kHour));
  // The pair is parsed on this path too, so an empty one gives an error and not a decision.
  EXPECT_THAT(ext.shouldStartDomainRenewal(*store_, "r.example.com", clock_->Now(), TLSCertKeyPair(), kHour)
                  .error()
                  .Message(),
              HasSubstr("parsing certificate: error parsing certificate PEM"));
}

TEST_F(RenewalTest, ARIWindowPicksAFixedPointUntilRenewed) {
  FakeARIServer ca;
  ca.SetWindow(Day(40), Day(50));
  extension ext(logger::Discard);
  EXPECT_FALSE(*Decide(ext));
  Time at;
  {
    MutexLock lk(ext.renewMu);
    at = ext.renewCertAt.at("r.example.com");
  }
  // The draw is taken from [0, n) over the window, so day 40 itself is possible and day 50 is not.
  EXPECT_FALSE(at.Before(Day(40)));
  EXPECT_TRUE(at.Before(Day(50)));
  // The clock stands at start_, so this lands one second after the chosen time. Both decisions
  // then say due, still from the single request.
  clock_->Advance(at.Sub(start_) + kSecond);
  EXPECT_TRUE(*Decide(ext));
  EXPECT_TRUE(*Decide(ext));
  EXPECT_EQ(ca.Requests(), 1);
  {
    MutexLock lk(ext.renewMu);
    EXPECT_EQ(ext.renewCertAt.at("r.example.com"), at);
  }
  // A new certificate: the next decision asks again.
  ext.domainRenewed("r.example.com");
  // Only the request count matters here. The new draw may fall on either side of the clock, so the
  // decision itself is not checked.
  Decide(ext).value();
  EXPECT_EQ(ca.Requests(), 2);
}

TEST_F(RenewalTest, EmptyOrReversedARIWindowFallsBackToExpiry) {
  FakeARIServer ca;
  for (const auto& [s, e] : {std::pair{Day(50), Day(50)}, std::pair{Day(50), Day(40)}}) {
    ca.SetWindow(s, e);
    // A new extension for each window; a reused one would answer from the day 60 it remembered for
    // the first.
    extension ext(logger::Discard);
    EXPECT_FALSE(*Decide(ext));
    MutexLock lk(ext.renewMu);
    EXPECT_EQ(ext.renewCertAt.at("r.example.com"), Day(60));
  }
}

// A claim is held per domain until endAsyncRenewal, which keeps two background renewals of one
// domain from running together while leaving other domains free.
TEST(Renewal, AsyncRenewalClaimedOnce) {
  extension ext(logger::Discard);
  EXPECT_TRUE(ext.beginAsyncRenewal("a.example.com"));
  EXPECT_FALSE(ext.beginAsyncRenewal("a.example.com"));
  EXPECT_TRUE(ext.beginAsyncRenewal("b.example.com"));
  ext.endAsyncRenewal("a.example.com");
  EXPECT_TRUE(ext.beginAsyncRenewal("a.example.com"));
}

TEST(Renewal, ExpiryRuleErrors) {
  EXPECT_THAT(extension::domainRenewalTimeByExpiry(TLSCertKeyPair()).error().Message(),
              HasSubstr("parsing certificate: "));
}

// The header is present whenever the delay is positive, even if it rounds down: 500 ms gives "0"
// and 1900 ms gives "1". A zero delay gives no header.
TEST(RateLimit, HTTPStatusAndConversion) {
  const Error underlying = Error::New("too many certificates");
  const struct {
    Duration retry;
    std::optional<std::string> header;
  } cases[] = {
      {500 * kMillisecond, "0"},
      {1900 * kMillisecond, "1"},
      {Duration::zero(), std::nullopt},
      {90 * kSecond, "90"},
  };
  for (const auto& c : cases) {
    certRateLimitedError e(c.retry, underlying);
    qvweb::HTTPError h = e.HTTPStatus();
    EXPECT_EQ(h.Code, 429);
    EXPECT_EQ(h.Msg, "too many certificates");
    EXPECT_FALSE(h.Err);
    if (c.header) {
      ASSERT_TRUE(h.Header.has_value());
      EXPECT_EQ(h.Header->Get("Retry-After"), *c.header);
    } else {
      EXPECT_FALSE(h.Header.has_value() && h.Header->Has("Retry-After"));
    }
  }

  httpapi::Header hdr;
  hdr.Set("Retry-After", "30");
  Error problem(ParseProblem(R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"slow"})", 429, hdr));
  // The wrapping shows that the whole error chain is searched, and "rateLimited" with a capital L
  // that case is ignored.
  const Error wrapped = Errorf("CreateOrder: %w", problem);
  Error converted = rateLimitedFrom(wrapped, Time::Now());
  const certRateLimitedError* rl = As<certRateLimitedError>(converted);
  ASSERT_NE(rl, nullptr);
  EXPECT_EQ(rl->retryAfter, 30 * kSecond);
  EXPECT_EQ(converted.Message(), wrapped.Message());
  EXPECT_TRUE(Is(converted, wrapped));
  EXPECT_NE(As<qvweb::HTTPStatuser>(converted), nullptr);
  // Anything else passes unchanged.
  const Error other = Errorf("x: %w", Error(ParseProblem(R"({"type":"urn:ietf:params:acme:error:badCSR"})", 400, {})));
  EXPECT_EQ(rateLimitedFrom(other, Time::Now()), other);
  // An empty Error means success and must stay empty.
  EXPECT_FALSE(rateLimitedFrom(Error(), Time::Now()));
}

TEST(Extension, ShutdownCancelsAndWaitsOnce) {
  extension ext(logger::Discard);
  EXPECT_EQ(ext.Name(), "acme");
  std::atomic<bool> refresh_cancelled{false}, task_saw_cancel{false};
  {
    MutexLock lk(ext.mu);
    ext.certRefreshCancel = [&] { refresh_cancelled = true; };
  }
  Chan<Unit> started(1);
  ext.runTracked([&](const Context& ctx) {
    started.Send(Unit{});
    Select(Recv(ctx.Done()));
    task_saw_cancel = true;
  });
  // Waits until the task is running, so that Shutdown has something to wait for.
  started.Recv();
  EXPECT_FALSE(ext.Shutdown());
  EXPECT_TRUE(refresh_cancelled);
  // The task sets this flag last, so seeing it straight after Shutdown shows that Shutdown waited.
  // The task also refers to locals of this test, which is why it must have ended by now.
  EXPECT_TRUE(task_saw_cancel);
  {
    MutexLock lk(ext.mu);
    EXPECT_FALSE(ext.certRefreshCancel);
  }
  EXPECT_FALSE(ext.Shutdown());  // nothing left: returns at once
}

// Compares pointers: callers for one domain must get the very same mutex, or they would not
// exclude each other.
TEST(Extension, DomainLocksAreKept) {
  extension ext(logger::Discard);
  auto a = ext.lockDomain("a.example.com");
  EXPECT_EQ(a, ext.lockDomain("a.example.com"));
  EXPECT_NE(a, ext.lockDomain("b.example.com"));
}

TEST(Extension, ChallengeCertificatesOfferedUntilWithdrawn) {
  extension ext(logger::Discard);
  Signer key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Result<ChallengeCert> cc = TLSALPN01ChallengeCert(key.get(), "tok", "a.example.com");
  auto kp = std::make_shared<const tlsconn::KeyPair>(*tlsconn::KeyPair::FromPEM(cc->cert_pem, cc->key_pem));
  std::function<void()> withdraw = ext.storeACMETLSALPNCert("a.example.com", kp);
  // The challenge protocol need not come first in the client's list.
  const std::vector<std::string> acme = {"h2", "acme-tls/1"};
  EXPECT_EQ(ext.getACMETLSALPNCert("a.example.com", acme), kp);
  EXPECT_EQ(ext.getACMETLSALPNCert("a.example.com", {"h2"}), nullptr);
  EXPECT_EQ(ext.getACMETLSALPNCert("b.example.com", acme), nullptr);
  EXPECT_EQ(ext.getACMETLSALPNCert("", acme), nullptr);
  withdraw();
  EXPECT_EQ(ext.getACMETLSALPNCert("a.example.com", acme), nullptr);
}

// Added as b, then a, but listed as a, b because the set is ordered. The warning clears only when
// the last domain is removed.
TEST(Extension, PendingWarningNamesDomainsSorted) {
  auto bus = eventbus::Bus::New();
  health::Tracker t = health::NewTracker(bus);
  extension ext(logger::Discard);
  ext.setCertPending(t, "b.example.com", true);
  ext.setCertPending(t, "a.example.com", true);
  ASSERT_TRUE(t.IsUnhealthy(certPendingWarnable()));
  EXPECT_EQ(certPendingWarnable()->Code, "tls-cert-pending");
  EXPECT_EQ(certPendingWarnable()->Text({{"domains", "a.example.com, b.example.com"}}),
            "Fetching TLS certificate via ACME for: a.example.com, b.example.com");
  {
    MutexLock lk(ext.pendingCertDomainsMu);
    EXPECT_EQ(ext.joinedPendingCertDomainsLocked(), "a.example.com, b.example.com");
  }
  ext.setCertPending(t, "a.example.com", false);
  EXPECT_TRUE(t.IsUnhealthy(certPendingWarnable()));
  ext.setCertPending(t, "b.example.com", false);
  EXPECT_FALSE(t.IsUnhealthy(certPendingWarnable()));
  bus->Close();
}

TEST(Extension, CountersAndDirectory) {
  const acmeCounters& c = counters();
  EXPECT_EQ(&c, &counters());
  // Other tests may have counted already, so only the difference is checked.
  const int64_t before = c.dns01Start->Value();
  c.dns01Start->Add(1);
  EXPECT_EQ(c.dns01Start->Value(), before + 1);
  EXPECT_EQ(acmeDirectoryURL(), kDefaultDirectoryURL());
  envknob::Setenv("QV_DEBUG_ACME_DIRECTORY_URL", "https://ca.test/dir");
  EXPECT_EQ(acmeDirectoryURL(), "https://ca.test/dir");
  envknob::Setenv("QV_DEBUG_ACME_DIRECTORY_URL", "");
}

}  // namespace
}  // namespace halvern::acme
