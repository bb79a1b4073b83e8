/*
 * Tests the feature as a backend meets it, through registration, the process-wide slots and the
 * extension host. The fixture registers once, builds a real backend and shuts it down afterwards;
 * each test then calls a slot, a backend function or an HTTP route and checks what the extension
 * made of it. Certificates come from a getter installed through the test slot, so no authority is
 * contacted for them. The disabled case needs a process in which nothing has been registered yet,
 * so it runs last as a death test.
 */
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "feature/acme/extension.h"
#include "feature/feature.h"
#include "gtest/gtest.h"
#include "ipn/c2n/c2n.h"
#include "ipn/ipnlocal/cert_hooks.h"
#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "ipn/ipnlocal/local_backend.h"
#include "ipn/localapi/localapi_test_util.h"
#include "runtime/chan.h"

namespace halvern::acme {
namespace {

using ipnlocal::ClientHelloInfo;
using ipnlocal::LocalBackend;

// Init may run only once per process, but every fixture calls this from SetUp.
void RegisterAcmeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { Init(); });
}

bool AcmeDefinitionRegistered() {
  for (const ipnext::Definition& d : ipnext::Extensions()) {
    if (d.Name() == "acme") return true;
  }
  return false;
}

// Adds up booleans, so 7 means every slot is filled and 0 means none is. A partly filled set shows
// up as a number in between.
int SlotsSet() {
  return ipnlocal::HookGetCertPEM.IsSet() + ipnlocal::HookGetACMETLSALPNCert.IsSet() +
         ipnlocal::HookGetACMETLSALPNProto.IsSet() + ipnlocal::HookUpdateCertRefreshLoop.IsSet() +
         ipnlocal::HookShutdownCertRefreshLoop.IsSet() + ipnlocal::HookConfigureCertsForTest.IsSet() +
         ipnlocal::HookHandleC2NTLSCertStatus.IsSet();
}

std::shared_ptr<const tlsconn::KeyPair> HooksTestChallengeCert(const std::string& name) {
  Signer key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Result<ChallengeCert> cc = TLSALPN01ChallengeCert(key.get(), "tok", name);
  // A check that aborts, because the gtest ASSERT macros cannot be used in a function that returns
  // a value.
  HV_CHECK(cc.ok(), "challenge certificate");
  return std::make_shared<const tlsconn::KeyPair>(*tlsconn::KeyPair::FromPEM(cc->cert_pem, cc->key_pem));
}

// A real backend from the test container; shut down at the end.
class AcmeBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before NewBackend, which builds the extension host from the definitions registered
    // by then.
    RegisterAcmeOnce();
    auto b = sys_.NewBackend();
    ASSERT_TRUE(b.ok()) << b.error().Message();
    b_ = *b;
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT in SetUp failed, and b_ is then null.
    if (b_) b_->Shutdown();
  }
  // A host without the acme extension in place of the backend's own.
  void DropExtension() {
    auto h = ipnlocal::ExtensionHost::New(sys_.log->Logf(), b_, std::vector<ipnext::Definition>{});
    // A failed ASSERT leaves only this helper, not the calling test, so the caller checks for
    // itself that the extension is gone.
    ASSERT_TRUE(h.ok()) << h.error().Message();
    ipnlocal::testing::BackendAccess::setExtHost(*b_, *h);
  }

  ipnlocal::testing::TestSystem sys_;
  std::shared_ptr<LocalBackend> b_;
};

TEST_F(AcmeBackendTest, RegisteredFeatureFillsEverySlotAndMakesTheExtension) {
  EXPECT_TRUE(feature::IsRegistered("acme"));
  EXPECT_TRUE(AcmeDefinitionRegistered());
  EXPECT_EQ(SlotsSet(), 7);
  ipnlocal::ExtensionHost::Init(b_->extHost());
  std::shared_ptr<extension> ext = ipnlocal::GetExt<extension>(b_->extHost());
  ASSERT_NE(ext, nullptr);
  // No other extension is registered in this test program; linking one in would change this count.
  ASSERT_EQ(b_->extHost()->Extensions().size(), 1u);
  EXPECT_EQ(b_->extHost()->Extensions()[0]->Name(), "acme");
}

TEST_F(AcmeBackendTest, CertificatesComeThroughTheSlotsAndRateLimitsConvert) {
  httpapi::Header retry;
  retry.Set("Retry-After", "2");
  // The prefix puts the authority's answer one level down the chain, as a failed order would, so
  // the conversion has to search for it.
  const Error limited = Errorf(
      "CreateOrder: %w",
      Error(ParseProblem(R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"slow down"})", 429, retry)));
  const Error other = Error::New("no such name here");
  // The slot hands the getter to the extension, which uses it in place of the store and the
  // authority. The domain name selects the outcome.
  ipnlocal::HookConfigureCertsForTest.GetOrNil()(
      *b_, [&](const std::string& domain) -> Result<ipnlocal::TLSCertKeyPair> {
        if (domain == "limited.example.com") return limited;
        if (domain == "other.example.com") return other;
        return ipnlocal::TLSCertKeyPair("cert:" + domain, "key", true);
      });

  Result<ipnlocal::TLSCertKeyPair> ok = ipnlocal::GetCertPEM(Background(), *b_, "a.example.com");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->CertPEM, "cert:a.example.com");
  EXPECT_TRUE(ok->Cached);

  Result<ipnlocal::TLSCertKeyPair> rl =
      ipnlocal::GetCertPEMWithValidity(Background(), *b_, "limited.example.com", kHour);
  ASSERT_FALSE(rl.ok());
  const certRateLimitedError* e = As<certRateLimitedError>(rl.error());
  ASSERT_NE(e, nullptr) << rl.error().Message();
  EXPECT_EQ(e->retryAfter, 2 * kSecond);
  // The converted error still wraps the first one, so callers can go on matching the cause.
  EXPECT_TRUE(Is(rl.error(), limited));
  const qvweb::HTTPStatuser* hs = As<qvweb::HTTPStatuser>(rl.error());
  ASSERT_NE(hs, nullptr);
  EXPECT_EQ(hs->HTTPStatus().Code, 429);

  Result<ipnlocal::TLSCertKeyPair> plain = ipnlocal::GetCertPEM(Background(), *b_, "other.example.com");
  ASSERT_FALSE(plain.ok());
  // Compared as a whole: an error that is not a rate limit comes back as the same error, not a
  // wrapped copy.
  EXPECT_EQ(plain.error(), other);
}

TEST_F(AcmeBackendTest, ChallengeProtocolOnlyWhileACertificateIsOffered) {
  std::shared_ptr<extension> ext = ipnlocal::GetExt<extension>(b_->extHost());
  ASSERT_NE(ext, nullptr);
  auto kp = HooksTestChallengeCert("c.example.com");
  std::function<void()> withdraw = ext->storeACMETLSALPNCert("c.example.com", kp);
  const ClientHelloInfo acme_hello{"c.example.com", {"h2", "acme-tls/1"}};
  // The same object that was stored, not an equal copy.
  EXPECT_EQ(ipnlocal::getACMETLSALPNCert(*b_, acme_hello), kp);
  EXPECT_EQ(ipnlocal::getACMETLSALPNProto(*b_, acme_hello), std::make_pair(std::string("acme-tls/1"), true));
  const ClientHelloInfo h2_hello{"c.example.com", {"h2"}};
  // The certificate is still on offer here; it is the client's list, lacking "acme-tls/1", that
  // makes the answer false.
  EXPECT_EQ(ipnlocal::getACMETLSALPNProto(*b_, h2_hello), std::make_pair(std::string(), false));
  withdraw();
  EXPECT_EQ(ipnlocal::getACMETLSALPNProto(*b_, acme_hello), std::make_pair(std::string(), false));
}

// Follows a shutdown from the backend down to a running task, then repeats it by the slot and by a
// direct call to show that both are harmless afterwards.
TEST_F(AcmeBackendTest, BackendShutdownEndsTheExtensionThroughTheHost) {
  ipnlocal::ExtensionHost::Init(b_->extHost());
  std::shared_ptr<extension> ext = ipnlocal::GetExt<extension>(b_->extHost());
  ASSERT_NE(ext, nullptr);
  std::atomic<bool> refresh_cancelled{false}, task_ended{false};
  {
    MutexLock lk(ext->mu);
    ext->certRefreshCancel = [&] { refresh_cancelled = true; };
  }
  // Room for one value lets the task send without waiting for the receiver.
  Chan<Unit> started(1);
  ext->runTracked([&](const Context& ctx) {
    started.Send(Unit{});
    Select(Recv(ctx.Done()));
    task_ended = true;
  });
  started.Recv();
  b_->Shutdown();
  EXPECT_TRUE(refresh_cancelled);
  // Set as the task's last step, so finding it true here shows that the backend's Shutdown waited
  // for the task to finish.
  EXPECT_TRUE(task_ended);
  // The backend's own slot runs it again: nothing left, returns at once.
  ipnlocal::HookShutdownCertRefreshLoop.GetOrNil()(*b_);
  EXPECT_FALSE(ext->Shutdown());
}

// Traces one limit from end to end: "30" in the authority's header becomes a 30-second delay in
// the converted error, and the local API writes it back as "30" beside status 429.
TEST_F(AcmeBackendTest, RateLimitedOrderAnswers429ThroughTheLocalAPI) {
  ipnlocal::ExtensionHost::Init(b_->extHost());
  // Built by hand, not parsed, since only its type, status, detail and header matter here.
  auto problem = std::make_shared<ProblemError>();
  problem->type = "urn:ietf:params:acme:error:rateLimited";
  problem->detail = "too many certificates";
  problem->status = 429;
  problem->header.Set("Retry-After", "30");
  const Error rateLimited(problem);
  ipnlocal::HookConfigureCertsForTest.GetOrNil()(
      *b_, [&](const std::string&) -> Result<ipnlocal::TLSCertKeyPair> { return rateLimited; });

  localapi::EnsureRoutes();
  localapi::Handler h;
  // The certificate route is only for callers allowed to fetch certificates.
  h.PermitCert = true;
  h.set_backend(b_);
  localapi::FlushingRecorder w;
  h.ServeHTTP(w, localapi::LocalRequest("GET", "/localapi/v0/cert/a.example.com?type=pair"));
  EXPECT_EQ(w.rec.code(), 429);
  // The body is the authority's own message, since the converted error passes it through
  // unchanged.
  EXPECT_EQ(w.rec.body(), rateLimited.Message() + "\n");
  EXPECT_EQ(w.rec.sent_header().Get("Retry-After"), "30");
}

TEST_F(AcmeBackendTest, StatusRouteGoesToTheExtension) {
  ipnlocal::ExtensionHost::Init(b_->extHost());
  c2n::Handler route = c2n::LookupC2N("GET /tls-cert-status");
  ASSERT_TRUE(route);
  httpapi::ResponseRecorder w;
  httpapi::Request r;
  r.raw_query = "domain=a.example.com";
  route(*b_, w, r);
  // The test backend has no state directory, so no store.
  EXPECT_EQ(w.code(), 500);
  // This text comes from looking up the store, so the request did get past the route and the slot
  // to the extension.
  EXPECT_EQ(w.body(), "no CorvaneVarRoot\n");
}

TEST_F(AcmeBackendTest, BackendWithoutTheExtensionSaysSo) {
  DropExtension();
  // Also catches a DropExtension that failed, which would otherwise let the checks below run
  // against the real extension.
  ASSERT_EQ(ipnlocal::GetExt<extension>(b_->extHost()), nullptr);

  Result<ipnlocal::TLSCertKeyPair> pair = ipnlocal::GetCertPEM(Background(), *b_, "a.example.com");
  ASSERT_FALSE(pair.ok());
  // Compared in full: the missing-extension error is returned before any rate-limit conversion.
  EXPECT_EQ(pair.error().Message(), "acme extension not registered on this LocalBackend");

  const ClientHelloInfo hello{"a.example.com", {"acme-tls/1"}};
  EXPECT_EQ(ipnlocal::getACMETLSALPNCert(*b_, hello), nullptr);
  EXPECT_EQ(ipnlocal::getACMETLSALPNProto(*b_, hello), std::make_pair(std::string(), false));

  httpapi::ResponseRecorder w;
  ipnlocal::HookHandleC2NTLSCertStatus.GetOrNil()(*b_, w, httpapi::Request{});
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(), "acme extension not registered on this LocalBackend\n");

  // The remaining slots find nothing to act on.
  ipnlocal::HookConfigureCertsForTest.GetOrNil()(*b_, [](const std::string&) -> Result<ipnlocal::TLSCertKeyPair> {
    return ipnlocal::TLSCertKeyPair();
  });
  ipnlocal::HookUpdateCertRefreshLoop.GetOrNil()(*b_, ipn::State::Running, ipn::ServeConfigView());
  ipnlocal::HookShutdownCertRefreshLoop.GetOrNil()(*b_);
  // The getter above would have returned a pair, so a failure here shows that it was dropped and
  // not kept somewhere.
  EXPECT_FALSE(ipnlocal::GetCertPEM(Background(), *b_, "a.example.com").ok());
}

// Runs in a process of its own: the feature registry reads
// QV_DISABLE_FEATURE once.
int DisabledAcmeChild() {
  // Has to precede Init and any other use of the registry, because a later change would not be
  // noticed.
  envknob::Setenv("QV_DISABLE_FEATURE", "acme");
  Init();
  // The registration checks return at once, as the later ones mean nothing if they fail. After the
  // backend exists, failures are kept in rc so that each one is printed and the backend is still
  // shut down.
  const auto fail = [](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
  };
  if (feature::IsRegistered("acme")) return fail("feature registered");
  if (AcmeDefinitionRegistered()) return fail("extension registered");
  if (SlotsSet() != 0) return fail("slots set");
  ipnlocal::testing::TestSystem sys;
  auto b = sys.NewBackend();
  if (!b.ok()) return fail("backend: " + b.error().Message());
  int rc = 0;
  if (ipnlocal::GetExt<extension>((*b)->extHost()) != nullptr) rc = fail("backend has the extension");
  Result<ipnlocal::TLSCertKeyPair> pair = ipnlocal::GetCertPEMWithValidity(Background(), **b, "a.example.com", kHour);
  // This is the backend's own answer to an unfilled slot, and differs from the error given when
  // the slot is filled but the extension is absent.
  if (pair.ok() || pair.error().Message() != "cert support not compiled in this build") {
    rc = fail("GetCertPEM: " + (pair.ok() ? std::string("a pair") : pair.error().Message()));
  }
  const ClientHelloInfo hello{"a.example.com", {"acme-tls/1"}};
  if (ipnlocal::getACMETLSALPNCert(**b, hello) != nullptr) rc = fail("challenge certificate");
  if (ipnlocal::getACMETLSALPNProto(**b, hello) != std::make_pair(std::string(), false)) rc = fail("protocol");
  httpapi::ResponseRecorder w;
  c2n::LookupC2N("GET /tls-cert-status")(**b, w, httpapi::Request{});
  // With the slot unset the route still answers 200 with Missing set, where a filled slot without
  // an extension answers 500.
  if (w.code() != 200 || w.body() != "{\"Missing\":true}" || w.sent_header().Get("Content-Type") != "application/json") {
    rc = fail("status route: " + w.body());
  }
  (*b)->Shutdown();
  return rc;
}

TEST(AcmeDisabled, BackendAnswersCertSupportNotCompiledIn) {
  // The threadsafe style starts the test program again for the child, so registrations made by
  // earlier tests are not carried over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit passes the result on as the exit code without running static destructors or exit
  // handlers.
  EXPECT_EXIT(std::_Exit(DisabledAcmeChild()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halvern::acme
