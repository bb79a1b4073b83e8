/*
 * Runs the development CA against files in temporary directories and checks what is kept, reissued
 * or refused. The state under test is what one call leaves on disk for the next: a test calls,
 * changes the request or the files, calls again and compares the results. Returned PEM also goes
 * through tlsconn, so certificates have to parse and verify. Damaged or mismatched files must give
 * an error instead of a new CA.
 */
#include "devnet/devca/devca.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/basetest/temp_dir.h"
#include "net/tlsconn/certificate.h"

namespace halvern::devca {
namespace {

// Members are built in declaration order, so tmp has to stay above path, which reads it.
struct CATempDir {
  basetest::TempDir tmp{"devca_test"};
  std::string path = tmp.str();
};

TEST(DevCATest, ServerCertVerifiesUnderItsCAAndIsReusedUntilNamesChange) {
  CATempDir d;
  const std::vector<netip::Addr> addrs = {netip::MustParseAddr("127.0.0.1"), netip::MustParseAddr("::1")};
  auto c = LoadOrCreateServerCert(d.path, {.host_name = "control.test", .addrs = addrs});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto chain = tlsconn::Certificate::ParsePEM(c->chain_pem);
  ASSERT_TRUE(chain.ok());
  ASSERT_EQ(chain->size(), 1u);
  // These calls return an error that tests true when set: EXPECT_FALSE means the name is accepted,
  // EXPECT_TRUE that it is refused.
  EXPECT_FALSE((*chain)[0].VerifyHostname("control.test"));
  EXPECT_FALSE((*chain)[0].VerifyHostname("::1"));
  EXPECT_TRUE((*chain)[0].VerifyHostname("other.test"));
  auto roots = tlsconn::CertPool::FromPEM(c->ca_pem);
  ASSERT_TRUE(roots.ok());
  EXPECT_FALSE(tlsconn::VerifyServer((*chain)[0], {}, **roots, "control.test", Time::Now()));
  EXPECT_TRUE(tlsconn::KeyPair::FromPEM(c->chain_pem, c->key_pem).ok());
  struct stat st {};
  ASSERT_EQ(stat((d.path + "/ca.key").c_str(), &st), 0);
  // The mask drops the file type bits, so a regular file's 0100600 compares as 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((d.path + "/server.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = LoadOrCreateServerCert(d.path, {.host_name = "control.test", .addrs = addrs});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->chain_pem, c->chain_pem);
  EXPECT_EQ(again->cert_name, c->cert_name);

  // Dropping ::1 from the addresses must bring a new leaf, while the CA stays the same.
  auto moved = LoadOrCreateServerCert(d.path, {.host_name = "control.test", .addrs = {addrs[0]}});
  ASSERT_TRUE(moved.ok());
  EXPECT_NE(moved->cert_name, c->cert_name);
  EXPECT_EQ(moved->ca_pem, c->ca_pem);

  // A second stem in the same directory: another leaf under the same CA.
  auto other = LoadOrCreateServerCert(d.path, {.host_name = "other.test"}, "other");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->ca_pem, c->ca_pem);
  auto other_chain = tlsconn::Certificate::ParsePEM(other->chain_pem);
  ASSERT_TRUE(other_chain.ok());
  // roots still holds the CA from the first call, so this passes only if that CA signed the second
  // stem's leaf.
  EXPECT_FALSE(tlsconn::VerifyServer((*other_chain)[0], {}, **roots, "other.test", Time::Now()));
}

TEST(DevCATest, ANewCAIssuesTheServerCertAgain) {
  CATempDir d;
  const ServerCertRequest req{.host_name = "control.test"};
  auto first = LoadOrCreateServerCert(d.path, req);
  ASSERT_TRUE(first.ok());
  // The server's own files stay and the request is unchanged, so the missing CA is the sole reason
  // for a new certificate.
  std::filesystem::remove(d.path + "/ca.pem");
  std::filesystem::remove(d.path + "/ca.key");
  auto second = LoadOrCreateServerCert(d.path, req);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->ca_pem, first->ca_pem);
  EXPECT_NE(second->cert_name, first->cert_name);
  auto chain = tlsconn::Certificate::ParsePEM(second->chain_pem);
  auto roots = tlsconn::CertPool::FromPEM(second->ca_pem);
  ASSERT_TRUE(chain.ok() && roots.ok());
  EXPECT_FALSE(tlsconn::VerifyServer((*chain)[0], {}, **roots, "control.test", Time::Now()));
}

TEST(DevCATest, ExtraCertificatesFollowTheLeafWithItsKey) {
  CATempDir d;
  const std::string long_name = "k" + std::string(70, 'a');  // over OpenSSL's 64 for a CN
  auto c = LoadOrCreateServerCert(d.path, {.host_name = "relay.test", .extra = {{.common_name = long_name, .serial = 2}}});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto chain = tlsconn::Certificate::ParsePEM(c->chain_pem);
  ASSERT_TRUE(chain.ok());
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[1].SubjectCommonName(), long_name);
  auto name = CertName(c->chain_pem);
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, c->cert_name);
  // A prefix of 11 characters plus a 32-byte digest in hex, two digits a byte, makes 75.
  EXPECT_EQ(name->size(), std::string("sha256-raw:").size() + 64);
}

TEST(DevCATest, UnreadableOrMismatchedFilesAreErrorsNeverReplaced) {
  CATempDir d;
  auto first = LoadOrCreateCA(d.path);
  ASSERT_TRUE(first.ok());
  // A CA key that belongs to another CA.
  CATempDir other;
  auto second = LoadOrCreateCA(other.path);
  ASSERT_TRUE(second.ok());
  // The first call already wrote ca.key, so without overwrite_existing the copy would throw.
  // ca.pem stays, which leaves a certificate and a key from different CAs.
  std::filesystem::copy_file(other.path + "/ca.key", d.path + "/ca.key",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_FALSE(LoadOrCreateCA(d.path).ok());

  // A key file that cannot be read (a directory in its place).
  CATempDir broken;
  ASSERT_TRUE(LoadOrCreateCA(broken.path).ok());
  std::filesystem::remove(broken.path + "/ca.key");
  std::filesystem::create_directory(broken.path + "/ca.key");
  EXPECT_FALSE(LoadOrCreateCA(broken.path).ok());
  EXPECT_TRUE(std::filesystem::is_directory(broken.path + "/ca.key"));

  // Garbage in ca.pem is an error, not a new CA.
  CATempDir garbage;
  ASSERT_TRUE(LoadOrCreateCA(garbage.path).ok());
  // The unnamed stream closes at the end of this statement, so the text is in the file before the
  // next call reads it.
  std::ofstream(garbage.path + "/ca.pem") << "not a certificate";
  EXPECT_FALSE(LoadOrCreateCA(garbage.path).ok());
  EXPECT_FALSE(CertName("not a certificate").ok());
}

}  // namespace
}  // namespace halvern::devca
