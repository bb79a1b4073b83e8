/*
 * Tests the STUN codec against published sample messages, hand-built byte strings and, where
 * turnserver is installed, a live server. Hex turns readable dumps into bytes, and Cat and Message
 * assemble responses and requests around the sample transaction ID. The fingerprint is checked
 * with a separate CRC-32, so a mistake in the codec's own checksum can't hide by appearing on both
 * sides. Except for the live-server test, the cases need no network.
 */
#include "net/stun/stun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/basetest/temp_dir.h"
#include "net/netio/socket.h"
#include "platform/nstest/nstest.h"

namespace halvern::stun {
namespace {

std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ' || s[i] == '\n') {
      i++;
      continue;
    }
    // Takes two digits at a time, so spaces and newlines may stand only between whole bytes, never
    // inside one.
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// RFC 5769's sample messages.
const std::vector<uint8_t> kSampleRequest = Hex(
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae 80220010 5354554e 20746573 7420636c 69656e74"
    "00240004 6e0001ff 80290008 932ff9b1 51263b36 00060009 6576746a 3a683676 59202020"
    "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2 80280004 e57a3bcf");
const std::vector<uint8_t> kSampleIPv4Response = Hex(
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643 00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7 80280004 c07d4c96");
const std::vector<uint8_t> kSampleIPv6Response = Hex(
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
    "00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41 80280004 c8fb0b4c");
const TxID kSampleTx = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

TEST(Stun, SampleResponsesGiveTheMappedAddress) {
  ParsedResponse v4 = ParseResponse(kSampleIPv4Response);
  ASSERT_FALSE(v4.err) << v4.err.String();
  EXPECT_EQ(v4.tx, kSampleTx);
  EXPECT_EQ(v4.addr, netip::MustParseAddrPort("192.0.2.1:32853"));

  ParsedResponse v6 = ParseResponse(kSampleIPv6Response);
  ASSERT_FALSE(v6.err) << v6.err.String();
  EXPECT_EQ(v6.tx, kSampleTx);
  // The first group shows the XOR with the cookie: 0113a9fa becomes 20010db8. The next uses the
  // transaction ID: a5d3f179 with b7e7a701 gives 12345678.
  EXPECT_EQ(v6.addr, netip::MustParseAddrPort("[2001:db8:1234:5678:11:2233:4455:6677]:32853"));
}

TEST(Stun, SampleRequestIsForeign) {
  // The sample's software value is 16 bytes long and so can't equal our 8-byte name. That check
  // comes before the fingerprint's, which fixes the error seen here.
  EXPECT_EQ(ParseBindingRequest(kSampleRequest).error(), ErrWrongSoftware());
  ParsedResponse r = ParseResponse(kSampleRequest);
  EXPECT_EQ(r.err, ErrNotSuccessResponse());
  // The ID is read before the message type is checked, so it survives this error.
  EXPECT_EQ(r.tx, kSampleTx);
}

// Bitwise CRC-32 (IEEE, reflected), independent of the library the codec uses.
uint32_t ReferenceCrc32(std::span<const uint8_t> b) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t byte : b) {
    crc ^= byte;
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only for a set bit, without a branch.
    for (int i = 0; i < 8; i++) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

TEST(Stun, RequestLayoutAndFingerprint) {
  const std::string check = "123456789";
  // 0xCBF43926 is the well-known check value of CRC-32 for these nine digits; it proves the
  // reference before the reference judges the codec.
  ASSERT_EQ(ReferenceCrc32({reinterpret_cast<const uint8_t*>(check.data()), check.size()}), 0xCBF43926u);

  const TxID tx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The fixed ID pins every byte of the request, so any change of layout, software name or
  // checksum shows up here.
  EXPECT_EQ(Request(tx), Hex("00010014 2112a442 01020304 05060708 090a0b0c 80220008 636f7276 6e6f6465 80280004 d62c091b"));

  for (int i = 0; i < 8; i++) {
    const TxID rnd = NewTxID();
    const std::vector<uint8_t> req = Request(rnd);
    ASSERT_EQ(req.size(), 40u);
    EXPECT_EQ(std::vector<uint8_t>(req.begin(), req.begin() + 4), Hex("00010014"));
    // The first 32 bytes are the 40 of the request less the 8-byte fingerprint attribute.
    const uint32_t fp = ReferenceCrc32(std::span(req).first(32)) ^ 0x5354554E;
    EXPECT_EQ(std::vector<uint8_t>(req.begin() + 36, req.end()),
              (std::vector<uint8_t>{uint8_t(fp >> 24), uint8_t(fp >> 16), uint8_t(fp >> 8), uint8_t(fp)}));
    auto back = ParseBindingRequest(req);
    ASSERT_TRUE(back.ok()) << back.error().String();
    EXPECT_EQ(*back, rnd);
    EXPECT_TRUE(Is(req));
  }
}

TEST(Stun, EveryChangedRequestByteIsRefused) {
  const std::vector<uint8_t> good = Request(TxID{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  // Which error a changed byte gives, by the field it belongs to; nil means
  // only that some error comes (a changed attribute length re-frames the rest).
  auto expected = [](size_t i) -> Error {
    // Changing the low bit of either type byte gives 0x0101 or 0x0000. The two top bits stay zero,
    // so Is still accepts the header.
    if (i < 2) return ErrNotBindingRequest();
    // These bytes hold the magic cookie, which Is compares.
    if (i >= 4 && i < 8) return ErrNotSTUN();
    if (i < 20 || i >= 36) return ErrWrongFingerprint();  // header length and ID, fingerprint value
    // The low and high length bytes of the two attributes, SOFTWARE at 22 and 23, FINGERPRINT at
    // 34 and 35.
    if (i == 22 || i == 23 || i == 34 || i == 35) return Error();
    // What is left below 32 is the SOFTWARE type at 20 and 21 and the name itself from 24 on.
    if (i < 32) return ErrWrongSoftware();
    // Bytes 32 and 33 are the last attribute's type, so the walk no longer ends on a fingerprint.
    return ErrNoFingerprint();
  };
  for (size_t i = 0; i < good.size(); i++) {
    std::vector<uint8_t> bad = good;
    bad[i] ^= 0x01;
    auto r = ParseBindingRequest(bad);
    ASSERT_FALSE(r.ok()) << "byte " << i;
    // An empty Error tests false, so for those bytes only the refusal above is checked.
    if (Error want = expected(i)) {
      EXPECT_EQ(r.error(), want) << "byte " << i << ": " << r.error().String();
    }
  }
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A response of `type` carrying `attrs`; the length field covers them unless
// given.
std::vector<uint8_t> Message(uint16_t type, const std::vector<uint8_t>& attrs, int length = -1) {
  const TxID& tx = kSampleTx;
  // An explicit length lets the header disagree with the attributes: the "length past the end"
  // case claims 16 bytes where 12 follow.
  const uint16_t len = static_cast<uint16_t>(length < 0 ? attrs.size() : length);
  std::vector<uint8_t> header = {uint8_t(type >> 8), uint8_t(type), uint8_t(len >> 8), uint8_t(len), 0x21, 0x12, 0xa4, 0x42};
  return Cat({header, std::vector<uint8_t>(tx.begin(), tx.end()), attrs});
}

// 192.0.2.1:32853 as XOR-MAPPED-ADDRESS (from RFC 5769) and 10.0.0.1:4242 as
// MAPPED-ADDRESS.
const std::vector<uint8_t> kXor4 = Hex("00200008 0001a147 e112a643");
// The port is sent in the clear here: 0x1092 is 4242.
const std::vector<uint8_t> kMapped4 = Hex("00010008 00011092 0a000001");

TEST(Stun, ParseResponseCases) {
  const auto kXorAddr = netip::MustParseAddrPort("192.0.2.1:32853");
  const auto kMappedAddr = netip::MustParseAddrPort("10.0.0.1:4242");
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    Error err;                // nil: success with `addr`
    netip::AddrPort addr;
    // False where the attribute walk itself fails, since that resets the whole result. A length
    // past the end is refused before the walk, and a missing address after it, so both keep the
    // ID.
    bool keeps_tx = true;
  } cases[] = {
      {"xor then mapped", Message(0x0101, Cat({kXor4, kMapped4})), Error(), kXorAddr},
      {"mapped then xor", Message(0x0101, Cat({kMapped4, kXor4})), Error(), kXorAddr},
      {"mapped only", Message(0x0101, kMapped4), Error(), kMappedAddr},
      {"older xor type", Message(0x0101, Hex("80200008 0001a147 e112a643")), Error(), kXorAddr},
      {"later xor wins", Message(0x0101, Cat({Hex("00200008 00010000 2b12a443"), kXor4})), Error(), kXorAddr},
      {"no address", Message(0x0101, Hex("8022000b 74657374 20766563 746f7220")), ErrMalformedAttrs(), {}},
      {"length past the end", Message(0x0101, kXor4, 16), ErrMalformedAttrs(), {}},
      {"bytes after the length ignored", Cat({Message(0x0101, kXor4), Hex("ffffff")}), Error(), kXorAddr},
      {"padded attribute past the end", Message(0x0101, Cat({kXor4, Hex("80990005 01020304")})), ErrMalformedAttrs(),
       {}, false},
      {"length 5 takes 8 bytes", Message(0x0101, Cat({Hex("80990005 01020304 05ffffff"), kXor4})), Error(), kXorAddr},
      {"truncated attribute header", Message(0x0101, Cat({kXor4, Hex("0020")})), ErrMalformedAttrs(), {}, false},
      {"short address value", Message(0x0101, Hex("00200002 0001")), ErrMalformedAttrs(), {}, false},
      {"family 3", Message(0x0101, Hex("00200008 0003a147 e112a643")), ErrMalformedAttrs(), {}, false},
      {"family 2 with 12 address bytes",
       Message(0x0101, Hex("00200010 0002a147 0113a9fa a5d3f179 bc25f4b5")), ErrMalformedAttrs(), {}, false},
      {"bad mapped family", Message(0x0101, Cat({kXor4, Hex("00010008 00051092 0a000001")})), ErrMalformedAttrs(),
       {}, false},
      // ::ffff:192.0.2.1 XORed with the cookie and the sample transaction ID.
      {"mapped IPv6 form unmapped",
       Message(0x0101, Hex("00200014 0002a147 2112a442 b7e7a701 bc342979 3a87ddaf")), Error(), kXorAddr},
      {"binding request", Message(0x0001, kXor4), ErrNotSuccessResponse(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedResponse r = ParseResponse(c.msg);
    EXPECT_EQ(r.err, c.err) << r.err.String();
    // Error cases leave this field empty in the table, so they also check that no address leaks
    // out beside an error.
    EXPECT_EQ(r.addr, c.addr);
    EXPECT_EQ(r.tx, c.keeps_tx ? kSampleTx : TxID{});
  }
}

TEST(Stun, NotStunForBothParsers) {
  std::vector<uint8_t> short_msg = Request(kSampleTx);
  // One byte short of the 20-byte header. Each of the three messages breaks a different condition
  // of Is and leaves the other two intact.
  short_msg.resize(19);
  std::vector<uint8_t> top_bits = Request(kSampleTx);
  top_bits[0] = 0x40;
  std::vector<uint8_t> no_cookie = Request(kSampleTx);
  no_cookie[7] ^= 0x80;
  for (const auto& b : {short_msg, top_bits, no_cookie}) {
    EXPECT_FALSE(Is(b));
    ParsedResponse r = ParseResponse(b);
    EXPECT_EQ(r.err, ErrNotSTUN());
    // The ID is copied only once Is has accepted the header, so it stays zero.
    EXPECT_EQ(r.tx, TxID{});
    EXPECT_EQ(ParseBindingRequest(b).error(), ErrNotSTUN());
  }
}

TEST(Stun, BindingRequestRefusals) {
  const std::vector<uint8_t> software = Hex("80220008 636f7276 6e6f6465");
  // The checksum is compared last, so its value matters only in the final case, which passes every
  // earlier check.
  const std::vector<uint8_t> fingerprint = Hex("80280004 00000000");
  EXPECT_EQ(ParseBindingRequest(Message(0x0101, Cat({software, fingerprint}))).error(), ErrNotBindingRequest());
  // Two stray bytes are too few for an attribute's 4-byte header.
  EXPECT_EQ(ParseBindingRequest(Message(0x0001, Cat({software, Hex("0001")}))).error(), ErrMalformedAttrs());
  EXPECT_EQ(ParseBindingRequest(Message(0x0001, fingerprint)).error(), ErrWrongSoftware());
  // The declared length is 7 and the eighth byte is padding, so the name compared is one character
  // short.
  EXPECT_EQ(ParseBindingRequest(Message(0x0001, Cat({Hex("80220007 636f7276 6e6f6400"), fingerprint}))).error(),
            ErrWrongSoftware());
  // Both attributes are present, but the fingerprint must be the last one.
  EXPECT_EQ(ParseBindingRequest(Message(0x0001, Cat({fingerprint, software}))).error(), ErrNoFingerprint());
  EXPECT_EQ(ParseBindingRequest(Message(0x0001, Cat({software, fingerprint}))).error(), ErrWrongFingerprint());
}

// A real STUN server answers our request with our own address.
TEST(Stun, CoturnAnswersOurRequest) {
  if (nstest::Run({"which", "turnserver"})) GTEST_SKIP() << "turnserver is not installed (scripts/setup installs it)";
  // Port 0 lets the kernel choose a free one.
  auto client = netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(client.ok()) << client.error().String();
  const basetest::TempDir tmp("stun-coturn");
  const std::string dir = tmp.str();
  const TxID tx = NewTxID();
  ParsedResponse got;
  // Starting with an error keeps both loops running until a parsed answer clears it.
  got.err = Error::New("no answer");
  std::string log;
  // Should the free port be taken before the server binds it, the server
  // never answers, and we try another.
  for (int server_try = 0; server_try < 3 && got.err; server_try++) {
    const uint16_t port = nstest::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    nstest::RunOptions opts;
    opts.stdout_path = dir + "/turnserver.log";
    auto server = nstest::Process::Start({"turnserver", "-n", "--stun-only", "-L", "127.0.0.1", "-p",
                                          std::to_string(port), "--no-cli", "--no-tls", "--no-dtls", "--db",
                                          dir + "/turndb", "--log-file", "stdout", "--simple-log"},
                                         opts);
    ASSERT_TRUE(server.ok()) << server.error().String();
    // The server needs a moment to listen (a quarter of a second when
    // quiet); ask again until it answers.
    const netip::AddrPort to(netip::MustParseAddr("127.0.0.1"), port);
    // With the 200 ms read deadline, 50 attempts give each server about ten seconds at most.
    for (int attempt = 0; attempt < 50 && got.err; attempt++) {
      // Each attempt sends the same ID, so a late answer to an earlier request still counts.
      ASSERT_TRUE((*client)->WriteTo(Request(tx), to).ok());
      (void)(*client)->SetReadDeadline(Time::Now().Add(200 * kMillisecond));
      std::vector<uint8_t> buf(1500);
      auto n = (*client)->ReadFrom(buf, nullptr);
      if (!n.ok()) continue;
      // Cuts the buffer to the datagram received, so the parser doesn't see the unused rest.
      buf.resize(*n);
      got = ParseResponse(buf);
    }
    server->Stop();
    std::ifstream in(dir + "/turnserver.log");
    // Replaces the text from the previous try, so a failure prints only the last server's log.
    log.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(got.err) << got.err.String() << "\nlast server log:\n" << log;
  EXPECT_EQ(got.tx, tx);
  // No address translation lies between the two on loopback, so the server must see the socket's
  // own address and port.
  EXPECT_EQ(got.addr, (*client)->LocalAddr().ip);
}

}  // namespace
}  // namespace halvern::stun
