/*
 * Exercises the ACME client's encodings, document parsers and request flow without a real
 * authority. Encoding tests compare against RFC examples or let OpenSSL check the result
 * independently, and parser tests feed literal documents. Client tests run a real Client against
 * FakeCA, a loopback HTTP server whose mutex-guarded fields script its next answers and record
 * requests. A test sets those fields in a short scope and releases the lock before calling the
 * client, because the request handler takes the same lock. Certificate tests also need the openssl
 * command line tool.
 */
#include "net/acme/acme.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/sprintf.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/httpapi/httpdate.h"
#include "net/httpserve/httpserve.h"
#include "net/netio/socket.h"
#include "net/netip/netip.h"
#include "platform/nstest/nstest.h"

namespace halvern::acme {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

// EVP_PKEY_free is the deleter, so the key is released with its last shared owner.
Signer NewECKey() { return Signer(EVP_EC_gen("P-256"), EVP_PKEY_free); }
Signer NewRSAKey() { return Signer(EVP_RSA_gen(2048), EVP_PKEY_free); }

// Decodes well-formed unpadded base64url by restoring the ordinary alphabet and padding, as
// EVP_DecodeBlock accepts only whole groups of four.
std::string Unb64url(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  std::string out(s.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<uint8_t*>(out.data()), reinterpret_cast<const uint8_t*>(s.data()),
                                static_cast<int>(s.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes. "Zg" is padded to "Zg==" and yields 3
  // bytes; taking off the two "=" leaves 1, the "f".
  out.resize(static_cast<size_t>(n) - std::count(s.begin(), s.end(), '='));
  return out;
}

// Makes a self-signed P-256 certificate with RFC 9773's example authority
// key identifier and serial; its DER bytes.
std::vector<uint8_t> AriExampleCert(const std::string& dir) {
  // The certificate is its own issuer, so the authority key identifier repeats the subject key
  // identifier given here. The serial 0x87654321 has its top bit set, so DER puts a zero octet
  // before it, a case ARICertID has to keep.
  Error err = nstest::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                           "-keyout", dir + "k.pem", "-out", dir + "c.der", "-outform", "DER", "-days", "1", "-subj",
                           "/CN=x", "-set_serial", "0x87654321", "-addext",
                           "subjectKeyIdentifier=69:88:5B:6B:87:46:40:41:E1:B3:7B:84:7B:A0:AE:2C:DE:01:C8:D4",
                           "-addext", "authorityKeyIdentifier=keyid:always"});
  EXPECT_FALSE(err) << err.Message();
  std::ifstream in(dir + "c.der", std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The directories AcmeTestDir made, removed when the program exits.
struct AcmeTestDirs {
  std::vector<std::string> dirs;
  ~AcmeTestDirs() {
    // The error_code overload ignores a failed removal instead of throwing out of a destructor.
    std::error_code ec;
    for (const std::string& d : dirs) std::filesystem::remove_all(d, ec);
  }
};

std::string AcmeTestDir() {
  // Built on the first call and destroyed at normal exit, so every directory outlives the test
  // that asked for it.
  static AcmeTestDirs made;
  std::string tmpl = ::testing::TempDir() + "acmeXXXXXX";
  // mkdtemp replaces the six X's in place, so afterwards `tmpl` holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl;
    return tmpl + "/";
  }
  // Kept without the trailing slash; the returned path has one so that callers can append file
  // names directly.
  made.dirs.push_back(tmpl);
  return tmpl + "/";
}

TEST(AcmeEncoding, Base64URL) {
  // Input lengths 0 to 3 cover each remainder of a three-byte group, none of them padded. The
  // bytes fb ff split into the values 62, 63 and 60, giving "-_8" and so both characters that
  // differ from plain base64.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xff\xfe\xfd", "__79"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64URL(in), want) << in;
}

// RFC 7638 section 3.1's example key and thumbprint.
TEST(AcmeEncoding, JWKThumbprintMatchesRFC7638) {
  const std::string n = Unb64url(
      "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMs"
      "tn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn"
      "1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw");
  const std::string e = Unb64url("AQAB");
  // Builds a key with only a modulus and exponent, which also shows that a thumbprint needs no
  // private part.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const uint8_t*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const uint8_t*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
  // The builder refers to the two BIGNUMs until this call copies them, so they may not be freed
  // earlier.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(pctx), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
  Result<std::string> tp = JWKThumbprint(key);
  ASSERT_TRUE(tp.ok()) << tp.error().Message();
  EXPECT_EQ(*tp, "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
}

// The signature verifies with the key; jwk before the account is known, kid
// after.
TEST(AcmeEncoding, JWSVerifiesForECAndRSA) {
  // Runs four combinations: each key type, once with an empty kid and once with an account URL.
  for (const Signer& key : {NewECKey(), NewRSAKey()}) {
    const bool ec = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC;
    for (const std::string kid : {"", "https://ca/acct/1"}) {
      Result<std::string> jws = SignJWS(key.get(), kid, "nonce1", "https://ca/x", R"({"a":1})");
      ASSERT_TRUE(jws.ok());
      Json j = Json::parse(*jws);
      Json prot = Json::parse(Unb64url(j["protected"]));
      EXPECT_EQ(prot["alg"], ec ? "ES256" : "RS256");
      EXPECT_EQ(prot["nonce"], "nonce1");
      EXPECT_EQ(prot["url"], "https://ca/x");
      // Exactly one of "jwk" and "kid" may appear, decided by whether kid is empty.
      EXPECT_EQ(prot.contains("jwk"), kid.empty());
      EXPECT_EQ(prot.contains("kid"), !kid.empty());
      EXPECT_EQ(Unb64url(j["payload"]), R"({"a":1})");
      std::string sig = Unb64url(j["signature"]);
      if (ec) {
        // An ES256 signature in a JWS is r and s as 32 big-endian bytes each, whereas OpenSSL
        // verifies the DER form. The block rebuilds that form from the two halves.
        ASSERT_EQ(sig.size(), 64u);
        ECDSA_SIG* es = ECDSA_SIG_new();
        // ECDSA_SIG_set0 takes ownership of both numbers, so freeing `es` releases them too.
        ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const uint8_t*>(sig.data()), 32, nullptr),
                       BN_bin2bn(reinterpret_cast<const uint8_t*>(sig.data()) + 32, 32, nullptr));
        // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which the test must then free.
        uint8_t* der = nullptr;
        const int len = i2d_ECDSA_SIG(es, &der);
        sig.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
        OPENSSL_free(der);
        ECDSA_SIG_free(es);
      }
      // The signature covers the two encoded texts joined by a dot, not their decoded contents, so
      // they are taken unchanged from the JWS.
      const std::string input = j["protected"].get<std::string>() + "." + j["payload"].get<std::string>();
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()), 1);
      EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const uint8_t*>(sig.data()), sig.size(),
                                 reinterpret_cast<const uint8_t*>(input.data()), input.size()),
                1);
      EVP_MD_CTX_free(md);
    }
  }
}

TEST(AcmeEncoding, DNS01IsHashOfKeyAuthorization) {
  Signer key = NewECKey();
  Result<std::string> tp = JWKThumbprint(key.get());
  ASSERT_TRUE(tp.ok());
  // The key authorisation is the token, a dot and the account key's thumbprint.
  const std::string ka = "tok." + *tp;
  uint8_t d[32];
  SHA256(reinterpret_cast<const uint8_t*>(ka.data()), ka.size(), d);
  Result<std::string> rec = DNS01ChallengeRecord(key.get(), "tok");
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(*rec, Base64URL(std::span<const uint8_t>(d, 32)));
  // 32 bytes encode to 43 characters: 30 bytes give 40, and the last 2 give 3 without padding.
  EXPECT_EQ(rec->size(), 43u);
}

// Looks at the certificate twice: through openssl's text output for the critical flag, name and
// curve, then through the parsed extension for the exact digest.
TEST(AcmeChallengeCert, TLSALPN01HasCriticalExtensionAndSAN) {
  Signer key = NewECKey();
  Result<ChallengeCert> cc = TLSALPN01ChallengeCert(key.get(), "tok", "node.example.com");
  ASSERT_TRUE(cc.ok()) << cc.error().Message();
  const std::string dir = AcmeTestDir();
  std::ofstream(dir + "c.pem") << cc->cert_pem;
  std::string text;
  Error err = nstest::Run({"openssl", "x509", "-noout", "-text", "-in", dir + "c.pem"}, &text);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(text, HasSubstr("1.3.6.1.5.5.7.1.31: critical"));
  EXPECT_THAT(text, HasSubstr("DNS:node.example.com"));
  EXPECT_THAT(text, HasSubstr("prime256v1"));
  // The extension holds OCTET STRING(SHA-256(key authorisation)).
  Result<std::string> rec = DNS01ChallengeRecord(key.get(), "tok");  // same digest, base64url
  // d2i_X509 advances the pointer it is given, so it gets a separate variable.
  const uint8_t* p = cc->cert_der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cc->cert_der.size()));
  ASSERT_NE(x, nullptr);
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  const int idx = X509_get_ext_by_OBJ(x, oid, -1);
  // The index is -1 when the extension is absent, so this must hold before the extension is
  // fetched.
  ASSERT_GE(idx, 0);
  const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(X509_get_ext(x, idx));
  // 34 is a two-byte OCTET STRING header (tag and length) plus the 32-byte digest; the comparison
  // below skips those 2 bytes.
  ASSERT_EQ(ASN1_STRING_length(v), 34);
  EXPECT_EQ(Base64URL(std::span<const uint8_t>(ASN1_STRING_get0_data(v) + 2, 32)), *rec);
  ASN1_OBJECT_free(oid);
  X509_free(x);
  // The key is the certificate's, in SEC 1 form.
  EXPECT_THAT(cc->key_pem, HasSubstr("BEGIN EC PRIVATE KEY"));
}

// RFC 9773's example CertID, from a certificate made with that AKI and
// serial.
TEST(AcmeChallengeCert, ARICertIDMatchesRFC9773) {
  const std::vector<uint8_t> der = AriExampleCert(AcmeTestDir());
  Result<std::string> id = ARICertID(der);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  // The first part encodes the 20-byte key identifier in 27 characters. The second encodes 00 87
  // 65 43 21; without the leading zero octet it would not start with "AI".
  EXPECT_EQ(*id, "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE");
  EXPECT_FALSE(ARICertID(std::vector<uint8_t>{1, 2, 3}).ok());
}

TEST(AcmeParse, Documents) {
  // "revokeCert" and "keyChange" are left out here, and the document must still parse.
  Result<Directory> d = ParseDirectory(
      R"({"newNonce":"n","newAccount":"a","newOrder":"o","renewalInfo":"r","meta":{"termsOfService":"t"}})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->renewal_info_url, "r");
  EXPECT_EQ(d->terms_url, "t");
  // Covers empty, wrongly shaped and truncated input, a directory lacking required URLs, and a URL
  // of the wrong JSON type.
  for (const char* bad : {"", "[]", "{", R"({"newNonce":"n"})", R"({"newNonce":1,"newAccount":"a","newOrder":"o"})"}) {
    EXPECT_FALSE(ParseDirectory(bad).ok()) << bad;
  }

  Result<Order> o = ParseOrder(
      R"({"status":"invalid","identifiers":[{"type":"dns","value":"a.b"},{"type":"dns","value":"*.a.b"}],)"
      R"("authorizations":["z1","z2"],"finalize":"f","replaces":"x.y","error":{"type":"urn:ietf:params:acme:error:unauthorized","detail":"no"}})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->identifiers.size(), 2u);
  EXPECT_EQ(o->authz_urls, (std::vector<std::string>{"z1", "z2"}));
  EXPECT_EQ(o->replaces, "x.y");
  EXPECT_THAT(o->error, HasSubstr("unauthorized: no"));
  // An order without a status is refused, since WaitOrder has nothing to decide on without one.
  EXPECT_FALSE(ParseOrder(R"({"identifiers":[]})").ok());

  // The stray 7 in the array must be skipped rather than fail the document: three elements leave
  // two challenges. The last one has no status, which is accepted as well.
  Result<Authorization> a = ParseAuthorization(
      R"({"status":"pending","identifier":{"type":"dns","value":"a.b"},"wildcard":true,)"
      R"("challenges":[{"type":"dns-01","url":"u1","token":"t1","status":"pending"},7,{"type":"tls-alpn-01","url":"u2","token":"t2"}]})");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->wildcard);
  ASSERT_EQ(a->challenges.size(), 2u);
  EXPECT_EQ(a->challenges[1].token, "t2");

  Result<RenewalInfo> ri = ParseRenewalInfo(
      R"({"suggestedWindow":{"start":"2025-01-02T00:00:00Z","end":"2025-01-03T00:00:00Z"},"explanationURL":"e"})");
  ASSERT_TRUE(ri.ok());
  EXPECT_EQ(ri->suggested_end.Sub(ri->suggested_start), 24 * kHour);
  // One unreadable end of the window fails the whole document.
  EXPECT_FALSE(ParseRenewalInfo(R"({"suggestedWindow":{"start":"x","end":"2025-01-03T00:00:00Z"}})").ok());
}

TEST(AcmeParse, ProblemDocuments) {
  httpapi::Header h;
  h.Set("Retry-After", "30");
  auto p = ParseProblem(R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"slow down"})", 429, h);
  EXPECT_EQ(p->Message(), "acme: 429 urn:ietf:params:acme:error:rateLimited: slow down");
  Error err(p);
  // The match looks through the wrapping error and ignores case: ":ratelimited" finds
  // "rateLimited".
  EXPECT_TRUE(IsProblem(Errorf("wrapped: %w", err), ":ratelimited"));
  EXPECT_FALSE(IsProblem(err, ":badNonce"));
  EXPECT_EQ(As<ProblemError>(err)->header.Get("Retry-After"), "30");
  // This body is not JSON, so the message has no type part, and the control byte comes out as "?".
  auto q = ParseProblem("<html>\x01 oops", 502, {});
  EXPECT_EQ(q->Message(), "acme: 502: <html>? oops");
}

TEST(AcmeParse, RetryAfter) {
  // A fixed time on a whole second keeps the date cases exact, as HTTP dates carry no fractions.
  const Time now = Time::Unix(1700000000, 0);
  // An empty `want` differs from a zero wait: "0" asks for no delay, while a negative, fractional
  // or overflowing number and a past date count as no value at all.
  struct Case {
    std::string in;
    std::optional<Duration> want;
  } cases[] = {
      {"", std::nullopt},
      {"0", Duration::zero()},
      {"120", 120 * kSecond},
      {" 5 ", 5 * kSecond},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"abc", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {httpapi::FormatHTTPDate(now.Add(90 * kSecond)), 90 * kSecond},
      {httpapi::FormatHTTPDate(now.Add(-90 * kSecond)), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRetryAfter(c.in, now), c.want) << c.in;
}

// A scripted authority over plain HTTP: enough of the protocol to drive the
// client's nonce, account, polling and renewal-information paths.
class FakeCA {
 public:
  FakeCA() {
    // Port 0 lets the system pick a free port; URL() reports the one chosen.
    auto ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    srv_ = std::make_unique<httpserve::Server>(
        *ln, [this](httpapi::ResponseWriter& w, const httpapi::Request& r) { Serve(w, r); });
  }
  std::string URL() const { return "http://" + srv_->Addr().String(); }

  // Guards the script fields below. A test must not hold it while calling the client, or the
  // handler would block and the call could not finish.
  Mutex mu;
  int bad_nonces HV_GUARDED_BY(mu) = 0;  // answers still to refuse with badNonce
  bool account_exists HV_GUARDED_BY(mu) = false;
  int order_polls HV_GUARDED_BY(mu) = 0;
  // The status given from the third poll on; the first two say "pending".
  std::string order_status_after HV_GUARDED_BY(mu) = "ready";
  std::vector<std::string> seen HV_GUARDED_BY(mu);
  std::string ari_path HV_GUARDED_BY(mu);
  // Atomic because the handler draws a nonce before it takes the lock.
  std::atomic<int> nonce_n{0};

 private:
  void Serve(httpapi::ResponseWriter& w, const httpapi::Request& r) {
    // Set before any path is chosen, so refusals and 404s carry a fresh nonce too; a retry after
    // badNonce relies on that.
    w.Header().Set("Replay-Nonce", Sprintf("n%d", nonce_n.fetch_add(1)));
    MutexLock lk(mu);
    seen.push_back(r.method + " " + r.path);
    if (r.path == "/dir") {
      w.Write(Sprintf(R"({"newNonce":"%s/nonce","newAccount":"%s/acct","newOrder":"%s/order","renewalInfo":"%s/ari"})",
                      URL(), URL(), URL(), URL()));
      return;
    }
    // The answer needs no body, since the nonce is already in its header.
    if (r.path == "/nonce") return;
    if (r.path.rfind("/ari/", 0) == 0) {
      ari_path = r.path;
      w.Header().Set("Retry-After", "3600");
      w.Write(R"({"suggestedWindow":{"start":"2030-01-01T00:00:00Z","end":"2030-01-02T00:00:00Z"}})");
      return;
    }
    // Placed after the directory, nonce and renewal paths, so `bad_nonces` counts down only on
    // POSTs to the account, order and unknown paths.
    if (r.method == "POST" && bad_nonces > 0) {
      --bad_nonces;
      w.Header().Set("Content-Type", "application/problem+json");
      w.WriteHeader(400);
      w.Write(R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"bad"})");
      return;
    }
    if (r.path == "/acct") {
      // The payload is not looked at, so a lookup and a registration get the same answer.
      if (!account_exists) {
        w.WriteHeader(400);
        w.Write(R"({"type":"urn:ietf:params:acme:error:accountDoesNotExist"})");
        return;
      }
      w.Header().Set("Location", URL() + "/acct/1");
      // With no explicit status this goes out as a 200, which in RFC 8555 means that the account
      // already existed; a new one gets 201.
      w.Write(R"({"status":"valid"})");
      return;
    }
    if (r.path == "/order/1") {
      ++order_polls;
      // Polls 1 and 2 are pending, and poll 3 gives the scripted status.
      if (order_polls < 3) {
        w.Header().Set("Retry-After", "0");
        w.Write(R"({"status":"pending"})");
      } else {
        w.Write(Sprintf(R"({"status":"%s"})", order_status_after));
      }
      return;
    }
    // Paths without a script end here, including "/order", so new orders cannot be placed with
    // this server.
    w.WriteHeader(404);
  }

  // Declared last and so destroyed first, while the fields its handler uses still exist.
  std::unique_ptr<httpserve::Server> srv_;
};

// The poll interval of one millisecond keeps pending orders from slowing the tests; a test that
// needs a long wait overrides it.
Client::Options FakeOptions(const FakeCA& ca, Signer key) {
  Client::Options o;
  o.key = std::move(key);
  o.directory_url = ca.URL() + "/dir";
  o.poll_interval = kMillisecond;
  return o;
}

TEST(AcmeClient, AccountLookupRetriesBadNonceUpToTheBound) {
  FakeCA ca;
  Client c(FakeOptions(ca, NewECKey()));
  // No account: told apart from other failures.
  Result<Account> a = c.GetReg(Background());
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(Is(a.error(), ErrNoAccount()));

  {
    MutexLock lk(ca.mu);
    ca.account_exists = true;
    // Ten refusals use up all ten retries, so the eleventh request is the one that succeeds.
    ca.bad_nonces = kBadNonceRetries;
  }
  a = c.GetReg(Background());
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->uri, ca.URL() + "/acct/1");

  // One badNonce more in a row is the caller's.
  {
    MutexLock lk(ca.mu);
    // Now the first request and all ten retries are refused, and the last refusal is returned.
    ca.bad_nonces = kBadNonceRetries + 1;
  }
  a = c.GetReg(Background());
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(IsProblem(a.error(), ":badNonce"));
  // The registered key is reported as such, with its account known.
  {
    MutexLock lk(ca.mu);
    // Set outright, so that Register does not depend on how many refusals the previous call used
    // up.
    ca.bad_nonces = 0;
  }
  a = c.Register(Background(), {});
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(Is(a.error(), ErrAccountAlreadyExists()));
}

TEST(AcmeClient, WaitOrderPollsAndEnds) {
  FakeCA ca;
  {
    MutexLock lk(ca.mu);
    ca.account_exists = true;
  }
  Client c(FakeOptions(ca, NewECKey()));
  // Run first so that the account URL is known when the order polls are signed.
  ASSERT_TRUE(c.GetReg(Background()).ok());
  Result<Order> o = c.WaitOrder(Background(), ca.URL() + "/order/1");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->status, "ready");
  {
    MutexLock lk(ca.mu);
    // Two pending answers and the final one. Resetting the count makes the next wait pass through
    // "pending" again before it meets "invalid".
    EXPECT_EQ(ca.order_polls, 3);
    ca.order_polls = 0;
    ca.order_status_after = "invalid";
  }
  o = c.WaitOrder(Background(), ca.URL() + "/order/1");
  ASSERT_FALSE(o.ok());
  ASSERT_NE(As<OrderError>(o.error()), nullptr);
  EXPECT_EQ(As<OrderError>(o.error())->status, "invalid");

  // A context that ends while the order is pending ends the wait.
  Client slow([&] {
    Client::Options opt = FakeOptions(ca, NewECKey());
    // The cap of 10 seconds applies to this hour, and that is still far beyond the 100 ms
    // deadline, so the context ends during the first wait.
    opt.poll_interval = kHour;
    return opt;
  }());
  {
    MutexLock lk(ca.mu);
    ca.order_polls = 0;
  }
  ASSERT_TRUE(slow.GetReg(Background()).ok());
  // Started after the account lookup, so that the whole 100 ms is left for the wait.
  auto [ctx, cancel] = WithTimeout(Background(), 100 * kMillisecond);
  // Retry-After "0" leaves the poll interval, capped to max_poll_interval.
  o = slow.WaitOrder(ctx, ca.URL() + "/order/1");
  cancel();
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(Is(o.error(), ErrDeadlineExceeded()));
}

// No account lookup is made and `account_exists` stays false, so renewal information must be
// available without an account.
TEST(AcmeClient, RenewalInfoSuccess) {
  FakeCA ca;
  Client c(FakeOptions(ca, NewECKey()));
  const std::vector<uint8_t> der = AriExampleCert(AcmeTestDir());
  Result<RenewalInfo> ri = c.GetRenewalInfo(Background(), der);
  ASSERT_TRUE(ri.ok()) << ri.error().Message();
  EXPECT_EQ(ri->suggested_start.Unix(), Time::ParseRFC3339("2030-01-01T00:00:00Z")->Unix());
  // The wait comes from the answer's "Retry-After: 3600" header, as the JSON body holds no such
  // value.
  EXPECT_EQ(ri->retry_after, kHour);
  MutexLock lk(ca.mu);
  // The path is the directory's renewal URL, a slash and the CertID of the example certificate.
  EXPECT_EQ(ca.ari_path, "/ari/aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE");
}

}  // namespace
}  // namespace halvern::acme
