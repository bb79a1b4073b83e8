/*
 * Drives the certificate getter from end to end against a fake authority, a fake backend and a
 * fake TXT lookup, and checks both the result and what the fakes recorded. Most tests share a
 * fixture whose `Get` calls getCertPEMWithValidity. They steer it through the stored pair's
 * lifetime, the fake clock and the authority's switches, which are set under its mutex. Tests of
 * concurrency stop an issuance inside WaitOrder through `onWait` and channels, so that the overlap
 * they need is certain.
 */
#include <atomic>
#include <thread>

#include "envknob/envknob.h"
#include "feature/acme/cert_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "runtime/chan.h"

namespace halvern::acme {
namespace {

using acmetest::FakeAuthority;
using acmetest::FakeCertBackend;
using ::testing::HasSubstr;

// A collecting log function.
struct IssueTestLog {
  Mutex mu;
  std::vector<std::string> lines HV_GUARDED_BY(mu);
  logger::Logf Logf() {
    // The returned function holds a pointer to this object, so the log must outlive whatever logs
    // through it. The lock is needed because background renewals log from other threads.
    return logger::Logf([this](std::string_view f, logger::Args a) {
      MutexLock lk(mu);
      std::string line;
      fmt_internal::Format(line, f, a, nullptr);
      lines.push_back(std::move(line));
    });
  }
  int Count(std::string_view s) {
    MutexLock lk(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(s) != std::string::npos;
    return n;
  }
  bool Has(std::string_view s) {
    MutexLock lk(mu);
    for (const auto& l : lines) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }
  // Returns a copy, so a test can go through the lines without holding the lock while logging
  // continues.
  std::vector<std::string> Lines() {
    MutexLock lk(mu);
    return lines;
  }
};

// Sets a knob for one scope. On leaving, it sets the knob to empty and does not restore an earlier
// value, so two scopes for the same key must not be nested.
class ScopedEnv {
 public:
  ScopedEnv(std::string k, const std::string& v) : k_(std::move(k)) { envknob::Setenv(k_, v); }
  ~ScopedEnv() { envknob::Setenv(k_, ""); }

 private:
  std::string k_;
};

// One extension with the fake authority and a backend listing a.x.com and
// b.x.com; the test CA is trusted for the scope.
class IssueTest : public ::testing::Test {
 protected:
  IssueTest()
      : roots_(ca_.RootPath()),
        authority_(ca_),
        b_(std::make_shared<FakeCertBackend>(std::vector<std::string>{"a.x.com", "b.x.com"},
                                             Time::Now().Add(kMinute))),
        ext_(log_.Logf()) {
    acmetest::UseFakeAuthority(ext_, authority_, [this](const std::string& name) {
      // Runs during issuance, perhaps on a background thread, hence the lock. operator[] gives an
      // unknown name an empty list, so the lookup succeeds with no records.
      MutexLock lk(txtMu_);
      return txt_[name];
    });
  }
  // Runs before the members are destroyed, so Shutdown meets the log, backend and authority still
  // alive.
  ~IssueTest() override { (void)ext_.Shutdown(); }

  Result<TLSCertKeyPair> Get(const std::string& domain, Duration min_validity = Duration::zero(),
                             const Context& ctx = Background()) {
    return ext_.getCertPEMWithValidity(ctx, b_, domain, min_validity);
  }
  // Waits (bounded) until no background renewal runs.
  int CountLines(std::string_view s) { return log_.Count(s); }
  void WaitForRenewals() {
    // Polls up to 3000 times with 10 ms between, about 30 seconds, so a renewal that hangs fails
    // the test and does not block it. FAIL only leaves this function; the calling test goes on.
    for (int i = 0; i < 3000; ++i) {
      {
        MutexLock lk(ext_.renewMu);
        if (ext_.renewingCertDomains.empty()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "background renewal did not end";
  }
  // A pair for domain stored directly, lasting `days` from now.
  void StoreLeaf(const std::string& domain, int days) {
    // Goes straight to the store without the fake authority, so the order count stays at 0 and a
    // test can count only what the getter does.
    acmetest::TestCA::Leaf leaf = ca_.Issue({domain}, days);
    ASSERT_FALSE((*b_->CertStore())->WriteTLSCertAndKey(domain, leaf.cert_pem, leaf.key_pem));
  }

  // Members are built in this order and destroyed in reverse: ca_ comes before the roots and the
  // authority that take it, and log_ before ext_, which logs through it. ext_ stays last so that
  // it goes first.
  acmetest::TestCA ca_;
  acmetest::ScopedRoots roots_;
  FakeAuthority authority_;
  std::shared_ptr<FakeCertBackend> b_;
  IssueTestLog log_;
  Mutex txtMu_;
  std::map<std::string, std::vector<std::string>> txt_ HV_GUARDED_BY(txtMu_);
  extension ext_;
};

TEST_F(IssueTest, DomainResolutionAndCheck) {
  // "single" is listed although it has no dot: "*.single" has to fail on its form, before the list
  // is consulted.
  b_->SetCertDomains({"a.x.com", "x.com", "single"}, /*wildcard_cap=*/false);
  struct Case {
    std::string domain;
    std::string err;  // empty: accepted (reaches issuance)
  } cases[] = {
      {"a.x.com.", ""},
      // One dot only: the rest is resolved as it stands.
      {"a.x.com..", "invalid domain \"a.x.com.\"; must be one of [\"a.x.com\" \"x.com\" \"single\"]"},
      {"", "invalid domain"},
      {"nodot", "invalid domain"},
      {"a..x.com", "invalid domain"},
      {"a:x.com", "invalid domain"},
      {"a/x.com", "invalid domain"},
      {"a\\x.com", "invalid domain"},
      {std::string("a\0x.com", 7), "invalid domain"},
      {"a.*.x.com", "invalid domain"},
      {"*.*.x.com", "invalid domain"},
      {"*.single", "invalid domain"},
      {"c.x.com", "invalid domain \"c.x.com\"; must be one of [\"a.x.com\" \"x.com\" \"single\"]"},
      {"*.x.com", "wildcard certificates are not enabled for this node"},
  };
  // The messages tell which stage refused the name: a bare "invalid domain" comes from the check
  // of its form, the longer ones from resolveCertDomain.
  for (const Case& c : cases) {
    Result<TLSCertKeyPair> r = Get(c.domain);
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok()) << c.domain << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok()) << c.domain;
      EXPECT_EQ(r.error().Message(), c.err) << c.domain;
    }
  }
  // The trailing dot went before ordering.
  ASSERT_EQ(authority_.Seen().orderIDs.size(), 1u);
  EXPECT_EQ(authority_.Seen().orderIDs[0][0].value, "a.x.com");

  // With the capability granted, "*.y.com" gets past that check and fails on its parent "y.com",
  // which is not listed.
  b_->SetCertDomains({"x.com"}, /*wildcard_cap=*/true);
  EXPECT_EQ(Get("*.y.com").error().Message(),
            "invalid domain \"*.y.com\"; wildcard certificates are not enabled for this domain");

  b_->SetCertDomains({});
  EXPECT_EQ(Get("a.x.com").error().Message(), "your Corvane account does not support getting TLS certs");
  // A bring-your-own public name needs no certificate-domain list.
  b_->Funnel("www.example.org");
  EXPECT_EQ(*resolveCertDomain(*b_, "www.example.org"), "www.example.org");
  EXPECT_TRUE(isBYOFunnelDomain(*b_, "www.example.org"));
  // Wildcards and empty names are turned down before the serve config is read.
  EXPECT_FALSE(isBYOFunnelDomain(*b_, "*.example.org"));
  EXPECT_FALSE(isBYOFunnelDomain(*b_, ""));
}

TEST(IssueResolve, NoNetmapAndMissingName) {
  acmetest::FakeCertBackend b({"a.x.com"});
  // The name is checked first, so an empty one gives this message whether or not there is a
  // network map.
  EXPECT_EQ(resolveCertDomain(b, "").error().Message(), "missing domain name");
  b.ClearNetMap();
  EXPECT_EQ(resolveCertDomain(b, "a.x.com").error().Message(), "no netmap available");
}

TEST_F(IssueTest, FirstCertificateThroughDNS01AndThenFromTheStore) {
  Result<TLSCertKeyPair> first = Get("a.x.com");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // A pair that was just issued is marked as not cached, while the second request below reads the
  // same pair from the store.
  EXPECT_FALSE(first->Cached);
  EXPECT_THAT(first->KeyPEM, HasSubstr("BEGIN EC PRIVATE KEY"));
  EXPECT_THAT(first->CertPEM, HasSubstr("BEGIN CERTIFICATE"));
  {
    MutexLock lk(b_->mu);
    // The fake lookup has no record for the name, so exactly one must be published.
    ASSERT_EQ(b_->setDNS.size(), 1u);
    EXPECT_THAT(b_->setDNS[0], ::testing::StartsWith("_acme-challenge.a.x.com="));
  }
  EXPECT_EQ(authority_.Seen().registrations, 1);
  EXPECT_EQ(authority_.Seen().accepted, std::vector<std::string>{"dns-01"});
  EXPECT_TRUE(log_.Has("cert(\"a.x.com\"): acme: using dns-01: Revira is not enabled for a.x.com:443"));
  EXPECT_TRUE(log_.Has("starting SetDNS call for _acme-challenge.a.x.com..."));
  EXPECT_TRUE(log_.Has("registered ACME account."));
  EXPECT_TRUE(log_.Has("got cert"));
  // No log line carries the key.
  for (const std::string& l : log_.Lines()) EXPECT_EQ(l.find("PRIVATE KEY"), std::string::npos) << l;

  Result<TLSCertKeyPair> second = Get("a.x.com");
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->Cached);
  EXPECT_EQ(second->CertPEM, first->CertPEM);
  // Still one order after two requests: the second was answered from the store alone.
  EXPECT_EQ(authority_.Seen().orders, 1);
  EXPECT_FALSE(b_->tracker.IsUnhealthy(certPendingWarnable()));
}

TEST_F(IssueTest, ExistingTXTRecordIsNotPublishedAgainAndSetDNSFailureIsReported) {
  // The value depends on the account key, made at the first issuance.
  {
    MutexLock lk(b_->mu);
    // Makes SetDNS fail after the fake has noted its arguments, which is how the test learns the
    // challenge value.
    b_->setDNSErr = Error::New("control said no");
  }
  Result<TLSCertKeyPair> r = Get("a.x.com");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), ::testing::MatchesRegex("SetDNS \"_acme-challenge.a.x.com\" => \".+\": control said no"));
  std::string value;
  {
    MutexLock lk(b_->mu);
    // Entries have the form name=value. The name holds no '=', so the first one is the separator
    // and + 1 steps over it.
    value = b_->setDNS.at(0).substr(b_->setDNS.at(0).find('=') + 1);
    b_->setDNS.clear();
  }
  {
    MutexLock lk(txtMu_);
    // The value is built from the account key and the challenge token, so this works only while
    // both names get the same ones. "other" comes first to show that the whole list is searched.
    txt_["_acme-challenge.b.x.com"] = {"other", value};
  }
  ASSERT_TRUE(Get("b.x.com").ok());
  EXPECT_TRUE(log_.Has("TXT record already existed for _acme-challenge.b.x.com"));
  MutexLock lk(b_->mu);
  EXPECT_TRUE(b_->setDNS.empty());
}

TEST_F(IssueTest, WildcardOrdersTwoIdentifiersThroughDNS01) {
  // Both halves of the wildcard rule are met: the parent is listed and the capability is granted.
  b_->SetCertDomains({"x.com"}, /*wildcard_cap=*/true);
  std::vector<std::string> debug;
  ScopedEnv dbg("QV_DEBUG_ACME", "true");
  Result<TLSCertKeyPair> r = Get("*.x.com");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  FakeAuthority::Record seen = authority_.Seen();
  ASSERT_EQ(seen.orderIDs.size(), 1u);
  ASSERT_EQ(seen.orderIDs[0].size(), 2u);
  EXPECT_EQ(seen.orderIDs[0][0].value, "*.x.com");
  EXPECT_EQ(seen.orderIDs[0][1].value, "x.com");
  // Two identifiers bring two authorisations, each answered on its own.
  EXPECT_EQ(seen.accepted, (std::vector<std::string>{"dns-01", "dns-01"}));
  EXPECT_TRUE(log_.Has("acme: using dns-01: tls-alpn-01 does not support wildcard certificates"));
  MutexLock lk(b_->mu);
  // Both authorisations share one record name.
  ASSERT_EQ(b_->setDNS.size(), 2u);
  EXPECT_THAT(b_->setDNS[0], ::testing::StartsWith("_acme-challenge.x.com="));
}

TEST(IssueDebugPrinter, WritesTypeAndTabIndentedJSON) {
  std::vector<std::string> lines;
  debugPrinter p([&](std::string_view l) { lines.emplace_back(l); });
  Order o;
  o.identifiers = {DNS("*.x.com"), DNS("x.com")};
  p(o);
  // A Challenge picks another overload, which shows that the type name in the line follows the
  // argument.
  p(Challenge{"dns-01", "u", "t", "valid", ""});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("acme *acme.Order: {\n\t\"URI\""));
  EXPECT_THAT(lines[0], HasSubstr("\"value\": \"*.x.com\""));
  EXPECT_THAT(lines[1], ::testing::StartsWith("acme *acme.Challenge: {"));
  debugPrinter none;
  none(o);  // does nothing
}

TEST_F(IssueTest, ChallengeChoiceLogsItsReason) {
  struct Case {
    std::string domain;
    std::vector<std::string> certDomains;
    std::string funnel;  // exposed name, empty: none
    bool cached;
    bool want;
    std::string line;
  } cases[] = {
      {"*.x.com", {"x.com"}, "", true, false, "acme: using dns-01: tls-alpn-01 does not support wildcard certificates"},
      {"a.x.com", {"a.x.com"}, "", true, false, "acme: using dns-01: Revira is not enabled for a.x.com:443"},
      {"w.org", {"a.x.com"}, "w.org", false, true, "acme: using tls-alpn-01 (BYO Revira domain)"},
      {"a.x.com", {"a.x.com"}, "a.x.com", true, true, "acme: using tls-alpn-01"},
      {"a.x.com", {"a.x.com"}, "a.x.com", false, false, "acme: using dns-01: no cached certificate for Revira renewal"},
  };
  for (const Case& c : cases) {
    b_->SetCertDomains(c.certDomains, true);
    if (c.funnel.empty()) {
      // An empty config removes the exposure left by an earlier case, since all cases share one
      // backend.
      b_->SetServeConfig(ipn::ServeConfig());
    } else {
      b_->Funnel(c.funnel);
    }
    IssueTestLog log;
    EXPECT_EQ(shouldUseACMETLSALPN01(*b_, c.domain, c.cached, log.Logf()), c.want) << c.line;
    // Compares the whole list, so each decision must log exactly one line, its own reason.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
  }
}

TEST_F(IssueTest, ReadOnlyShareModeNeverIssues) {
  StoreLeaf("a.x.com", 1);  // due for renewal at once
  ScopedEnv ro("QV_CERT_SHARE_MODE", "ro");
  // The stored pair has 1 day left and 30 are asked for. Without the read-only mode this would
  // order at once; with it, the short-lived pair is returned as it is.
  Result<TLSCertKeyPair> cached = Get("a.x.com", 30 * kDay);
  ASSERT_TRUE(cached.ok()) << cached.error().Message();
  EXPECT_TRUE(cached->Cached);
  Result<TLSCertKeyPair> missing = Get("b.x.com");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(),
              ::testing::StartsWith("retrieving cached TLS certificate failed and cert store is configured in "
                                    "read-only mode, not attempting to issue a new certificate: "));
  // The cause is wrapped with %w, so callers can still tell an absent pair from other failures.
  EXPECT_TRUE(Is(missing.error(), ipn::ErrStateNotExist()));
  EXPECT_EQ(authority_.Seen().orders, 0);
  EXPECT_FALSE(log_.Has("renewal"));
}

TEST_F(IssueTest, TLSALPNRenewalAndFallbackToDNS01) {
  // 30 days are left and 60 are asked for below, so the renewal is synchronous. The cached pair
  // together with the exposed name selects TLS-ALPN-01.
  StoreLeaf("a.x.com", 30);
  b_->Funnel("a.x.com");
  // Renewal through the public listener while the challenge is offered.
  std::shared_ptr<const tlsconn::KeyPair> offered;
  authority_.onWait = [&](const Context&) {
    // Looked up from inside WaitOrder, after the challenge was accepted and before issueACMECert
    // returns, which is the span in which the certificate must be offered.
    offered = ext_.getACMETLSALPNCert("a.x.com", {"h2", std::string(kALPNProto)});
  };
  Result<TLSCertKeyPair> r = Get("a.x.com", 60 * kDay);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->Cached);
  EXPECT_NE(offered, nullptr);
  // Null again, because the scope guard in issueACMECert withdrew the certificate on return.
  EXPECT_EQ(ext_.getACMETLSALPNCert("a.x.com", {std::string(kALPNProto)}), nullptr);
  EXPECT_EQ(authority_.Seen().accepted, std::vector<std::string>{"tls-alpn-01"});
  EXPECT_TRUE(log_.Has("starting sync renewal"));
  // The stored leaf could be parsed, so the first order names it as the certificate it replaces.
  EXPECT_NE(authority_.Seen().replaces.at(0), "");

  // A refused answer falls back to DNS-01.
  {
    MutexLock lk(authority_.mu);
    authority_.failTLSALPN = true;
    // Sets the lifetime of the pair issued next. The request below asks for 100 days so that the
    // pair from the first half is due again.
    authority_.days = 30;
  }
  authority_.onWait = nullptr;
  r = Get("a.x.com", 100 * kDay);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(log_.Has("acme: tls-alpn-01 failed; falling back to dns-01: Accept: acme: 403 unauthorized"));
  // The list spans both halves: "tls-alpn-01" is from the first, and the refused answer in the
  // second is not recorded, only the "dns-01" that followed it.
  EXPECT_EQ(authority_.Seen().accepted, (std::vector<std::string>{"tls-alpn-01", "dns-01"}));
}

TEST_F(IssueTest, TLSALPNFailureWithoutFallback) {
  {
    MutexLock lk(authority_.mu);
    authority_.failTLSALPN = true;
  }
  // A bring-your-own name has no DNS-01 to fall back on.
  b_->Funnel("w.example.org");
  Result<TLSCertKeyPair> r = Get("w.example.org");
  ASSERT_FALSE(r.ok());
  // The TLS-ALPN-01 error arrives unchanged, and the empty list below shows that no DNS-01 answer
  // followed.
  EXPECT_EQ(r.error().Message(), "Accept: acme: 403 unauthorized: no answer");
  EXPECT_TRUE(authority_.Seen().accepted.empty());

  // An ended request does not go on to DNS-01 either.
  StoreLeaf("a.x.com", 30);
  b_->Funnel("a.x.com");
  auto [ctx, cancel] = WithCancel(Background());
  {
    MutexLock lk(authority_.mu);
    authority_.failTLSALPN = false;
  }
  // Cancels while the order is being waited for, after the answer was accepted, so the challenge
  // itself succeeds and only the request ends.
  authority_.onWait = [&, cancel = cancel](const Context&) { cancel(); };
  r = Get("a.x.com", 60 * kDay, ctx);
  ASSERT_FALSE(r.ok());
  // getCertPEM checks the context before it considers the fallback, so the caller sees the
  // cancellation.
  EXPECT_TRUE(Is(r.error(), ErrContextCanceled())) << r.error().Message();
  EXPECT_EQ(authority_.Seen().accepted, std::vector<std::string>{"tls-alpn-01"});
  EXPECT_FALSE(log_.Has("falling back"));
}

TEST_F(IssueTest, PendingWarningNamesEveryDomainBeingFetched) {
  // `waiting` has room for both sends, so neither issuance blocks on reporting. `release` never
  // carries a value; closing it frees every receiver at once.
  Chan<bool> waiting(2), release(0);
  authority_.onWait = [&](const Context&) {
    waiting.Send(true);
    release.Recv();
  };
  const auto fetch = [&](const std::string& domain) {
    Result<TLSCertKeyPair> r = Get(domain);
    EXPECT_TRUE(r.ok()) << domain << ": " << r.error().Message();
  };
  std::thread a([&] { fetch("a.x.com"); });
  std::thread b([&] { fetch("b.x.com"); });
  // Two receives mean that both issuances are inside WaitOrder together. This also shows that the
  // issuing lock of one domain does not hold up another.
  waiting.Recv();
  waiting.Recv();
  EXPECT_TRUE(b_->tracker.IsUnhealthy(certPendingWarnable()));
  {
    // The joined list is read directly from the extension, so the test takes the mutex that guards
    // it.
    MutexLock lk(ext_.pendingCertDomainsMu);
    EXPECT_EQ(certPendingWarnable()->Text({{"domains", ext_.joinedPendingCertDomainsLocked()}}),
              "Fetching TLS certificate via ACME for: a.x.com, b.x.com");
  }
  release.Close();
  a.join();
  b.join();
  EXPECT_FALSE(b_->tracker.IsUnhealthy(certPendingWarnable()));

  // Cleared on a failure too.
  {
    MutexLock lk(authority_.mu);
    // c.x.com has no stored pair, so its request raises the warning before the order fails, and
    // the guard in getCertPEM has to lower it again.
    authority_.orderErr = Error::New("no orders today");
  }
  authority_.onWait = nullptr;
  b_->SetCertDomains({"c.x.com"});
  EXPECT_EQ(Get("c.x.com").error().Message(), "no orders today");
  EXPECT_FALSE(b_->tracker.IsUnhealthy(certPendingWarnable()));
}

TEST_F(IssueTest, DueRenewalWithoutMinimumValidityRunsInTheBackground) {
  StoreLeaf("a.x.com", 1);  // past two thirds of its life soon: move the clock
  // The pair lives 24 hours and two thirds of that is 16, so at 20 hours it is due for renewal but
  // still valid.
  b_->clock->Advance(20 * kHour);
  Chan<bool> release(0);
  // Keeps the renewal running until the channel is closed, so the second Get is sure to meet it in
  // progress.
  authority_.onWait = [&](const Context&) { release.Recv(); };
  Result<TLSCertKeyPair> r = Get("a.x.com");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->Cached);
  // A second caller does not start a second renewal.
  ASSERT_TRUE(Get("a.x.com").ok());
  release.Close();
  WaitForRenewals();
  // Both callers found the pair due, yet only one order was placed.
  EXPECT_EQ(authority_.Seen().orders, 1);
  EXPECT_TRUE(log_.Has("starting async renewal"));
  EXPECT_FALSE(log_.Has("async renewal failed"));
  Result<TLSCertKeyPair> renewed = Get("a.x.com");
  ASSERT_TRUE(renewed.ok());
  // The renewal wrote its pair to the store, and a later request picks it up from there.
  EXPECT_NE(renewed->CertPEM, r->CertPEM);
}

TEST_F(IssueTest, FailedBackgroundRenewalOnlyLogs) {
  StoreLeaf("a.x.com", 1);
  b_->clock->Advance(20 * kHour);
  {
    MutexLock lk(authority_.mu);
    // Fails the order itself, before any challenge. The cached pair is still valid at 20 of its 24
    // hours, so the caller sees no error.
    authority_.orderErr = Error::New("authority down");
  }
  Result<TLSCertKeyPair> r = Get("a.x.com");
  ASSERT_TRUE(r.ok());
  WaitForRenewals();
  // The task adds its own prefix to the authority's error; this log line is where the failure
  // shows.
  EXPECT_TRUE(log_.Has("async renewal failed: getCertPem: authority down"));
  // Still the cached pair for callers without a minimum validity.
  EXPECT_TRUE(Get("a.x.com").ok());
}

TEST_F(IssueTest, ConcurrentMinimumValidityRequestsIssueOnce) {
  // 10 days are left and both threads ask for 30, so each decides on its own to renew
  // synchronously.
  StoreLeaf("a.x.com", 10);
  Chan<bool> waiting(1), release(0);
  authority_.onWait = [&](const Context&) {
    waiting.Send(true);
    release.Recv();
  };
  Result<TLSCertKeyPair> first = Error::New("unset"), second = Error::New("unset");
  std::thread t1([&] { first = Get("a.x.com", 30 * kDay); });
  waiting.Recv();  // the first holds the issuing lock
  std::thread t2([&] { second = Get("a.x.com", 30 * kDay); });
  // The second decided to renew too; it then meets the issuing lock.
  for (int i = 0; i < 3000 && !(log_.Lines().size() >= 2 && CountLines("starting sync renewal") == 2); ++i) {
    // Waits up to about 30 seconds for the second thread's log line, which it writes just before
    // going for the issuing lock. Releasing the first too early could let the second find the new
    // pair without ever competing.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(CountLines("starting sync renewal"), 2);
  release.Close();
  t1.join();
  t2.join();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  // Once it has the lock, the second thread reads the store again, finds the pair just written and
  // returns it, which is why the two certificates are equal.
  EXPECT_EQ(authority_.Seen().orders, 1);
  EXPECT_EQ(first->CertPEM, second->CertPEM);
}

TEST_F(IssueTest, ProvenAuthorisationIsNotAnsweredAgain) {
  {
    MutexLock lk(authority_.mu);
    // Every authorisation arrives already proven, so the loop in issueACMECert skips them all. The
    // order is still waited for and finalised.
    authority_.authzValid = true;
  }
  ASSERT_TRUE(Get("a.x.com").ok());
  EXPECT_EQ(authority_.Seen().orders, 1);
  EXPECT_TRUE(authority_.Seen().accepted.empty());
  MutexLock lk(b_->mu);
  EXPECT_TRUE(b_->setDNS.empty());
}

TEST_F(IssueTest, OverrideGetterAnswersAlone) {
  {
    MutexLock lk(ext_.mu);
    ext_.getCertForTest = [](const std::string& d) -> Result<TLSCertKeyPair> {
      return TLSCertKeyPair("cert:" + d, "key", true);
    };
  }
  // The name would not pass the normal checks, and its dot is still there in the answer: the
  // override gets the request untouched.
  EXPECT_EQ(Get("anything.")->CertPEM, "cert:anything.");
  EXPECT_EQ(authority_.Seen().orders, 0);
}

TEST_F(IssueTest, UnknownChallengeTypeAndAccountStatus) {
  std::unique_ptr<acmeAPI> c = ext_.newClient(*generateECDSAKey());
  auto cs = *b_->CertStore();
  // Called directly, as the getter itself only passes "dns-01" and "tls-alpn-01". The type is
  // refused before the client or the store is used.
  Result<TLSCertKeyPair> r = ext_.issueACMECert(Background(), *b_, *c, *cs, logger::Discard, debugPrinter(), "a.x.com",
                                                OrderOptions(), "http-01");
  EXPECT_EQ(r.error().Message(), "unknown ACME challenge type \"http-01\"");
  {
    MutexLock lk(authority_.mu);
    // The lookup now finds an account, so ensureAccount returns it without registering.
    authority_.accountExists = true;
  }
  ASSERT_TRUE(ext_.ensureAccount(Background(), *c, log_.Logf(), debugPrinter()).ok());
  EXPECT_TRUE(log_.Has("already had ACME account."));
  EXPECT_EQ(authority_.Seen().registrations, 0);
}

}  // namespace
}  // namespace halvern::acme
