/*
 * Runs our client against our server and checks what each side ends up with. The parameterised
 * test pins the client to one suite from AllSuites while the server keeps its defaults, so
 * negotiation has nothing else to pick. Two further tests make one side refuse, the server through
 * its authorize function and the client through its host key check, and look at the errors that
 * come back. ConnectPair returns only when both handshakes have ended, so what the callbacks
 * recorded is read after that.
 */
#include "platform/ssh/handshake.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <tuple>
#include <vector>

#include "platform/ssh/errors.h"
#include "platform/ssh/handshake_test_util.h"

namespace halvern::ssh {
namespace {

// `size` must be at least 1, because the type is written over the first random byte.
Bytes RandomPayload(uint8_t type, size_t size) {
  Bytes p(size);
  randombytes_buf(p.data(), p.size());
  p[0] = type;
  return p;
}

struct Suite {
  std::string cipher;
  std::string mac;  // empty for AEAD ciphers
  std::string host_key;
};

// Each host key algorithm gets 3 AEAD ciphers without a MAC and 2 CTR ciphers with 4 MACs each: 3
// + 8 = 11 suites, so 33 in all.
std::vector<Suite> AllSuites() {
  std::vector<Suite> suites;
  for (std::string_view hk : {kHostKeyEd25519, kHostKeyRsaSha512, kHostKeyRsaSha256}) {
    for (std::string_view c : {kCipherChacha20Poly1305, kCipherAes128Gcm, kCipherAes256Gcm}) {
      suites.push_back({std::string(c), "", std::string(hk)});
    }
    for (std::string_view c : {kCipherAes128Ctr, kCipherAes256Ctr}) {
      for (std::string_view m : {kMacHmacSha256Etm, kMacHmacSha512Etm, kMacHmacSha256, kMacHmacSha512}) {
        suites.push_back({std::string(c), std::string(m), std::string(hk)});
      }
    }
  }
  return suites;
}

class SuiteTest : public testing::TestWithParam<Suite> {};

// Each suite: the handshake agrees on one session, the client sees the host
// key of the asked type, and payloads of many sizes cross both ways intact.
TEST_P(SuiteTest, HandshakeAndRoundTrip) {
  const Suite& s = GetParam();
  ClientHandshakeConfig client_cfg = TestClientConfig();
  client_cfg.algorithms.ciphers = {s.cipher};
  // For an AEAD cipher the list stays empty and the default MACs are offered; negotiation then
  // chooses none.
  if (!s.mac.empty()) client_cfg.algorithms.macs = {s.mac};
  client_cfg.algorithms.host_keys = {s.host_key};
  std::string seen_key_type;
  client_cfg.check_host_key = [&](const netio::Addr&, ByteView blob) {
    seen_key_type = Reader(blob).Text().value_or("");
    return Error();
  };
  ConnectedPair pair = ConnectPair(client_cfg, TestServerConfig());
  ASSERT_TRUE(pair.client.ok()) << pair.client.error().Message();
  ASSERT_TRUE(pair.server.ok()) << pair.server.error().Message();
  EXPECT_EQ(pair.server->user, "velmora");
  // The blob names a key type, not a signature algorithm, so both RSA algorithms show the same
  // type.
  EXPECT_EQ(seen_key_type, s.host_key == kHostKeyEd25519 ? kHostKeyEd25519 : kKeyTypeRsa);
  PacketLayer& client = **pair.client;
  PacketLayer& server = *pair.server->packets;
  ASSERT_EQ(client.SessionID().size(), 32u);
  EXPECT_TRUE(std::equal(client.SessionID().begin(), client.SessionID().end(), server.SessionID().begin(),
                         server.SessionID().end()));
  // 15, 16 and 17 lie around the 16-byte AES block, so padding is tried on both sides of a
  // boundary.
  for (size_t size : std::vector<size_t>{1, 2, 15, 16, 17, 1000, 32 * 1024 + 9, kMaxPayload}) {
    const Bytes up = RandomPayload(kMsgChannelData, size);
    // An Error tests true when it is set, so ASSERT_FALSE means that the write succeeded.
    ASSERT_FALSE(client.WritePacket(up));
    Result<Bytes> got = server.ReadPacket();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, up) << size;
    const Bytes down = RandomPayload(kMsgChannelExtendedData, size);
    ASSERT_FALSE(server.WritePacket(down));
    got = client.ReadPacket();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, down) << size;
  }
  // One byte over the limit must be refused by the sender.
  EXPECT_TRUE(client.WritePacket(RandomPayload(kMsgChannelData, kMaxPayload + 1)));
  ASSERT_FALSE(client.Close());
  EXPECT_FALSE(server.ReadPacket().ok());
}

INSTANTIATE_TEST_SUITE_P(All, SuiteTest, testing::ValuesIn(AllSuites()), [](const auto& info) {
  std::string name = info.param.cipher + "_" + info.param.mac + "_" + info.param.host_key;
  // gtest allows only letters, digits and underscores in these names, while algorithm names also
  // hold characters such as '-'.
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

TEST(HandshakeTest, RefusedLoginFailsBothSides) {
  ServerHandshakeConfig server_cfg = TestServerConfig();
  std::string asked;
  server_cfg.authorize = [&](const netio::Addr&, const std::string& user) {
    asked = user;
    return false;
  };
  ConnectedPair pair = ConnectPair(TestClientConfig(), server_cfg);
  ASSERT_FALSE(pair.client.ok());
  EXPECT_NE(pair.client.error().Message().find("refused"), std::string::npos) << pair.client.error().Message();
  EXPECT_FALSE(pair.server.ok());
  // Shows that authorize was really asked about the client's user, so the failure is not from an
  // earlier step.
  EXPECT_EQ(asked, "velmora");
}

TEST(HandshakeTest, HostKeyJudgeEndsHandshake) {
  ClientHandshakeConfig client_cfg = TestClientConfig();
  client_cfg.check_host_key = [](const netio::Addr&, ByteView) { return Error::New("unknown host"); };
  ConnectedPair pair = ConnectPair(client_cfg, TestServerConfig());
  ASSERT_FALSE(pair.client.ok());
  EXPECT_NE(pair.client.error().Message().find("unknown host"), std::string::npos);
  // The server learns it from the DISCONNECT, or from the closed connection
  // when its NEWKEYS goes out after the client has gone.
  ASSERT_FALSE(pair.server.ok());
  if (As<PeerDisconnectImpl>(pair.server.error()) != nullptr) {
    EXPECT_NE(pair.server.error().Message().find("host key not accepted"), std::string::npos)
        << pair.server.error().Message();
  }
}

}  // namespace
}  // namespace halvern::ssh
