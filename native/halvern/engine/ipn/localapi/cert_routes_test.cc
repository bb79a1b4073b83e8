/*
 * Drives the certificate route through a test handler whose backend is a fake that returns fixed
 * PEM texts or a chosen error. The fake also records how often it was called and with which domain
 * and validity, so the tests check both the HTTP answer and what reached the backend. Each test
 * gets a new fixture, so the call count starts at zero and no error is set.
 */
#include <atomic>

#include "gtest/gtest.h"
#include "ipn/localapi/localapi_test_util.h"
#include "qvweb/qvweb.h"

namespace halvern::localapi {
namespace {

// An error that answers for itself, as a rate limit does.
class certRouteStatusError final : public ErrorImpl, public qvweb::HTTPStatuser {
 public:
  std::string Message() const override { return "too many"; }
  qvweb::HTTPError HTTPStatus() const override {
    httpapi::Header h;
    h.Set("Retry-After", "7");
    return qvweb::HTTPError(429, "acme: 429 rateLimited: too many", Error(), h);
  }
};

class certRouteBackend final : public localapitest::FakeBackend {
 public:
  Result<ipn::TLSCertKeyPair> GetCertPEMWithValidity(const Context&, const std::string& domain,
                                                     Duration min_validity) override {
    calls++;
    lastDomain = domain;
    lastMin = min_validity;
    // The call is counted and its arguments are stored before the error is returned, so a failed
    // fetch is recorded too.
    if (err) return err;
    return ipn::TLSCertKeyPair("CERT\n", "KEY\n", true);
  }
  std::atomic<int> calls{0};
  std::string lastDomain;
  Duration lastMin{};
  Error err;
};

struct CertRouteTest : ::testing::Test {
  // Both members are already built when this body runs, so b can be handed over although it is
  // declared after t.
  CertRouteTest() { t.h.set_backend(b); }
  TestHandler t;
  std::shared_ptr<certRouteBackend> b = std::make_shared<certRouteBackend>();
};

TEST_F(CertRouteTest, BodiesByType) {
  struct Case {
    std::string query;
    std::string body;
  } cases[] = {{"", "CERT\n"}, {"?type=cert", "CERT\n"}, {"?type=crt", "CERT\n"},
               {"?type=key", "KEY\n"}, {"?type=pair", "KEY\nCERT\n"}};
  for (const Case& c : cases) {
    FlushingRecorder w = t.Do("GET", "/localapi/v0/cert/a.x.com" + c.query);
    EXPECT_EQ(w.rec.code(), 200) << c.query;
    EXPECT_EQ(w.rec.body(), c.body) << c.query;
    EXPECT_EQ(w.rec.sent_header().Get("Content-Type"), "text/plain");
  }
  // The query string must not leak into the domain: the last request ended in "?type=pair", yet
  // the backend saw the bare name.
  EXPECT_EQ(b->lastDomain, "a.x.com");
}

TEST_F(CertRouteTest, RefusalsComeBeforeAnyFetch) {
  struct Case {
    std::string target;
    bool write, cert;
    int code;
    std::string body;
  } cases[] = {
      {"/localapi/v0/cert/a.x.com", false, false, 403, "cert access denied\n"},
      {"/localapi/v0/cert/a.x.com?min_validity=x", true, false, 400,
       "invalid validity parameter: time: invalid duration \"x\"\n"},
      {"/localapi/v0/cert/a.x.com?type=der", false, true, 400,
       "invalid type; want \"cert\" (default), \"key\", or \"pair\"\n"},
  };
  // The permissions are set anew for each case. The last two cases hold one permission each, so
  // their 400 comes from the parameter and also shows that either permission gets past the access
  // check.
  for (const Case& c : cases) {
    t.h.PermitWrite = c.write;
    t.h.PermitCert = c.cert;
    FlushingRecorder w = t.Do("GET", c.target);
    EXPECT_EQ(w.rec.code(), c.code) << c.target;
    EXPECT_EQ(w.rec.body(), c.body) << c.target;
  }
  // A bad type has to be caught by the early check; refusing it only while writing the body would
  // leave this count at 1.
  EXPECT_EQ(b->calls, 0);
}

TEST_F(CertRouteTest, MinimumValidityAndPermissions) {
  t.h.PermitWrite = false;
  t.h.PermitCert = true;
  EXPECT_EQ(t.Do("GET", "/localapi/v0/cert/a.x.com?min_validity=0s").rec.code(), 200);
  // An explicit zero is accepted and is not treated as a malformed duration.
  EXPECT_EQ(b->lastMin, Duration::zero());
  EXPECT_EQ(t.Do("GET", "/localapi/v0/cert/a.x.com?min_validity=720h").rec.code(), 200);
  EXPECT_EQ(b->lastMin, 720 * kHour);
}

TEST_F(CertRouteTest, FailuresKeepTheirStatus) {
  b->err = MakeError<certRouteStatusError>();
  FlushingRecorder w = t.Do("GET", "/localapi/v0/cert/a.x.com");
  EXPECT_EQ(w.rec.code(), 429);
  EXPECT_EQ(w.rec.body(), "acme: 429 rateLimited: too many\n");
  EXPECT_EQ(w.rec.sent_header().Get("Retry-After"), "7");
  // This error has no HTTP status of its own, so the route falls back to 500 with the plain
  // message.
  b->err = Error::New("invalid domain");
  w = t.Do("GET", "/localapi/v0/cert/a.x.com");
  EXPECT_EQ(w.rec.code(), 500);
  EXPECT_EQ(w.rec.body(), "invalid domain\n");
}

}  // namespace
}  // namespace halvern::localapi
