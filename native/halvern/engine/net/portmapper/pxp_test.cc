// The NAT-PMP and PCP codecs against hand-written datagrams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sprintf.h"
#include "net/portmapper/pcp.h"
#include "net/portmapper/pmp.h"

namespace halvern::portmapper {
namespace {

// Turns spaced hex into bytes, two digits at a time. Spaces are skipped only between pairs, so
// "a2a9 0fa0" and "a2 a9 0f a0" give the same four bytes. The i + 1 bound keeps substr from taking
// half a pair: a lone last digit adds nothing.
std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(PMPTest, RequestsAreGolden) {
  auto pub = BuildPMPPublicAddrRequest();
  EXPECT_EQ(std::vector<uint8_t>(pub.begin(), pub.end()), Hex("00 00"));
  // Ports and lifetime are big-endian on the wire: 41641 is a2a9, 4000 is 0fa0 and 7200 seconds is
  // 00001c20. The release below differs only in its lifetime, since NAT-PMP deletes a mapping by
  // asking for zero seconds.
  auto map = BuildPMPMapRequest(41641, 4000, 7200);
  EXPECT_EQ(std::vector<uint8_t>(map.begin(), map.end()), Hex("00 01 0000 a2a9 0fa0 00001c20"));
  auto rel = BuildPMPMapRequest(41641, 4000, 0);
  EXPECT_EQ(std::vector<uint8_t>(rel.begin(), rel.end()), Hex("00 01 0000 a2a9 0fa0 00000000"));
}

TEST(PMPTest, ParseEdgeCases) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
  };
  // The ok column says only whether a datagram parses, not whether the gateway agreed. Length goes
  // with opcode: 128 needs 12 bytes and 129 needs 16, so each is refused at the other's size,
  // while 130 passes at 12.
  const Case cases[] = {
      {"public address", "00 80 0000 00000005 0b16210b", true},
      {"public address 0.0.0.0 is no address", "00 80 0000 00000005 00000000", true},
      {"map answer", "00 81 0000 00000007 a2a9 1234 00001c20", true},
      {"too short", "00 80 0000 00000005 0b16", false},
      {"version 1", "01 80 0000 00000005 0b16210b", false},
      {"opcode 129 in 12 bytes", "00 81 0000 00000007 a2a91234", false},
      {"opcode 128 in 16 bytes", "00 80 0000 00000005 0b16210b 00000000", false},
      {"opcode 130 with header only", "00 82 0000 00000009 00000000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParsePMPResponse(Hex(c.hex)).has_value(), c.ok);
  }

  // Result code 2 still yields a response with its fields filled in, so callers must look at
  // ResultCode themselves.
  auto pub = ParsePMPResponse(Hex("00 80 0002 00000005 0b16210b"));
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->ResultCode.v, pmpResultCode::kNotAuthorized);
  EXPECT_EQ(pub->SecondsSinceEpoch, 5u);
  EXPECT_EQ(pub->PublicAddr, netip::MustParseAddr("11.22.33.11"));
  EXPECT_EQ(Sprintf("%+v", *pub),
            "{OpCode:128 ResultCode:NotAuthorized SecondsSinceEpoch:5 MappingValidSeconds:0 InternalPort:0 "
            "ExternalPort:0 PublicAddr:11.22.33.11}");
  // An all-zero address parses but leaves PublicAddr invalid; a present response is no promise of
  // a usable address.
  EXPECT_FALSE(ParsePMPResponse(Hex("00 80 0000 00000005 00000000"))->PublicAddr.IsValid());

  // The internal port comes before the external one on the wire. The two values differ, so
  // swapping the fields would fail here.
  auto map = ParsePMPResponse(Hex("00 81 0000 00000007 a2a9 1234 00001c20"));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->InternalPort, 41641);
  EXPECT_EQ(map->ExternalPort, 0x1234);
  EXPECT_EQ(map->MappingValidSeconds, 7200u);
  EXPECT_EQ(map->SecondsSinceEpoch, 7u);
}

TEST(PxPTest, ResultCodeNames) {
  const std::pair<uint16_t, const char*> pmp[] = {{0, "OK"},           {1, "UnsupportedVersion"},
                                                  {2, "NotAuthorized"}, {3, "NetworkFailure"},
                                                  {4, "OutOfResources"}, {5, "UnsupportedOpcode"},
                                                  {6, "pmpResultCode(6)"}};
  // A code without a name prints as its type and number, as 6 does here and 1 does for PCP. The
  // two protocols number their results separately.
  for (auto [v, name] : pmp) EXPECT_EQ(Sprintf("%v", pmpResultCode{v}), name);
  const std::pair<uint8_t, const char*> pcp[] = {
      {0, "OK"}, {2, "NotAuthorized"}, {12, "AddressMismatch"}, {1, "pcpResultCode(1)"}};
  for (auto [v, name] : pcp) EXPECT_EQ(Sprintf("%v", pcpResultCode{v}), name);
  EXPECT_EQ(Sprintf("%+v", pcpResponse{.OpCode = 128, .ResultCode = {12}, .Lifetime = 0, .Epoch = 9}),
            "{OpCode:128 ResultCode:AddressMismatch Lifetime:0 Epoch:9}");
}

TEST(PCPTest, RequestsAreGolden) {
  pcpNonce nonce;
  // Twelve different bytes, a0 to ab, so a shifted or reordered nonce shows up in the comparison.
  for (size_t i = 0; i < nonce.size(); i++) nonce[i] = static_cast<uint8_t>(0xa0 + i);
  auto map = BuildPCPRequestMappingPacket(netip::MustParseAddr("192.168.1.10"), 41641, 0, 7200,
                                          netip::MustParseAddr("0.0.0.0"), nonce);
  EXPECT_EQ(std::vector<uint8_t>(map.begin(), map.end()),
            Hex("02 01 0000 00001c20"
                "00000000000000000000ffff c0a8010a"
                "a0a1a2a3a4a5a6a7a8a9aaab"
                "11 000000 a2a9 0000"
                "00000000000000000000ffff 00000000"));

  auto ann = BuildPCPAnnounceRequest(netip::MustParseAddr("192.168.1.10"));
  EXPECT_EQ(std::vector<uint8_t>(ann.begin(), ann.end()),
            Hex("02 00 0000 00000000 00000000000000000000ffff c0a8010a"));
}

// A good 60-byte answer with its version (byte 0) and result code (byte 3) replaced. A shorter len
// cuts off the tail.
std::vector<uint8_t> MapAnswer(uint8_t version, uint8_t result, size_t len = kPCPMapSize) {
  auto b = Hex("02 81 00 00 00001c20 0000002a 000000000000000000000000"
               "a0a1a2a3a4a5a6a7a8a9aaab 11 000000 a2a9 3039"
               "00000000000000000000ffff 0b16210b");
  b[0] = version;
  b[3] = result;
  b.resize(len);
  return b;
}

TEST(PCPTest, MapAnswer) {
  Time now = Time::Unix(1700000000, 0);
  auto m = ParsePCPMapResponse(MapAnswer(2, 0), now);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->external, netip::MustParseAddrPort("11.22.33.11:12345"));
  // The answer carries the address in mapped form; the parser has to unwrap it to plain IPv4.
  EXPECT_TRUE(m->external.addr().Is4());
  // The 7200 second lifetime counts from the `now` passed in: good for two hours, to be renewed at
  // half of that.
  EXPECT_EQ(m->renewAfter, now.Add(kHour));
  EXPECT_EQ(m->goodUntil, now.Add(2 * kHour));
  EXPECT_EQ(m->epoch, 42u);
  EXPECT_EQ(m->nonce[0], 0xa0);
  EXPECT_EQ(m->nonce[11], 0xab);

  struct Case {
    std::vector<uint8_t> b;
    const char* want;
  };
  // Each answer breaks one thing: a byte missing, the wrong version, then two result codes. Code 2
  // has a message of its own, while 8 gets the general one with its number.
  const Case errors[] = {
      {MapAnswer(2, 0, 59), "Does not appear to be PCP MAP response"},
      {MapAnswer(1, 0), "Invalid PCP common header"},
      {MapAnswer(2, 2), "PCP is implemented but not enabled in the router"},
      {MapAnswer(2, 8), "PCP response not ok, code 8"},
  };
  for (const auto& c : errors) {
    auto r = ParsePCPMapResponse(c.b, now);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace halvern::portmapper
