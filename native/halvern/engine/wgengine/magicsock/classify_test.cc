/*
 * Builds small datagrams by hand and checks how they are sorted, then the address bytes and the
 * handshake test. Most negative cases differ from a valid packet in one respect, so each pins down
 * a single condition.
 */
#include "wgengine/magicsock/classify.h"

#include <gtest/gtest.h>

#include <vector>

#include "disco/disco.h"

namespace halvern::magicsock {
namespace {

// The smallest header accepted, 20 bytes. b0 is left to the caller because its top two bits must
// be zero: 0x40 sets one of them.
std::vector<uint8_t> Stun(uint8_t b0) {
  std::vector<uint8_t> b(20);
  b[0] = b0;
  b[1] = 0x01;
  b[4] = 0x21, b[5] = 0x12, b[6] = 0xA4, b[7] = 0x42;
  return b;
}

// Magic, then filler for the 32-byte key and 24 bytes more; only the first 38 bytes matter to the
// classifier.
std::vector<uint8_t> Disco() {
  std::vector<uint8_t> b(disco::kMagic.begin(), disco::kMagic.end());
  b.resize(6 + 32 + 24, 0x5a);
  return b;
}

// Byte 7 stays zero, as the classifier requires, and the payload starts at byte 8.
std::vector<uint8_t> Geneve(uint16_t proto, std::vector<uint8_t> payload) {
  std::vector<uint8_t> b(8 + payload.size());
  b[2] = uint8_t(proto >> 8);
  b[3] = uint8_t(proto);
  b[6] = 7;  // VNI
  std::copy(payload.begin(), payload.end(), b.begin() + 8);
  return b;
}

TEST(ClassifyTest, PacketLooksLike) {
  std::vector<uint8_t> short_disco = Disco();
  // One byte less than the 38 that magic and key need.
  short_disco.resize(37);
  std::vector<uint8_t> bad_magic = Disco();
  bad_magic[0] ^= 1;
  std::vector<uint8_t> reserved_set = Geneve(0x7A12, std::vector<uint8_t>(32));
  // Everything else in this header is valid, so the reserved byte alone turns the Geneve reading
  // down.
  reserved_set[7] = 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> b;
    PacketClass want;
  } cases[] = {
      {"stun", Stun(0x00), {PacketKind::kStunBinding, false}},
      {"stun with version bits is not stun", Stun(0x40), {PacketKind::kWireGuard, false}},
      {"disco", Disco(), {PacketKind::kDisco, false}},
      {"disco one byte short", short_disco, {PacketKind::kWireGuard, false}},
      {"disco in geneve", Geneve(0x7A11, Disco()), {PacketKind::kDisco, true}},
      {"geneve disco too short", Geneve(0x7A11, short_disco), {PacketKind::kWireGuard, false}},
      {"geneve disco without magic", Geneve(0x7A11, bad_magic), {PacketKind::kWireGuard, false}},
      {"wireguard in geneve", Geneve(0x7A12, std::vector<uint8_t>(32)), {PacketKind::kWireGuard, true}},
      {"geneve reserved byte set", reserved_set, {PacketKind::kWireGuard, false}},
      {"other geneve protocol", Geneve(0x6558, std::vector<uint8_t>(32)), {PacketKind::kWireGuard, false}},
      {"plain wireguard", {4, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {PacketKind::kWireGuard, false}},
      {"empty", {}, {PacketKind::kWireGuard, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(PacketLooksLike(c.b), c.want) << c.name;
}

// 4660 is 0x1234, so the low byte 0x34 has to come first. The mapped address must give the same 6
// bytes as the plain one, while real IPv6 gives 18.
TEST(ClassifyTest, PackIPPort) {
  struct Case {
    const char* ap;
    std::vector<uint8_t> want;
  } cases[] = {
      {"192.0.2.1:4660", {0xC0, 0x00, 0x02, 0x01, 0x34, 0x12}},
      {"[::ffff:192.0.2.1]:4660", {0xC0, 0x00, 0x02, 0x01, 0x34, 0x12}},
      {"[2001:db8::1]:4660", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x34, 0x12}},
  };
  for (const Case& c : cases) {
    std::string got = PackIPPort(netip::MustParseAddrPort(c.ap));
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), c.want) << c.ap;
  }
}

TEST(ClassifyTest, HandshakeInitiationNeedsSizeAndType) {
  std::vector<uint8_t> init(148);
  init[0] = 1;
  EXPECT_TRUE(IsHandshakeInitiation(init));
  // The three bytes after the type must be zero as well.
  init[1] = 1;
  EXPECT_FALSE(IsHandshakeInitiation(init));
  // The size must match exactly; a correct start with one byte too many is refused.
  std::vector<uint8_t> longer(149);
  longer[0] = 1;
  EXPECT_FALSE(IsHandshakeInitiation(longer));
}

}  // namespace
}  // namespace halvern::magicsock
