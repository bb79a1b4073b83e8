// The store, keys and renewal timing with a certificate that Debian's pebble
// issued: the account key made by the store, our CSR, the chain written and
// read back as valid against pebble's root, and the expiry rule taking over
// because pebble 2.4 has no renewal information.
#include <fstream>

#include "envknob/envknob.h"
#include "feature/acme/acme_test_util.h"
#include "feature/acme/extension.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/acme/pebble_test_util.h"

namespace halvern::acme {
namespace {

TEST(CertStorePebble, IssuedWildcardStoredReadAndTimed) {
  pebbletest::PebbleServer pebble;
  if (const std::string why = pebble.Start(); !why.empty()) GTEST_SKIP() << why;
  envknob::Setenv("QV_DEBUG_ACME_DIRECTORY_URL", pebble.DirURL());
  const std::string dir = *certDir(acmetest::NewTempDir("pebblestore"), "");
  certFileStore fs(dir);
  extension ext(logger::Discard);

  Result<std::unique_ptr<acmeAPI>> c = ext.acmeClient(fs);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(acmetest::ModeOf(dir + "/acme-account.key.pem"), 0600);
  ASSERT_TRUE((*c)->Register(Background(), {}).ok());

  const std::string domain = "*.s.example.com";
  Result<Order> o = (*c)->AuthorizeOrder(Background(), {DNS(domain), DNS("s.example.com")}, {});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  for (const std::string& url : o->authz_urls) {
    Result<Authorization> a = (*c)->GetAuthorization(Background(), url);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    for (const Challenge& ch : a->challenges) {
      if (ch.type == "dns-01") {
        ASSERT_TRUE((*c)->Accept(Background(), ch).ok());
      }
    }
  }
  auto [ctx, cancel] = WithTimeout(Background(), 60 * kSecond);
  ASSERT_TRUE((*c)->WaitOrder(ctx, o->uri).ok());
  Result<Signer> key = generateECDSAKey();
  Result<std::string> key_pem = encodeECDSAKey(key->get());
  Result<std::vector<uint8_t>> csr = certRequest(key->get(), domain);
  Result<std::vector<std::vector<uint8_t>>> chain = (*c)->CreateOrderCert(ctx, o->finalize_url, *csr);
  cancel();
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  std::string chain_pem;
  for (const auto& der : *chain) chain_pem += pebbletest::ToPEM(der);
  ASSERT_FALSE(fs.WriteTLSCertAndKey(domain, chain_pem, *key_pem));
  EXPECT_EQ(acmetest::ModeOf(dir + "/wildcard_.s.example.com.crt"), 0644);
  EXPECT_EQ(acmetest::ModeOf(dir + "/wildcard_.s.example.com.key"), 0600);

  // pebble's root is unknown until named.
  const Time now = Time::Now();
  EXPECT_TRUE(Is(fs.Read(domain, now).error(), errCertExpired()));
  std::string root_pem;
  Error err = nstest::Run({"curl", "-sS", "--fail", "--cacert", pebble.ListenerCA(), pebble.RootsURL()}, &root_pem);
  ASSERT_FALSE(err) << err.Message();
  const std::string roots = dir + "/../roots.pem";
  std::ofstream(roots) << acmetest::StoreTestRead(pebble.ListenerCA()) << root_pem;
  envknob::Setenv("QV_DEBUG_ACME_CA_ROOTS", roots);
  Result<TLSCertKeyPair> pair = getCertPEMCached(fs, domain, now);
  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  EXPECT_TRUE(pair->Cached);
  EXPECT_TRUE(validCertPEM("s.example.com", pair->KeyPEM, pair->CertPEM, now));
  EXPECT_FALSE(validCertPEM("t.example.com", pair->KeyPEM, pair->CertPEM, now));

  // No renewal information: the expiry rule decides, and is remembered.
  Result<bool> due = ext.shouldStartDomainRenewal(fs, domain, now, *pair, Duration::zero());
  ASSERT_TRUE(due.ok()) << due.error().Message();
  EXPECT_FALSE(*due);
  {
    MutexLock lk(ext.renewMu);
    EXPECT_EQ(ext.renewCertAt.at(domain), *extension::domainRenewalTimeByExpiry(*pair));
  }
  envknob::Setenv("QV_DEBUG_ACME_DIRECTORY_URL", "");
}

}  // namespace
}  // namespace halvern::acme
