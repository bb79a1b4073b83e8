/*
 * Sorts datagrams by their leading bytes, trying STUN, then Geneve, then bare disco. Whatever fits
 * none of them is called WireGuard, so no input is refused here, not even an empty one.
 */
#include "wgengine/magicsock/classify.h"

#include <algorithm>

#include "disco/disco.h"
#include "net/packet/geneve.h"

namespace halvern::magicsock {
namespace {

constexpr uint8_t kStunMagicCookie[4] = {0x21, 0x12, 0xA4, 0x42};
constexpr size_t kDiscoHeaderLength = 6 + 32;  // magic and sender key
constexpr size_t kInitiationSize = 148;

bool StartsWithDiscoMagic(std::span<const uint8_t> b) {
  return b.size() >= kDiscoHeaderLength &&
         std::equal(disco::kMagic.begin(), disco::kMagic.end(), b.begin(),
                    [](char m, uint8_t c) { return uint8_t(m) == c; });
}

}  // namespace

PacketClass PacketLooksLike(std::span<const uint8_t> b) {
  // The size test comes first in each condition and guards the indexing after it.
  if (b.size() >= 20 && (b[0] >> 6) == 0 && b[1] == 0x01 && std::equal(b.begin() + 4, b.begin() + 8, kStunMagicCookie)) {
    return {PacketKind::kStunBinding, false};
  }
  const size_t hl = packet::kGeneveFixedHeaderLength;
  if (b.size() >= hl && (b[0] >> 6) == 0 && (b[1] & 0x3f) == 0 && b[7] == 0) {
    uint16_t proto = uint16_t(b[2] << 8 | b[3]);
    if (proto == packet::GeneveProtocolDisco) {
      if (StartsWithDiscoMagic(b.subspan(hl))) return {PacketKind::kDisco, true};
      // Without a full disco header inside, the Geneve reading is given up: geneve stays false and
      // the payload is not taken to start at byte 8.
      return {PacketKind::kWireGuard, false};
    }
    if (proto == packet::GeneveProtocolWireGuard) return {PacketKind::kWireGuard, true};
  }
  if (StartsWithDiscoMagic(b)) return {PacketKind::kDisco, false};
  return {PacketKind::kWireGuard, false};
}

std::string PackIPPort(const netip::AddrPort& ap) {
  std::string out;
  netip::Addr a = ap.addr();
  if (a.Is4In6()) a = a.Unmap();
  if (a.Is4()) {
    auto b = a.As4();
    out.assign(b.begin(), b.end());
  } else {
    auto b = a.As16();
    out.assign(b.begin(), b.end());
  }
  out.push_back(char(ap.port() & 0xff));
  out.push_back(char(ap.port() >> 8));
  return out;
}

bool IsHandshakeInitiation(std::span<const uint8_t> b) {
  return b.size() == kInitiationSize && b[0] == 1 && b[1] == 0 && b[2] == 0 && b[3] == 0;
}

}  // namespace halvern::magicsock
