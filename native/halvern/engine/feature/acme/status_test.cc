#include <regex>

#include "feature/acme/cert_test_util.h"
#include "gtest/gtest.h"

namespace halvern::acme {
namespace {

std::string StatusBody(extension& ext, acmetest::FakeCertBackend& b, const std::string& query, int* code = nullptr) {
  httpapi::ResponseRecorder w;
  httpapi::Request r;
  r.path = "/tls-cert-status";
  r.raw_query = query;
  ext.handleC2NTLSCertStatus(b, w, r);
  if (code) *code = w.code();
  return w.body();
}

TEST(CertStatus, GoldenBodies) {
  acmetest::TestCA ca;
  acmetest::ScopedRoots roots(ca.RootPath());
  acmetest::FakeCertBackend b({"a.x.com", "e.x.com"}, Time::Now().Add(kMinute));
  extension ext(logger::Discard);
  auto cs = *b.CertStore();

  int code = 0;
  EXPECT_EQ(StatusBody(ext, b, "domain=a.x.com", &code), "{\"Error\":\"no certificate\",\"Missing\":true}\n");
  EXPECT_EQ(code, 200);

  acmetest::TestCA::Leaf valid = ca.Issue({"a.x.com"}, 90);
  ASSERT_FALSE(cs->WriteTLSCertAndKey("a.x.com", valid.cert_pem, valid.key_pem));
  const tlsconn::Certificate leaf = *parseCertificate(TLSCertKeyPair(valid.cert_pem, valid.key_pem, true));
  const std::string body = StatusBody(ext, b, "domain=a.x.com");
  const std::regex form(
      R"(\{"Valid":true,"NotBefore":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","NotAfter":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\n)");
  EXPECT_TRUE(std::regex_match(body, form)) << body;
  EXPECT_NE(body.find(leaf.NotAfter().UTC().FormatRFC3339Nano()), std::string::npos) << body;

  acmetest::TestCA::Leaf shortLived = ca.Issue({"e.x.com"}, 1);
  ASSERT_FALSE(cs->WriteTLSCertAndKey("e.x.com", shortLived.cert_pem, shortLived.key_pem));
  b.clock->Advance(2 * kDay);
  EXPECT_EQ(StatusBody(ext, b, "domain=e.x.com"), "{\"Error\":\"cert expired\",\"Expired\":true}\n");

  EXPECT_EQ(StatusBody(ext, b, "domain=nodot"), "{\"Error\":\"invalid domain \\\"nodot\\\"\"}\n");
  EXPECT_EQ(StatusBody(ext, b, "", &code), "no 'domain'\n");
  EXPECT_EQ(code, 400);
  // Reading the status issues nothing and raises no warning.
  EXPECT_FALSE(b.tracker.IsUnhealthy(certPendingWarnable()));
}

}  // namespace
}  // namespace halvern::acme
