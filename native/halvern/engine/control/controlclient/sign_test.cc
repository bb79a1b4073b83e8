#include "control/controlclient/sign.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/basetest/temp_dir.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace halvern::controlclient {
namespace {

namespace fs = std::filesystem;

// The committed identities (testdata/make_identities.sh), found from the
// build directory the tests run in.
fs::path IdentitiesDir() {
  const fs::path rel = "native/halvern/engine/control/controlclient/testdata/identities";
  for (fs::path p = fs::current_path(); !p.empty(); p = p.parent_path()) {
    if (fs::exists(p / rel)) return p / rel;
    if (p == p.parent_path()) break;
  }
  return {};
}

// Answers "MachineCertificateSubject" with a fixed text; everything else
// gets its default.
class SubjectPolicy final : public policyclient::NoPolicyClient {
 public:
  explicit SubjectPolicy(std::string subject) : subject_(std::move(subject)) {}
  Result<std::string> GetString(const pkey::Key& key, std::string def) override {
    return key.String() == "MachineCertificateSubject" ? subject_ : def;
  }

 private:
  std::string subject_;
};

// A fresh directory holding copies of fixture identities under new names
// (the store lists them in name order); removed with the object.
using Files = std::vector<std::pair<std::string, std::string>>;
class TempStore {
 public:
  // from -> to names; a "!" after the source name copies the chain only.
  explicit TempStore(Files files) {
    const fs::path src = IdentitiesDir();
    for (auto [from, to] : files) {
      const bool chain_only = from.ends_with("!");
      if (chain_only) from.pop_back();
      fs::copy_file(src / (from + ".chain.pem"), dir_ / (to + ".chain.pem"));
      if (!chain_only) fs::copy_file(src / (from + ".key.pem"), dir_ / (to + ".key.pem"));
    }
  }
  const fs::path& dir() const { return dir_; }
  std::vector<std::shared_ptr<Identity>> Identities() const {
    return *(*OpenPEMDirStore(dir_.string()))->Identities();
  }

 private:
  basetest::TempDir tmp_{"controlclient-ids"};
  fs::path dir_ = tmp_.path();
};

const Time k20240601 = Time::Unix(1717200000, 0);
const std::string kBox = "CN=box,O=Example";
const std::string kCA = "CN=Velmora Test CA,O=Example";

TEST(SelectIdentity, ChoiceTable) {
  ASSERT_FALSE(IdentitiesDir().empty()) << "fixtures not found from " << fs::current_path();
  struct Case {
    std::string name;
    std::vector<std::string> fixtures;  // copied as id0, id1, ... in this order
    std::string subject;
    Time now;
    int want;  // index of the chosen one, -1 for none
  };
  const Case cases[] = {
      {"the later start wins", {"a", "b"}, kBox, k20240601, 1},
      {"listed first or last", {"b", "a"}, kBox, k20240601, 0},
      {"equal starts: the later listed", {"a", "a"}, kBox, k20240601, 1},
      {"EC leaf skipped though newer", {"b", "c"}, kBox, k20240601, 0},
      {"EC leaf alone", {"c"}, kBox, k20240601, -1},
      {"issuer subject matches", {"f"}, kCA, k20240601, 0},
      {"leaf subject matches", {"f"}, "CN=other,O=Example", k20240601, 0},
      {"expired", {"d"}, kBox, k20240601, -1},
      {"not yet valid skipped though newer", {"b", "e"}, kBox, k20240601, 0},
      {"valid later on", {"b", "e"}, kBox, Time::Unix(2493072000, 0), 1},
      {"before the first start", {"a", "b"}, kBox, Time::Unix(1714521599, 0), -1},
      {"subject texts compare exactly", {"a"}, "O=Example,CN=box", k20240601, -1},
      {"no identities", {}, kBox, k20240601, -1},
  };
  for (const Case& c : cases) {
    Files files;
    for (size_t i = 0; i < c.fixtures.size(); ++i) files.emplace_back(c.fixtures[i], "id" + std::to_string(i));
    TempStore store(files);
    const std::vector<std::shared_ptr<Identity>> ids = store.Identities();
    ASSERT_EQ(ids.size(), c.fixtures.size()) << c.name;
    auto [chosen, chain] = selectIdentityFromSlice(c.subject, ids, c.now);
    if (c.want < 0) {
      EXPECT_EQ(chosen, nullptr) << c.name;
      EXPECT_TRUE(chain.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(chosen, ids[c.want]) << c.name;
    ASSERT_EQ(chain.size(), 2u) << c.name;
    EXPECT_EQ(chain[1].subject, kCA) << c.name;
  }
}

TEST(SelectIdentity, UnreadableChainsAreSkipped) {
  TempStore store(Files{{"b", "id0"}});
  std::ofstream(store.dir() / "id1.chain.pem") << "not PEM\n";
  std::ofstream(store.dir() / "id2.chain.pem");
  const std::vector<std::shared_ptr<Identity>> ids = store.Identities();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(selectIdentityFromSlice(kBox, ids, k20240601).first, ids[0]);
  EXPECT_FALSE(isSubjectInChain(kBox, {}));
}

TEST(HashRegisterRequest, TextsOfEachVersion) {
  const Time t = Time::Unix(1714564800, 999999999);  // 2024-05-01 12:00:00.999999999 UTC
  const key::MachinePrivate server = key::NewMachine(), machine = key::NewMachine();
  const std::string url = "https://control.test";
  const std::string cert = std::string("\x30\x82\x00\x01", 4);
  auto sha = [](const std::string& text) {
    std::array<uint8_t, 32> d{};
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_sha256(), nullptr);
    return d;
  };
  Result<std::array<uint8_t, 32>> v2 =
      HashRegisterRequest(corvcfg::SignatureV2, t, url, cert, server.Public(), machine.Public());
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(*v2, sha("2024-05-01T12:00:00Z" + url + cert + server.Public().String() + machine.Public().String()));
  EXPECT_THAT(server.Public().String(), ::testing::MatchesRegex("mkey:[0-9a-f]{64}"));
  // The zone a time is shown in does not matter.
  EXPECT_EQ(*HashRegisterRequest(corvcfg::SignatureV2, t.WithZoneOffset(7200), url, cert, server.Public(),
                                 machine.Public()),
            *v2);

  Result<std::array<uint8_t, 32>> v1 =
      HashRegisterRequest(corvcfg::SignatureV1, t, url, cert, server.Public(), key::MachinePublic());
  ASSERT_TRUE(v1.ok());
  const std::string short_server = server.Public().ShortString();
  EXPECT_THAT(short_server, ::testing::MatchesRegex("\\[[A-Za-z0-9+/]{5}\\]"));
  EXPECT_EQ(*v1, sha("2024-05-01T12:00:00Z" + url + cert + short_server));  // zero key: empty

  for (int bad : {0, 1, 4}) {
    Result<std::array<uint8_t, 32>> r = HashRegisterRequest(bad, t, url, cert, server.Public(), machine.Public());
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(Is(r.error(), errUnsupportedSignatureVersion())) << bad;
    EXPECT_EQ(r.error().Message(), "unsupported signature version");
  }
}

// Runs a shell command line built only from our own temp paths.
int RunQuiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

struct SignCall {
  corvcfg::RegisterRequest req;
  int opens = 0;
  Error err;
};

SignCall Sign(const std::string& subject, const std::string& dir, bool with_timestamp = true) {
  SignCall c;
  if (with_timestamp) c.req.Timestamp = Time::Unix(1714564800, 0);
  SubjectPolicy polc(subject);
  c.err = signRegisterRequest(polc, c.req, "https://control.test", key::MachinePublic(), key::MachinePublic(),
                              [&c, dir] {
                                ++c.opens;
                                return OpenPEMDirStore(dir);
                              });
  return c;
}

TEST(SignRegisterRequest, FailuresWrapTheFixedErrors) {
  TempStore store(Files{{"c", "ec"}, {"b!", "keyless"}});
  struct Case {
    std::string name;
    SignCall call;
    const Error* is;  // the fixed error inside, or null
    std::string text;
    int opens;
  };
  const Case cases[] = {
      {"no timestamp", Sign(kBox, store.dir(), false), &errBadRequest(), "signRegisterRequest: malformed request", 0},
      {"no subject", Sign("", store.dir()), &errCertificateNotConfigured(),
       "signRegisterRequest: no certificate subject configured", 0},
      {"no store directory", Sign(kBox, ""), &errNoCertStore(), "signRegisterRequest: no certificate store", 1},
      {"only an EC leaf matches", Sign("CN=nobody", store.dir()), &errNoMatch(),
       "signRegisterRequest: find identity: no matching certificate", 1},
      {"key file missing", Sign(kBox, store.dir()), nullptr, "signRegisterRequest: create signer: open ", 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.call.err) << c.name;
    if (c.is) {
      EXPECT_TRUE(Is(c.call.err, *c.is)) << c.name;
      EXPECT_EQ(c.call.err.Message(), c.text) << c.name;
    } else {
      EXPECT_THAT(c.call.err.Message(), ::testing::StartsWith(c.text)) << c.name;
    }
    EXPECT_EQ(c.call.opens, c.opens) << c.name;
    EXPECT_TRUE(c.call.req.Signature.empty()) << c.name;
  }
}

TEST(SignRegisterRequest, SignatureVerifiesWithOpenSSL) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl not installed";
  TempStore store(Files{{"a", "id0"}, {"b", "id1"}, {"c", "id2"}});
  SignCall c = Sign(kBox, store.dir());
  ASSERT_FALSE(c.err) << c.err.Message();
  EXPECT_EQ(c.req.SignatureType, corvcfg::SignatureV2);
  EXPECT_EQ(c.req.Signature.size(), 256u);

  // DeviceCert: b's leaf then the CA, as DER.
  const std::vector<Certificate> chain = *store.Identities()[1]->CertificateChain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(std::string(c.req.DeviceCert.begin(), c.req.DeviceCert.end()), chain[0].der + chain[1].der);

  const fs::path d = store.dir();
  const std::array<uint8_t, 32> digest =
      *HashRegisterRequest(corvcfg::SignatureV2, *c.req.Timestamp, "https://control.test", chain[0].der + chain[1].der,
                           key::MachinePublic(), key::MachinePublic());
  std::ofstream(d / "digest", std::ios::binary).write(reinterpret_cast<const char*>(digest.data()), digest.size());
  std::ofstream(d / "sig", std::ios::binary)
      .write(reinterpret_cast<const char*>(c.req.Signature.data()), static_cast<std::streamsize>(c.req.Signature.size()));
  ASSERT_EQ(RunQuiet("openssl x509 -in " + (d / "id1.chain.pem").string() + " -pubkey -noout -out " + (d / "pub.pem").string()), 0);
  const std::string verify = "openssl pkeyutl -verify -pubin -inkey " + (d / "pub.pem").string() + " -in " +
                             (d / "digest").string() + " -sigfile " + (d / "sig").string() +
                             " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256";
  EXPECT_EQ(RunQuiet(verify), 0);
  // The same check refuses a signature over another digest.
  std::ofstream(d / "digest", std::ios::binary).write(std::string(32, 'x').data(), 32);
  EXPECT_NE(RunQuiet(verify), 0);
}

TEST(ParseCertificateDER, RefusesOtherBytes) {
  const std::vector<Certificate> chain = *TempStore(Files{{"b", "id0"}}).Identities()[0]->CertificateChain();
  ASSERT_TRUE(ParseCertificateDER(chain[0].der).ok());
  EXPECT_FALSE(ParseCertificateDER(chain[0].der + "x").ok());
  EXPECT_FALSE(ParseCertificateDER(chain[0].der.substr(0, 100)).ok());
  EXPECT_FALSE(ParseCertificateDER("").ok());
}

}  // namespace
}  // namespace halvern::controlclient
