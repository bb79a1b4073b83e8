#include "feature/acme/store.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "envknob/envknob.h"
#include "feature/acme/acme_test_util.h"
#include "feature/acme/extension.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "ipn/store/mem/mem.h"
#include "platform/nstest/nstest.h"

namespace halvern::acme {
namespace {

using ::testing::HasSubstr;

using acmetest::ModeOf;
using acmetest::NewTempDir;
using acmetest::ScopedRoots;
using acmetest::StoreTestRead;
using acmetest::TestCA;

TEST(CertStore, DomainCheck) {
  const std::pair<const char*, bool> cases[] = {
      {"node.corvnet.example", true}, {"*.node.example", true}, {"a.b", true},
      {"", false},                    {"nodot", false},        {"a..b", false},
      {"a:b.c", false},               {"a/b.c", false},        {"a\\b.c", false},
      {"*.single", false},            {"a.*.b", false},        {"**.a.b", false},
      {"*.a*.b", false},              {"*a.b.c", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(validLookingCertDomain(name), want) << name;
  EXPECT_FALSE(validLookingCertDomain(std::string("a.b\0c", 5)));
}

TEST(CertStore, DirectoryNamesAndModes) {
  const std::string root = NewTempDir("var") + "/deeper/var";
  EXPECT_EQ(certDir("", "").error().Message(), "no CorvaneVarRoot");
  Result<std::string> dir = certDir(root, "/unused");
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  EXPECT_EQ(*dir, root + "/certs");
  EXPECT_EQ(ModeOf(*dir), 0700);
  // A wider directory is narrowed again.
  ASSERT_EQ(chmod(dir->c_str(), 0755), 0);
  ASSERT_TRUE(certDir(root, "").ok());
  EXPECT_EQ(ModeOf(*dir), 0700);
  // Without a var root the shared directory serves.
  const std::string shared = NewTempDir("shared");
  EXPECT_EQ(*certDir("", shared), shared + "/certs");

  certFileStore fs(*dir);
  ASSERT_FALSE(fs.WriteTLSCertAndKey("*.w.example.com", "CERT", "KEY"));
  ASSERT_FALSE(fs.WriteACMEKey("ACCOUNT"));
  EXPECT_EQ(ModeOf(*dir + "/wildcard_.w.example.com.crt"), 0644);
  EXPECT_EQ(ModeOf(*dir + "/wildcard_.w.example.com.key"), 0600);
  EXPECT_EQ(ModeOf(*dir + "/acme-account.key.pem"), 0600);
  EXPECT_EQ(*fs.ACMEKey(), "ACCOUNT");
}

TEST(CertStore, ReadDecidesValidity) {
  TestCA ca;
  const std::string dir = *certDir(NewTempDir("read"), "");
  certFileStore fs(dir);
  const TestCA::Leaf good = ca.Issue({"a.example.com"});
  const TestCA::Leaf other_name = ca.Issue({"b.example.com"});
  const TestCA::Leaf unknown_root = ca.Issue({"c.example.com"}, 90, "other");
  const TestCA::Leaf another = ca.Issue({"d.example.com"});
  const TestCA::Leaf h = ca.Issue({"h.example.com"});
  // After every leaf's start of validity.
  const Time now = Time::Now().Add(kSecond);
  ASSERT_FALSE(fs.WriteTLSCertAndKey("a.example.com", good.cert_pem, good.key_pem));

  // The test root is trusted only when named.
  EXPECT_TRUE(Is(fs.Read("a.example.com", now).error(), errCertExpired()));
  ScopedRoots roots(ca.RootPath());
  Result<TLSCertKeyPair> pair = fs.Read("a.example.com", now);
  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  EXPECT_TRUE(pair->Cached);
  EXPECT_EQ(pair->CertPEM, good.cert_pem);

  const std::string broken_block = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name, domain, cert, key;
    Time at;
  } cases[] = {
      {"expired", "a.example.com", good.cert_pem, good.key_pem, now.Add(91 * 24 * kHour)},
      {"not yet valid", "a.example.com", good.cert_pem, good.key_pem, now.Add(-48 * kHour)},
      {"other name", "e.example.com", other_name.cert_pem, other_name.key_pem, now},
      {"unknown root", "c.example.com", unknown_root.cert_pem, unknown_root.key_pem, now},
      {"other key", "d.example.com", another.cert_pem, good.key_pem, now},
      {"broken", "f.example.com", broken_block, good.key_pem, now},
      {"broken second block", "h.example.com", h.cert_pem + broken_block, h.key_pem, now},
      {"empty", "g.example.com", "", good.key_pem, now},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(fs.WriteTLSCertAndKey(c.domain, c.cert, c.key));
    Result<TLSCertKeyPair> r = fs.Read(c.domain, c.at);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(Is(r.error(), errCertExpired())) << c.name << ": " << r.error().Message();
  }

  // The same leaf without the broken block is valid.
  ASSERT_FALSE(fs.WriteTLSCertAndKey("h.example.com", h.cert_pem, h.key_pem));
  EXPECT_TRUE(fs.Read("h.example.com", now).ok());
  // A lone certificate reads as missing.
  ASSERT_FALSE(fs.WriteCert("lone.example.com", good.cert_pem));
  EXPECT_TRUE(Is(fs.Read("lone.example.com", now).error(), ipn::ErrStateNotExist()));
  EXPECT_TRUE(Is(fs.Read("none.example.com", now).error(), ipn::ErrStateNotExist()));
  EXPECT_EQ(getCertPEMCached(fs, "a..example.com", now).error().Message(), R"(invalid domain "a..example.com")");
  EXPECT_TRUE(getCertPEMCached(fs, "a.example.com", now).ok());
}

// A state store offering the optional capabilities.
class CapableStore final : public ipn::StateStore, public TLSCertKeyWriter, public ARIReplacesAllower {
 public:
  Result<std::string> ReadState(const ipn::StateKey& key) override { return inner.ReadState(key); }
  Error WriteState(const ipn::StateKey& key, std::optional<std::string_view> value) override {
    return inner.WriteState(key, value);
  }
  Error WriteTLSCertAndKey(const std::string& domain, std::string_view cert, std::string_view key) override {
    written = domain;
    return inner.WriteState("cap/" + domain, std::string(cert) + std::string(key));
  }
  Result<bool> ShouldUseARIReplacesForRenewal(const std::string&) override { return false; }
  ipn::store::mem::Store inner;
  std::string written;
};

TEST(CertStore, StateStoreKind) {
  TestCA ca;
  ScopedRoots roots(ca.RootPath());
  auto mem = std::make_shared<ipn::store::mem::Store>();
  certStateStore ss(mem);
  const TestCA::Leaf w = ca.Issue({"*.w.example.com", "w.example.com"});
  ASSERT_FALSE(ss.WriteTLSCertAndKey("*.w.example.com", w.cert_pem, w.key_pem));
  EXPECT_EQ(*mem->ReadState("*.w.example.com.crt"), w.cert_pem);
  EXPECT_EQ(*mem->ReadState("*.w.example.com.key"), w.key_pem);
  EXPECT_TRUE(ss.Read("*.w.example.com", Time::Now()).ok());
  EXPECT_TRUE(Is(ss.Read("x.example.com", Time::Now()).error(), ipn::ErrStateNotExist()));
  EXPECT_TRUE(Is(ss.ACMEKey().error(), ipn::ErrStateNotExist()));
  ASSERT_FALSE(ss.WriteACMEKey("K"));
  EXPECT_EQ(*mem->ReadState("acme-account.key.pem"), "K");
  EXPECT_TRUE(*ss.ShouldUseARIReplacesForRenewal("w"));

  auto cap = std::make_shared<CapableStore>();
  certStateStore cs(cap);
  ASSERT_FALSE(cs.WriteTLSCertAndKey("a.example.com", "C", "K"));
  EXPECT_EQ(cap->written, "a.example.com");
  EXPECT_FALSE(*cs.ShouldUseARIReplacesForRenewal("a.example.com"));

  // Only a "k8s" node with a store of another kind keeps certificates there.
  const std::string var = NewTempDir("kind");
  EXPECT_NE(dynamic_cast<certStateStore*>(getCertStore(cap, "k8s", var, "")->get()), nullptr);
  EXPECT_NE(dynamic_cast<certFileStore*>(getCertStore(cap, "", var, "")->get()), nullptr);
  EXPECT_NE(dynamic_cast<certFileStore*>(getCertStore(mem, "k8s", var, "")->get()), nullptr);
  EXPECT_FALSE(getCertStore(cap, "", "", "").ok());
}

TEST(CertKeys, ParsePrivateKeyForms) {
  const std::string dir = NewTempDir("keys");
  auto make = [&](const std::vector<std::string>& argv) { TestCA::Run(argv); };
  make({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", dir + "/rsa8.pem"});
  make({"openssl", "rsa", "-in", dir + "/rsa8.pem", "-traditional", "-out", dir + "/rsa1.pem"});
  make({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", dir + "/ec8.pem"});
  make({"openssl", "ec", "-in", dir + "/ec8.pem", "-out", dir + "/sec1.pem"});
  make({"openssl", "genpkey", "-algorithm", "ED25519", "-out", dir + "/ed.pem"});
  const std::pair<std::string, std::string> cases[] = {
      {"rsa8.pem", "PRIVATE KEY"}, {"rsa1.pem", "RSA PRIVATE KEY"},       {"ec8.pem", "PRIVATE KEY"},
      {"sec1.pem", "EC PRIVATE KEY"}, {"ed.pem", "PRIVATE KEY"},
  };
  for (const auto& [file, type] : cases) {
    const std::string pem = StoreTestRead(dir + "/" + file);
    std::string_view rest = pem;
    std::optional<PEMBlock> b = decodePEMBlock(&rest);
    ASSERT_TRUE(b.has_value()) << file;
    EXPECT_EQ(b->type, type);
    Result<Signer> k = parsePrivateKey(b->bytes);
    if (file == "ed.pem") {
      ASSERT_FALSE(k.ok());
      EXPECT_THAT(k.error().Message(), HasSubstr("unknown private key type in PKCS#8"));
    } else {
      EXPECT_TRUE(k.ok()) << file << ": " << k.error().Message();
    }
  }
  EXPECT_FALSE(parsePrivateKey(std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01, 0x00}).ok());
  EXPECT_FALSE(parsePrivateKey({}).ok());

  // Our own form round-trips.
  Result<Signer> k = generateECDSAKey();
  Result<std::string> pem = encodeECDSAKey(k->get());
  ASSERT_TRUE(pem.ok());
  EXPECT_THAT(*pem, HasSubstr("-----BEGIN EC PRIVATE KEY-----"));
  std::string_view rest = *pem;
  Result<Signer> back = parsePrivateKey(decodePEMBlock(&rest)->bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(EVP_PKEY_eq(k->get(), back->get()), 1);
}

TEST(CertKeys, CertificateRequestVerifies) {
  const std::string dir = NewTempDir("csr");
  Result<Signer> k = generateECDSAKey();
  Result<std::vector<uint8_t>> der = certRequest(k->get(), "*.w.example.com");
  ASSERT_TRUE(der.ok());
  std::ofstream(dir + "/r.der", std::ios::binary).write(reinterpret_cast<const char*>(der->data()),
                                                       static_cast<std::streamsize>(der->size()));
  std::string out;
  Error err = nstest::Run({"openssl", "req", "-verify", "-text", "-noout", "-inform", "DER", "-in", dir + "/r.der"}, &out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(out, HasSubstr("CN = *.w.example.com"));
  EXPECT_THAT(out, HasSubstr("DNS:*.w.example.com, DNS:w.example.com"));
}

TEST(CertKeys, ParseCertificateErrors) {
  EXPECT_EQ(parseCertificate(TLSCertKeyPair("", "", false)).error().Message(), "error parsing certificate PEM");
  Result<std::string> pem = encodeECDSAKey(generateECDSAKey()->get());
  EXPECT_EQ(parseCertificate(TLSCertKeyPair(*pem, "", false)).error().Message(),
            R"(PEM block is "EC PRIVATE KEY", not a CERTIFICATE)");
  EXPECT_FALSE(
      parseCertificate(TLSCertKeyPair("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "", false))
          .ok());
}

TEST(CertKeys, AccountKeyCreatedOnceAndNeverReplaced) {
  const std::string dir = *certDir(NewTempDir("acct"), "");
  certFileStore fs(dir);
  extension ext(logger::Discard);
  Result<Signer> k1 = ext.acmeKey(fs);
  ASSERT_TRUE(k1.ok()) << k1.error().Message();
  EXPECT_EQ(ModeOf(dir + "/acme-account.key.pem"), 0600);
  EXPECT_THAT(StoreTestRead(dir + "/acme-account.key.pem"), HasSubstr("BEGIN EC PRIVATE KEY"));
  Result<Signer> k2 = ext.acmeKey(fs);
  ASSERT_TRUE(k2.ok());
  EXPECT_EQ(EVP_PKEY_eq(k1->get(), k2->get()), 1);

  // Unusable key files are refused and left as they are.
  TestCA ca;
  const std::string cert_only = StoreTestRead(ca.RootPath());
  for (const std::string& bad : {std::string(), cert_only, std::string("garbage")}) {
    ASSERT_FALSE(fs.WriteACMEKey(bad));
    Result<Signer> k = ext.acmeKey(fs);
    ASSERT_FALSE(k.ok());
    EXPECT_THAT(k.error().Message(), HasSubstr("invalid account key"));
    EXPECT_EQ(StoreTestRead(dir + "/acme-account.key.pem"), bad);
  }
  // A PKCS #1 RSA key made elsewhere serves.
  TestCA::Run({"openssl", "genrsa", "-traditional", "-out", dir + "/rsa.pem", "2048"});
  ASSERT_FALSE(fs.WriteACMEKey(StoreTestRead(dir + "/rsa.pem")));
  Result<Signer> rsa = ext.acmeKey(fs);
  ASSERT_TRUE(rsa.ok()) << rsa.error().Message();
  EXPECT_EQ(EVP_PKEY_get_base_id(rsa->get()), EVP_PKEY_RSA);

  // The client carries the key, or names the key's failure.
  ASSERT_FALSE(fs.WriteACMEKey(""));
  EXPECT_THAT(ext.acmeClient(fs).error().Message(), HasSubstr("acmeKey: "));
}

}  // namespace
}  // namespace halvern::acme
