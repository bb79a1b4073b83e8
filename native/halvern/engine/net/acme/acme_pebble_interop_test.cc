// The client against Debian's pebble on loopback: accounts, orders of one
// and two identifiers, challenge answers, finalisation and the chain, with
// pebble rejecting a fifth of good nonces so that badNonce retries happen.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/acme/acme.h"
#include "net/netio/socket.h"
#include "net/netip/netip.h"
#include "platform/nstest/nstest.h"
#include "qvtime/duration.h"

namespace halvern::acme {
namespace {

int FreePort() {
  auto ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  if (!ln.ok()) return 0;
  const int port = (*ln)->LocalAddr().ip.port();
  (*ln)->Close();
  return port;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ToPEM(const std::vector<uint8_t>& der) {
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(b64.data()), der.data(), static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

class PebbleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access("/usr/bin/pebble", X_OK) != 0) {
      skip_ = "pebble is not installed (scripts/setup installs it)";
      return;
    }
    std::string tmpl = ::testing::TempDir() + "pebbleXXXXXX";
    dir_ = std::string(mkdtemp(tmpl.data())) + "/";
    // A listener CA and a certificate for localhost and 127.0.0.1.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         dir_ + "ca.key", "-out", dir_ + "ca.pem", "-days", "2", "-subj", "/CN=acme test listener CA"},
        {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         dir_ + "listener.key", "-out", dir_ + "listener.csr", "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", dir_ + "listener.csr", "-CA", dir_ + "ca.pem", "-CAkey", dir_ + "ca.key",
         "-CAcreateserial", "-out", dir_ + "listener.pem", "-days", "2", "-extfile", dir_ + "ext.cnf"},
    };
    std::ofstream(dir_ + "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    for (const auto& argv : steps) {
      if (Error err = nstest::Run(argv)) {
        skip_ = "making the listener certificate: " + err.Message();
        return;
      }
    }
    acme_port_ = FreePort();
    mgmt_port_ = FreePort();
    std::ofstream(dir_ + "pebble.json") << Sprintf(
        R"({"pebble":{"listenAddress":"127.0.0.1:%d","managementListenAddress":"127.0.0.1:%d",)"
        R"("certificate":"%s","privateKey":"%s","httpPort":%d,"tlsPort":%d,"ocspResponderURL":"",)"
        R"("externalAccountBindingRequired":false}})",
        acme_port_, mgmt_port_, dir_ + "listener.pem", dir_ + "listener.key", FreePort(), FreePort());
    nstest::RunOptions opts;
    opts.stdout_path = dir_ + "pebble.log";
    opts.env = {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_VA_ALWAYS_VALID=1", "PEBBLE_WFE_NONCEREJECT=20"};
    Result<nstest::Process> p = nstest::Process::Start({"/usr/bin/pebble", "-config", dir_ + "pebble.json"}, opts);
    if (!p.ok()) {
      skip_ = "starting pebble: " + p.error().Message();
      return;
    }
    pebble_ = new nstest::Process(std::move(*p));
    envknob::Setenv("QV_DEBUG_ACME_CA_ROOTS", dir_ + "ca.pem");
    // Up when the directory answers; bounded by a count of looks.
    for (int i = 0; i < 150; ++i) {
      Client c({.key = Signer(EVP_EC_gen("P-256"), EVP_PKEY_free), .directory_url = DirURL()});
      if (c.Discover(Background()).ok()) return;
      qvtime::Sleep(Background(), 100 * kMillisecond);
    }
    skip_ = "pebble did not come up: " + ReadFileText(dir_ + "pebble.log");
  }
  static void TearDownTestSuite() {
    delete pebble_;
    pebble_ = nullptr;
    envknob::Setenv("QV_DEBUG_ACME_CA_ROOTS", "");
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static std::string DirURL() { return Sprintf("https://localhost:%d/dir", acme_port_); }

  // Registers a new account for key.
  static std::unique_ptr<Client> NewAccount(Signer key) {
    auto c = std::make_unique<Client>(Client::Options{.key = std::move(key), .directory_url = DirURL(),
                                                      .user_agent = "corvaned/test", .poll_interval = 50 * kMillisecond});
    Result<Account> a = c->Register(Background(), {});
    EXPECT_TRUE(a.ok()) << a.error().Message();
    if (a.ok()) {
      EXPECT_EQ(a->status, "valid");
    }
    return c;
  }

  // Orders names, answers each authorisation's challenge of `type` and
  // returns the chain.
  static std::vector<std::vector<uint8_t>> Issue(Client& c, const std::vector<std::string>& names,
                                                  const std::string& type) {
    std::vector<Identifier> ids;
    for (const std::string& n : names) ids.push_back(DNS(n));
    Result<Order> o = c.AuthorizeOrder(Background(), ids, {});
    EXPECT_TRUE(o.ok()) << o.error().Message();
    if (!o.ok()) return {};
    EXPECT_EQ(o->authz_urls.size(), names.size());
    for (const std::string& url : o->authz_urls) {
      Result<Authorization> a = c.GetAuthorization(Background(), url);
      EXPECT_TRUE(a.ok()) << a.error().Message();
      if (!a.ok()) return {};
      const Challenge* chal = nullptr;
      for (const Challenge& ch : a->challenges) {
        if (ch.type == type) chal = &ch;
      }
      EXPECT_NE(chal, nullptr) << type;
      if (chal == nullptr) return {};
      if (type == "dns-01") {
        EXPECT_TRUE(DNS01ChallengeRecord(c.Key(), chal->token).ok());
      } else {
        EXPECT_TRUE(TLSALPN01ChallengeCert(c.Key(), chal->token, a->identifier.value).ok());
      }
      Result<Challenge> done = c.Accept(Background(), *chal);
      EXPECT_TRUE(done.ok()) << done.error().Message();
    }
    auto [ctx, cancel] = WithTimeout(Background(), 60 * kSecond);
    Result<Order> ready = c.WaitOrder(ctx, o->uri);
    EXPECT_TRUE(ready.ok()) << ready.error().Message();
    if (!ready.ok()) return {};
    // A CSR for the names, made by openssl.
    const std::string tag = std::to_string(counter_++);
    std::string san = "subjectAltName=";
    for (size_t i = 0; i < names.size(); ++i) san += (i ? ",DNS:" : "DNS:") + names[i];
    Error err = nstest::Run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                             "-keyout", dir_ + tag + ".key", "-out", dir_ + tag + ".csr", "-outform", "DER", "-subj",
                             "/CN=" + names.front(), "-addext", san});
    EXPECT_FALSE(err) << err.Message();
    const std::string csr = ReadFileText(dir_ + tag + ".csr");
    Result<std::vector<std::vector<uint8_t>>> chain = c.CreateOrderCert(
        ctx, ready->finalize_url, std::span(reinterpret_cast<const uint8_t*>(csr.data()), csr.size()));
    cancel();
    EXPECT_TRUE(chain.ok()) << chain.error().Message();
    return chain.ok() ? *chain : std::vector<std::vector<uint8_t>>{};
  }

  // openssl verify of the chain against pebble's root, for the names.
  static void ExpectChainVerifies(const std::vector<std::vector<uint8_t>>& chain, const std::string& name) {
    ASSERT_GE(chain.size(), 2u);
    const std::string tag = std::to_string(counter_++);
    std::ofstream(dir_ + tag + "leaf.pem") << ToPEM(chain[0]);
    std::string inter;
    for (size_t i = 1; i < chain.size(); ++i) inter += ToPEM(chain[i]);
    std::ofstream(dir_ + tag + "inter.pem") << inter;
    Error err = nstest::Run({"curl", "-sS", "--fail", "--cacert", dir_ + "ca.pem", "-o", dir_ + tag + "root.pem",
                             Sprintf("https://localhost:%d/roots/0", mgmt_port_)});
    ASSERT_FALSE(err) << err.Message();
    std::string out;
    err = nstest::Run({"openssl", "verify", "-CAfile", dir_ + tag + "root.pem", "-untrusted", dir_ + tag + "inter.pem",
                       "-verify_hostname", name, dir_ + tag + "leaf.pem"},
                      &out);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_THAT(out, ::testing::HasSubstr(": OK"));
  }

  static inline std::string skip_;
  static inline std::string dir_;
  static inline int acme_port_ = 0;
  static inline int mgmt_port_ = 0;
  static inline int counter_ = 0;
  static inline nstest::Process* pebble_ = nullptr;
};

TEST_F(PebbleTest, RegisterLookUpAndIssueOneName) {
  Signer key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Client fresh({.key = key, .directory_url = DirURL()});
  Result<Account> none = fresh.GetReg(Background());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Is(none.error(), ErrNoAccount())) << none.error().Message();

  std::unique_ptr<Client> c = NewAccount(key);
  // The same key looks up the same account, and registering again says so.
  Client again({.key = key, .directory_url = DirURL()});
  Result<Account> found = again.GetReg(Background());
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(found->status, "valid");
  EXPECT_TRUE(Is(again.Register(Background(), {}).error(), ErrAccountAlreadyExists()));

  ExpectChainVerifies(Issue(*c, {"one.example.com"}, "dns-01"), "one.example.com");
}

TEST_F(PebbleTest, RSAAccountIssuesTwoNamesWithTLSALPN) {
  std::unique_ptr<Client> c = NewAccount(Signer(EVP_RSA_gen(2048), EVP_PKEY_free));
  const auto chain = Issue(*c, {"two.example.com", "www.two.example.com"}, "tls-alpn-01");
  ExpectChainVerifies(chain, "www.two.example.com");
}

TEST_F(PebbleTest, WildcardOrderUsesDNS01) {
  std::unique_ptr<Client> c = NewAccount(Signer(EVP_EC_gen("P-256"), EVP_PKEY_free));
  ExpectChainVerifies(Issue(*c, {"*.w.example.com", "w.example.com"}, "dns-01"), "x.w.example.com");
}

// Without the listener CA the authority's certificate is not trusted.
TEST_F(PebbleTest, UntrustedListenerRefused) {
  envknob::Setenv("QV_DEBUG_ACME_CA_ROOTS", "");
  Client c({.key = Signer(EVP_EC_gen("P-256"), EVP_PKEY_free), .directory_url = DirURL()});
  Result<Directory> d = c.Discover(Background());
  envknob::Setenv("QV_DEBUG_ACME_CA_ROOTS", dir_ + "ca.pem");
  ASSERT_FALSE(d.ok());
  EXPECT_THAT(d.error().Message(), ::testing::HasSubstr("x509"));
}

// pebble 2.4 offers no renewal information: the request fails.
TEST_F(PebbleTest, NoRenewalInfo) {
  std::unique_ptr<Client> c = NewAccount(Signer(EVP_EC_gen("P-256"), EVP_PKEY_free));
  const auto chain = Issue(*c, {"ari.example.com"}, "dns-01");
  ASSERT_FALSE(chain.empty());
  Result<RenewalInfo> ri = c->GetRenewalInfo(Background(), chain[0]);
  EXPECT_FALSE(ri.ok());
}

}  // namespace
}  // namespace halvern::acme
