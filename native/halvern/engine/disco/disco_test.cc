/*
 * Checks the disco codec, log summaries, packet wrapper, capture frame and sealing against fixed
 * sizes, bytes and error texts. Small helpers build messages with fixed field values, which the
 * table tests marshal, parse and compare. The sealing tests put libsodium on one side and this
 * package on the other, so a mistake made alike in SealPacket and OpenPacket would still show. The
 * last test opens a box whose keys, nonce and contents are all fixed.
 */
#include "disco/disco.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/sprintf.h"

namespace halvern::disco {
namespace {

using Bytes = std::vector<uint8_t>;

// Repeats one byte 32 times, so keys with different fills are easy to tell apart when a field is
// read from the wrong place. Used only where key bytes are copied, not where a box key is
// computed.
key::DiscoPublic DiscoKey(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return key::DiscoPublicFromRaw32(b);
}

key::NodePublic NodeKey(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return key::NodePublicFromRaw32(b);
}

const TxID kTx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const auto kV4 = netip::MustParseAddrPort("192.0.2.7:41641");
const auto kV6 = netip::MustParseAddrPort("[2001:db8::7]:3478");

// The part before the addresses takes 124 bytes on the wire: 32 for the server key, 64 for two
// client keys, 8 for LamportID, 4 for VNI and 8 for each lifetime. Each address adds 18. They
// alternate from IPv4 on, so Endpoint(1) has IPv4 alone and Endpoint(2) both families.
UDPRelayEndpoint Endpoint(size_t addrs) {
  UDPRelayEndpoint e;
  e.ServerDisco = DiscoKey(0x51);
  e.ClientDisco = {DiscoKey(0xc1), DiscoKey(0xc2)};
  e.LamportID = 0x0102030405060708;
  e.VNI = 0x00abcdef;
  e.BindLifetime = 5 * kSecond;
  e.SteadyStateLifetime = -Duration(1);
  for (size_t i = 0; i < addrs; i++) e.AddrPorts.push_back(i % 2 ? kV6 : kV4);
  return e;
}

BindUDPRelayEndpointCommon Bind() {
  BindUDPRelayEndpointCommon b;
  b.VNI = 7;
  b.Generation = 0xfffffffe;
  b.RemoteKey = DiscoKey(0x99);
  b.Challenge.fill(0x5a);
  return b;
}

// Checks the exact length and the two leading bytes of each message, then that parsing gives an
// equal one. Sizes include type and version: a ping is 2 + 12 bytes, plus 32 for a key and one per
// padding byte, so a key with 3 bytes of padding makes 49. A bind step is 2 + 4 + 4 + 32 + 32 =
// 74.
TEST(Disco, EveryTypeRoundTrips) {
  // The derived structs add no fields, so assigning the base part fills the whole message. The
  // three bind steps hold equal contents here and differ only in their type.
  CallMeMaybeVia via;
  static_cast<UDPRelayEndpoint&>(via) = Endpoint(2);
  BindUDPRelayEndpoint bind;
  static_cast<BindUDPRelayEndpointCommon&>(bind) = Bind();
  BindUDPRelayEndpointChallenge challenge;
  static_cast<BindUDPRelayEndpointCommon&>(challenge) = Bind();
  BindUDPRelayEndpointAnswer answer;
  static_cast<BindUDPRelayEndpointCommon&>(answer) = Bind();

  // The keyless ping with 40 bytes of padding is the delicate row: 40 zero bytes are enough to
  // hold a key, yet the parser must report all 40 as padding and no key.
  struct Case {
    const char* name;
    Message m;
    size_t size;
  } cases[] = {
      {"ping, no key, padding 40", Ping{kTx, {}, 40}, 54},
      {"ping, key, no padding", Ping{kTx, NodeKey(0x42), 0}, 46},
      {"ping, key and padding", Ping{kTx, NodeKey(0x42), 3}, 49},
      {"pong, IPv4 stays IPv4", Pong{kTx, kV4}, 32},
      {"pong, IPv6", Pong{kTx, kV6}, 32},
      {"call-me-maybe", CallMeMaybe{{kV4, kV6, kV4}}, 2 + 3 * 18},
      {"call-me-maybe, none", CallMeMaybe{}, 2},
      {"bind", bind, 74},
      {"bind challenge", challenge, 74},
      {"bind answer", answer, 74},
      {"call-me-maybe-via", via, 126 + 2 * 18},
      {"allocate request", AllocateUDPRelayEndpointRequest{{DiscoKey(1), DiscoKey(2)}, 9}, 70},
      {"allocate response", AllocateUDPRelayEndpointResponse{77, Endpoint(1)}, 130 + 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = {0xee};  // appends after what is there
    AppendMarshal(b, c.m);
    ASSERT_EQ(b.size(), 1 + c.size);
    // The alternatives of Message have to stand in the order of MessageType: Ping is index 0 and
    // type 1, AllocateUDPRelayEndpointResponse index 8 and type 9.
    EXPECT_EQ(b[1], c.m.index() + 1);  // type
    EXPECT_EQ(b[2], 0);                // version
    auto back = Parse(std::span(b).subspan(1));
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_TRUE(*back == c.m);
  }
}

// Pins which damaged or unfamiliar input is an error and which still reads as a message. A pong
// needs a body of 12 + 16 + 2 = 30 bytes, so 29 is short; a bind step needs 72, so 71 is. For the
// via, 124 bytes leave no address, and 150 leave 26 after the fixed part, which is not a multiple
// of 18.
TEST(Disco, ParseEdges) {
  auto msg = [](uint8_t type, uint8_t version, size_t body_len, uint8_t fill = 0) {
    Bytes b(2 + body_len, fill);
    b[0] = type;
    b[1] = version;
    return b;
  };
  auto with_body = [](uint8_t type, uint8_t version, const Bytes& body) {
    Bytes b = {type, version};
    b.insert(b.end(), body.begin(), body.end());
    return b;
  };
  // Byte 1 is the version. A bind step with version 7 is still read in full, while the
  // call-me-maybe, via and allocate rows with another version give empty messages.
  Bytes bind7 = Marshal(BindUDPRelayEndpoint{Bind()});
  bind7[1] = 7;
  // The body is a 12-byte ID and 32 zero bytes. A zero key means no key and is not written, so
  // these bytes must come back as padding, or writing the message again would lose them.
  Bytes ping_zero_key = msg(kTypePing, 0, 12 + 32);
  Bytes via142 = Marshal(CallMeMaybeVia{Endpoint(1)});

  struct Case {
    const char* name;
    Bytes plaintext;
    const char* err;           // nullptr: parses
    std::optional<Message> m;  // the message parsed, when given
  } cases[] = {
      {"one byte", {kTypePing}, "short message", {}},
      {"ping without body", msg(kTypePing, 0, 0), "short message", {}},
      {"ping, 11-byte body", msg(kTypePing, 0, 11), "short message", {}},
      {"type 0", msg(0, 0, 20), "unknown message type 0x00", {}},
      {"type 10", msg(10, 0, 20), "unknown message type 0x0a", {}},
      {"type 255", msg(255, 0, 20), "unknown message type 0xff", {}},
      {"ping, 32 zero bytes are padding", ping_zero_key, nullptr, Ping{{}, {}, 32}},
      {"ping, any version", msg(kTypePing, 9, 12), nullptr, Ping{}},
      {"pong, 29-byte body", msg(kTypePong, 0, 29), "short message", {}},
      {"call-me-maybe, 17 bytes", msg(kTypeCallMeMaybe, 0, 17, 1), nullptr, CallMeMaybe{}},
      {"call-me-maybe, 19 bytes", msg(kTypeCallMeMaybe, 0, 19, 1), nullptr, CallMeMaybe{}},
      {"call-me-maybe, empty", msg(kTypeCallMeMaybe, 0, 0), nullptr, CallMeMaybe{}},
      {"call-me-maybe, version 1", msg(kTypeCallMeMaybe, 1, 18, 1), nullptr, CallMeMaybe{}},
      {"bind, version 7", bind7, nullptr, BindUDPRelayEndpoint{Bind()}},
      {"bind, 71-byte body", msg(kTypeBindUDPRelayEndpointAnswer, 0, 71), "short message", {}},
      {"via, no address", msg(kTypeCallMeMaybeVia, 0, 124), "short message", {}},
      {"via, one address", via142, nullptr, CallMeMaybeVia{Endpoint(1)}},
      {"via, 150 bytes", msg(kTypeCallMeMaybeVia, 0, 150), "short message", {}},
      {"via, version 1", msg(kTypeCallMeMaybeVia, 1, 10), nullptr, CallMeMaybeVia{}},
      {"allocate request, 67 bytes", msg(kTypeAllocateUDPRelayEndpointRequest, 0, 67), "short message", {}},
      {"allocate request, version 1", msg(kTypeAllocateUDPRelayEndpointRequest, 1, 3), nullptr,
       AllocateUDPRelayEndpointRequest{}},
      {"allocate response, 3 bytes", msg(kTypeAllocateUDPRelayEndpointResponse, 0, 3), "short message", {}},
      {"allocate response, no endpoint", with_body(kTypeAllocateUDPRelayEndpointResponse, 0, {0, 0, 0, 1}),
       "short message", {}},
      {"allocate response, version 2", msg(kTypeAllocateUDPRelayEndpointResponse, 2, 0), nullptr,
       AllocateUDPRelayEndpointResponse{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.plaintext);
    if (c.err != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    if (c.m) {
      EXPECT_TRUE(*r == *c.m);
    }
  }
}

// Of the 12 ID bytes only the first 6 are printed, as 12 hex digits.
TEST(Disco, Summaries) {
  EXPECT_EQ(MessageSummary(Ping{kTx, {}, 40}), "ping tx=010203040506 padding=40");
  EXPECT_EQ(MessageSummary(Pong{kTx, kV4}), "pong tx=010203040506");
  EXPECT_EQ(MessageSummary(CallMeMaybeVia{}), "call-me-maybe-via");
  EXPECT_EQ(MessageSummary(BindUDPRelayEndpointChallenge{}), "bind-udp-relay-endpoint-challenge");
  EXPECT_EQ(MessageSummary(AllocateUDPRelayEndpointResponse{}), "allocate-udp-relay-endpoint-response");
}

// Magic and key alone, 6 + 32 = 38 bytes, are accepted, so a positive answer does not promise that
// a nonce or a box follows. One byte less, or one changed magic byte, is refused.
TEST(Disco, Wrapper) {
  const key::DiscoPublic sender = DiscoKey(0x33);
  Bytes packet(kMagic.begin(), kMagic.end());
  sender.AppendTo(packet);
  EXPECT_TRUE(LooksLikeDiscoWrapper(packet));
  EXPECT_EQ(Source(packet), sender);
  EXPECT_FALSE(LooksLikeDiscoWrapper(std::span(packet).first(37)));
  packet[0] = 'q';
  EXPECT_FALSE(LooksLikeDiscoWrapper(packet));
}

// Flags sit at offset 0, the node key at 1, the port at 33, the address length at 35 and the
// address at 37. After a 4-byte address the plaintext length is at 41 and the plaintext at 43.
TEST(Disco, PCAPFrame) {
  const Bytes plain = Marshal(Pong{kTx, kV4});
  const Bytes relayed = ToPCAPFrame(netip::AddrPort(netip::MustParseAddr("127.3.3.40"), 2), NodeKey(0x77), plain);
  ASSERT_EQ(relayed.size(), 1 + 32 + 2 + 2 + 4 + 2 + plain.size());
  EXPECT_EQ(relayed[0], 1);
  EXPECT_EQ(relayed[1], 0x77);
  EXPECT_EQ(Bytes(relayed.begin() + 33, relayed.begin() + 43), (Bytes{2, 0, 4, 0, 127, 3, 3, 40, 32, 0}));
  EXPECT_EQ(Bytes(relayed.begin() + 43, relayed.end()), plain);

  const Bytes zoned = ToPCAPFrame(netip::MustParseAddrPort("[fe80::1%eth0]:513"), key::NodePublic(), plain);
  EXPECT_EQ(zoned[0], 0);
  // Port 513 is 0x0201, so its low byte 1 comes first. The length 20 counts 16 address bytes and
  // the 4 letters of the zone, which therefore start at 37 + 16 = 53. The zero node key still
  // takes its 32 bytes.
  EXPECT_EQ(Bytes(zoned.begin() + 33, zoned.begin() + 37), (Bytes{1, 2, 20, 0}));
  EXPECT_EQ(std::string(zoned.begin() + 53, zoned.begin() + 57), "eth0");
}

// The box is NaCl's: libsodium's crypto_box_beforenm key with a secretbox.
class DiscoSealTest : public ::testing::Test {
 protected:
  // sodium_init returns 1 when the library is already set up, as for a second test in the same
  // process, so only a negative result is a failure. It has to come before the key pair is made.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    crypto_box_keypair(raw_pub_, raw_priv_);
  }
  uint8_t raw_pub_[crypto_box_PUBLICKEYBYTES];
  uint8_t raw_priv_[crypto_box_SECRETKEYBYTES];
  const key::DiscoPrivate ours_ = key::NewDisco();
};

TEST_F(DiscoSealTest, OursOpensWithLibsodium) {
  const Bytes plain = Marshal(Ping{kTx, NodeKey(1), 10});
  // Our private key with the peer's public one gives the same box key as the peer's private key
  // with our public one, which crypto_box_beforenm computes below.
  const key::DiscoShared shared = ours_.Shared(key::DiscoPublicFromRaw32(raw_pub_));
  const Bytes packet = SealPacket(ours_.Public(), shared, plain);
  // Here 38 + 24 + 16 bytes surround a plaintext of 2 + 12 + 32 + 10 = 56, 134 in all.
  ASSERT_EQ(packet.size(), kHeaderLen + kNonceLen + crypto_secretbox_MACBYTES + plain.size());
  ASSERT_TRUE(LooksLikeDiscoWrapper(packet));
  EXPECT_EQ(Source(packet), ours_.Public());

  uint8_t k[crypto_box_BEFORENMBYTES];
  ASSERT_EQ(crypto_box_beforenm(k, Source(packet).Raw32().data(), raw_priv_), 0);
  const uint8_t* nonce = packet.data() + kHeaderLen;
  const uint8_t* box = nonce + kNonceLen;
  const size_t box_len = packet.size() - kHeaderLen - kNonceLen;
  Bytes opened(box_len - crypto_secretbox_MACBYTES);
  ASSERT_EQ(crypto_secretbox_open_easy(opened.data(), box, box_len, nonce, k), 0);
  EXPECT_EQ(opened, plain);
}

// Lays the packet out by hand instead of calling SealPacket, which pins the order of magic, key,
// nonce and box for the receiving side on its own.
TEST_F(DiscoSealTest, LibsodiumOpensWithOurs) {
  const Bytes plain = Marshal(CallMeMaybe{{kV4, kV6}});
  uint8_t k[crypto_box_BEFORENMBYTES];
  ASSERT_EQ(crypto_box_beforenm(k, ours_.Public().Raw32().data(), raw_priv_), 0);
  Bytes packet(kMagic.begin(), kMagic.end());
  packet.insert(packet.end(), raw_pub_, raw_pub_ + 32);
  Bytes nonce(kNonceLen);
  randombytes_buf(nonce.data(), nonce.size());
  packet.insert(packet.end(), nonce.begin(), nonce.end());
  Bytes box(crypto_secretbox_MACBYTES + plain.size());
  crypto_secretbox_easy(box.data(), plain.data(), plain.size(), nonce.data(), k);
  packet.insert(packet.end(), box.begin(), box.end());

  const key::DiscoShared shared = ours_.Shared(Source(packet));
  auto opened = OpenPacket(shared, packet);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plain);
  auto m = Parse(*opened);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(*m == Message(CallMeMaybe{{kV4, kV6}}));

  // Any changed byte past the header, or a truncated box, does not open.
  for (size_t i : {kHeaderLen, kHeaderLen + kNonceLen, packet.size() - 1}) {
    // With this 38-byte plaintext the tried offsets are 38, 62 and 115: the start of the nonce,
    // the start of the authenticator and the end of the sealed text.
    Bytes bad = packet;
    bad[i] ^= 0x80;
    EXPECT_FALSE(OpenPacket(shared, bad).has_value()) << "byte " << i;
  }
  EXPECT_FALSE(OpenPacket(shared, std::span(packet).first(kHeaderLen + kNonceLen + 15)).has_value());
  // Sealed for someone else.
  EXPECT_FALSE(OpenPacket(key::NewDisco().Shared(Source(packet)), packet).has_value());
}

// NaCl's box test vector: Alice's secret and Bob's public key, a fixed nonce.
TEST(DiscoBox, NaClTestVector) {
  const uint8_t alicesk[32] = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                               0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                               0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
  const uint8_t alicepk[32] = {0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54, 0x74, 0x8b, 0x7d,
                               0xdc, 0xb4, 0x3e, 0xf7, 0x5a, 0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38,
                               0x1a, 0xf4, 0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a};
  const uint8_t bobpk[32] = {0xde, 0x9e, 0xdb, 0x7d, 0x7b, 0x7d, 0xc1, 0xb4, 0xd3, 0x5b, 0x61,
                             0xc2, 0xec, 0xe4, 0x35, 0x37, 0x3f, 0x83, 0x43, 0xc8, 0x5b, 0x78,
                             0x67, 0x4d, 0xad, 0xfc, 0x7e, 0x14, 0x6f, 0x88, 0x2b, 0x4f};
  const uint8_t nonce[24] = {0x69, 0x69, 0x6e, 0xe9, 0x55, 0xb6, 0x2b, 0x73, 0xcd, 0x62, 0xbd, 0xa8,
                             0x75, 0xfc, 0x73, 0xd6, 0x82, 0x19, 0xe0, 0x03, 0x6b, 0x7a, 0x0b, 0x37};
  const Bytes m = {
      0xbe, 0x07, 0x5f, 0xc5, 0x3c, 0x81, 0xf2, 0xd5, 0xcf, 0x14, 0x13, 0x16, 0xeb, 0xeb, 0x0c, 0x7b, 0x52, 0x28, 0xc5,
      0x2a, 0x4c, 0x62, 0xcb, 0xd4, 0x4b, 0x66, 0x84, 0x9b, 0x64, 0x24, 0x4f, 0xfc, 0xe5, 0xec, 0xba, 0xaf, 0x33, 0xbd,
      0x75, 0x1a, 0x1a, 0xc7, 0x28, 0xd4, 0x5e, 0x6c, 0x61, 0x29, 0x6c, 0xdc, 0x3c, 0x01, 0x23, 0x35, 0x61, 0xf4, 0x1d,
      0xb6, 0x6c, 0xce, 0x31, 0x4a, 0xdb, 0x31, 0x0e, 0x3b, 0xe8, 0x25, 0x0c, 0x46, 0xf0, 0x6d, 0xce, 0xea, 0x3a, 0x7f,
      0xa1, 0x34, 0x80, 0x57, 0xe2, 0xf6, 0x55, 0x6a, 0xd6, 0xb1, 0x31, 0x8a, 0x02, 0x4a, 0x83, 0x8f, 0x21, 0xaf, 0x1f,
      0xde, 0x04, 0x89, 0x77, 0xeb, 0x48, 0xf5, 0x9f, 0xfd, 0x49, 0x24, 0xca, 0x1c, 0x60, 0x90, 0x2e, 0x52, 0xf0, 0xa0,
      0x89, 0xbc, 0x76, 0x89, 0x70, 0x40, 0xe0, 0x82, 0xf9, 0x37, 0x76, 0x38, 0x48, 0x64, 0x5e, 0x07, 0x05};
  // The 16-byte authenticator comes first, so this is 16 bytes longer than m.
  const Bytes c = {
      0xf3, 0xff, 0xc7, 0x70, 0x3f, 0x94, 0x00, 0xe5, 0x2a, 0x7d, 0xfb, 0x4b, 0x3d, 0x33, 0x05, 0xd9, 0x8e, 0x99, 0x3b,
      0x9f, 0x48, 0x68, 0x12, 0x73, 0xc2, 0x96, 0x50, 0xba, 0x32, 0xfc, 0x76, 0xce, 0x48, 0x33, 0x2e, 0xa7, 0x16, 0x4d,
      0x96, 0xa4, 0x47, 0x6f, 0xb8, 0xc5, 0x31, 0xa1, 0x18, 0x6a, 0xc0, 0xdf, 0xc1, 0x7c, 0x98, 0xdc, 0xe8, 0x7b, 0x4d,
      0xa7, 0xf0, 0x11, 0xec, 0x48, 0xc9, 0x72, 0x71, 0xd2, 0xc2, 0x0f, 0x9b, 0x92, 0x8f, 0xe2, 0x27, 0x0d, 0x6f, 0xb8,
      0x63, 0xd5, 0x17, 0x38, 0xb4, 0x8e, 0xee, 0xe3, 0x14, 0xa7, 0xcc, 0x8a, 0xb9, 0x32, 0x16, 0x45, 0x48, 0xe5, 0x26,
      0xae, 0x90, 0x22, 0x43, 0x68, 0x51, 0x7a, 0xcf, 0xea, 0xbd, 0x6b, 0xb3, 0x73, 0x2b, 0xc0, 0xe9, 0xda, 0x99, 0x83,
      0x2b, 0x61, 0xca, 0x01, 0xb6, 0xde, 0x56, 0x24, 0x4a, 0x9e, 0x88, 0xd5, 0xf9, 0xb3, 0x79, 0x73, 0xf6, 0x22, 0xa4,
      0x3d, 0x14, 0xa6, 0x59, 0x9b, 0x1f, 0x65, 0x4c, 0xb4, 0x5a, 0x74, 0xe3, 0x55, 0xa5};

  const key::DiscoPrivate alice = key::DiscoPrivateFromRaw32(alicesk);
  EXPECT_EQ(alice.Public(), key::DiscoPublicFromRaw32(alicepk));
  const key::DiscoShared shared = alice.Shared(key::DiscoPublicFromRaw32(bobpk));

  // Put together by hand because SealPacket draws a fresh nonce and could not reproduce this box.
  Bytes packet(kMagic.begin(), kMagic.end());
  packet.insert(packet.end(), alicepk, alicepk + 32);
  packet.insert(packet.end(), nonce, nonce + 24);
  packet.insert(packet.end(), c.begin(), c.end());
  auto opened = OpenPacket(shared, packet);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, m);
}

}  // namespace
}  // namespace halvern::disco
