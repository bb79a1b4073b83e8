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
#include "net/acme/pebble_test_util.h"
#include "net/netio/socket.h"
#include "net/netip/netip.h"
#include "platform/nstest/nstest.h"
#include "qvtime/duration.h"

namespace halvern::acme {
namespace {

using pebbletest::ReadFileText;
using pebbletest::ToPEM;

// One server serves the whole suite through static members, so accounts made by one test still
// exist in the next; each test therefore generates its own account key. Helpers that return a
// value use EXPECT with an early return, because gtest's ASSERT macros only compile in functions
// returning void.
class PebbleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pebble_ = new pebbletest::PebbleServer();
    // The text Start returns is the reason to skip; empty means the server is up and the tests may
    // run.
    skip_ = pebble_->Start();
    dir_ = pebble_->dir();
  }
  static void TearDownTestSuite() {
    delete pebble_;
    pebble_ = nullptr;
  }
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so bodies may use the server
    // without checking for it.
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static std::string DirURL() { return pebble_->DirURL(); }

  // Registers a new account for key.
  static std::unique_ptr<Client> NewAccount(Signer key) {
    auto c = std::make_unique<Client>(Client::Options{.key = std::move(key), .directory_url = DirURL(),
                                                      .user_agent = "corvaned/test", .poll_interval = 50 * kMillisecond});
    // Registering here also makes the account URL known to the client, which later requests sign
    // with. The client is returned even when registration fails, so callers need no null check and
    // see the failure in their next step.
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
    // One authorisation is expected per name, even where a wildcard and its base name share a
    // domain: "*.w.example.com" and "w.example.com" give two.
    EXPECT_EQ(o->authz_urls.size(), names.size());
    for (const std::string& url : o->authz_urls) {
      Result<Authorization> a = c.GetAuthorization(Background(), url);
      EXPECT_TRUE(a.ok()) << a.error().Message();
      if (!a.ok()) return {};
      // Points into `a`, so it is valid only within this pass of the loop. If several challenges
      // had the wanted type, the last would be taken.
      const Challenge* chal = nullptr;
      for (const Challenge& ch : a->challenges) {
        if (ch.type == type) chal = &ch;
      }
      EXPECT_NE(chal, nullptr) << type;
      if (chal == nullptr) return {};
      // The answer is computed only to show that it can be built for this key and token; this
      // function neither publishes the record nor serves the certificate. Any type other than
      // "dns-01" takes the TLS-ALPN-01 branch.
      if (type == "dns-01") {
        EXPECT_TRUE(DNS01ChallengeRecord(c.Key(), chal->token).ok());
      } else {
        EXPECT_TRUE(TLSALPN01ChallengeCert(c.Key(), chal->token, a->identifier.value).ok());
      }
      Result<Challenge> done = c.Accept(Background(), *chal);
      EXPECT_TRUE(done.ok()) << done.error().Message();
    }
    // A single deadline of 60 seconds covers both the wait for "ready" and the later finalisation
    // and download, with the openssl run in between counted too.
    auto [ctx, cancel] = WithTimeout(Background(), 60 * kSecond);
    Result<Order> ready = c.WaitOrder(ctx, o->uri);
    EXPECT_TRUE(ready.ok()) << ready.error().Message();
    if (!ready.ok()) return {};
    // A CSR for the names, made by openssl.
    const std::string tag = std::to_string(counter_++);
    std::string san = "subjectAltName=";
    for (size_t i = 0; i < names.size(); ++i) san += (i ? ",DNS:" : "DNS:") + names[i];
    // Makes a fresh certificate key, separate from the account key; "-nodes" leaves it unencrypted
    // so that openssl asks for no passphrase. `names` must not be empty, since the first one
    // becomes the common name.
    Error err = nstest::Run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                             "-keyout", dir_ + tag + ".key", "-out", dir_ + tag + ".csr", "-outform", "DER", "-subj",
                             "/CN=" + names.front(), "-addext", san});
    EXPECT_FALSE(err) << err.Message();
    const std::string csr = ReadFileText(dir_ + tag + ".csr");
    // The span only borrows the bytes of `csr`, which therefore has to outlive the call.
    Result<std::vector<std::vector<uint8_t>>> chain = c.CreateOrderCert(
        ctx, ready->finalize_url, std::span(reinterpret_cast<const uint8_t*>(csr.data()), csr.size()));
    cancel();
    EXPECT_TRUE(chain.ok()) << chain.error().Message();
    // An empty chain stands for failure; the failed expectation above has already been recorded by
    // then.
    return chain.ok() ? *chain : std::vector<std::vector<uint8_t>>{};
  }

  // openssl verify of the chain against pebble's root, for the names.
  static void ExpectChainVerifies(const std::vector<std::vector<uint8_t>>& chain, const std::string& name) {
    // The leaf and at least one issuer are required. A fatal failure here leaves only this helper,
    // and the calling test goes on.
    ASSERT_GE(chain.size(), 2u);
    const std::string tag = std::to_string(counter_++);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(dir_ + tag + "leaf.pem") << ToPEM(chain[0]);
    std::string inter;
    for (size_t i = 1; i < chain.size(); ++i) inter += ToPEM(chain[i]);
    std::ofstream(dir_ + tag + "inter.pem") << inter;
    // The issuing root is fetched from the running server, while the listener's own CA only
    // secures this download. With "--fail" an HTTP error makes curl fail instead of saving an
    // error page as the root.
    Error err = nstest::Run({"curl", "-sS", "--fail", "--cacert", pebble_->ListenerCA(), "-o", dir_ + tag + "root.pem",
                             pebble_->RootsURL()});
    ASSERT_FALSE(err) << err.Message();
    std::string out;
    // Intermediates are passed as untrusted: they may help to build the path, but it must end at
    // the fetched root. The leaf must also match `name`.
    err = nstest::Run({"openssl", "verify", "-CAfile", dir_ + tag + "root.pem", "-untrusted", dir_ + tag + "inter.pem",
                       "-verify_hostname", name, dir_ + tag + "leaf.pem"},
                      &out);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_THAT(out, ::testing::HasSubstr(": OK"));
  }

  // Empty while the server is usable, otherwise the skip reason.
  static inline std::string skip_;
  static inline std::string dir_;
  static inline int counter_ = 0;
  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite.
  static inline pebbletest::PebbleServer* pebble_ = nullptr;
};

TEST_F(PebbleTest, RegisterLookUpAndIssueOneName) {
  Signer key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  // The lookup has to come before NewAccount registers the same key, or ErrNoAccount could not be
  // seen.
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

// An RSA account key exercises RS256 signing, while the certificate key stays P-256. Verifying the
// second name shows that names beyond the common name reach the certificate.
TEST_F(PebbleTest, RSAAccountIssuesTwoNamesWithTLSALPN) {
  std::unique_ptr<Client> c = NewAccount(Signer(EVP_RSA_gen(2048), EVP_PKEY_free));
  const auto chain = Issue(*c, {"two.example.com", "www.two.example.com"}, "tls-alpn-01");
  ExpectChainVerifies(chain, "www.two.example.com");
}

TEST_F(PebbleTest, WildcardOrderUsesDNS01) {
  std::unique_ptr<Client> c = NewAccount(Signer(EVP_EC_gen("P-256"), EVP_PKEY_free));
  // "x.w.example.com" was never ordered, so it can match only through the wildcard entry.
  ExpectChainVerifies(Issue(*c, {"*.w.example.com", "w.example.com"}, "dns-01"), "x.w.example.com");
}

// Without the listener CA the authority's certificate is not trusted.
TEST_F(PebbleTest, UntrustedListenerRefused) {
  // The variable is read when a client is built, so it must change before `c` is constructed.
  envknob::Setenv("QV_DEBUG_ACME_CA_ROOTS", "");
  Client c({.key = Signer(EVP_EC_gen("P-256"), EVP_PKEY_free), .directory_url = DirURL()});
  Result<Directory> d = c.Discover(Background());
  // Restored before the first ASSERT, which could otherwise return early and leave later tests
  // without the listener CA.
  envknob::Setenv("QV_DEBUG_ACME_CA_ROOTS", pebble_->ListenerCA());
  ASSERT_FALSE(d.ok());
  EXPECT_THAT(d.error().Message(), ::testing::HasSubstr("x509"));
}

// pebble 2.4 offers no renewal information: the request fails.
TEST_F(PebbleTest, NoRenewalInfo) {
  std::unique_ptr<Client> c = NewAccount(Signer(EVP_EC_gen("P-256"), EVP_PKEY_free));
  const auto chain = Issue(*c, {"ari.example.com"}, "dns-01");
  // Issue returns an empty chain on failure, so this guards the chain[0] below.
  ASSERT_FALSE(chain.empty());
  Result<RenewalInfo> ri = c->GetRenewalInfo(Background(), chain[0]);
  EXPECT_FALSE(ri.ok());
}

}  // namespace
}  // namespace halvern::acme
