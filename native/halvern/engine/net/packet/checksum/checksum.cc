#include "net/packet/checksum/checksum.h"

#include <array>
#include <cstring>
#include <span>

#include "base/check.h"
#include "net/inetsum/inetsum.h"
#include "net/packet/byteorder.h"
#include "types/ipproto/ipproto.h"

namespace halvern::checksum {

namespace {

using packet::BE16;
using packet::PutBE16;

constexpr uint8_t kGREChecksumFlags = 0x01;

// RFC 1624 over each 16-bit word of the old and new values; `sum` points at
// the stored big-endian checksum.
void UpdateChecksum(uint8_t* sum, std::span<const uint8_t> old_v, std::span<const uint8_t> new_v) {
  HV_CHECK(old_v.size() == new_v.size(), "old and new must be the same length");
  HV_CHECK(old_v.size() % 2 == 0, "old and new must be of even length");
  uint16_t check = BE16(sum);
  for (size_t i = 0; i < old_v.size(); i += 2) check = inetsum::Update16(check, BE16(&old_v[i]), BE16(&new_v[i]));
  PutBE16(sum, check);
}

std::span<uint8_t> TransportOf(const packet::Parsed& q) {
  const auto b = q.Buffer();
  const size_t sub = static_cast<size_t>(q.subofs());
  return sub <= b.size() ? b.subspan(sub) : std::span<uint8_t>();
}

void PatchV4(const packet::Parsed& q, std::span<const uint8_t> old_v, std::span<const uint8_t> new_v) {
  const auto b = q.Buffer();
  if (b.size() < 12) return;
  UpdateChecksum(&b[10], old_v, new_v);
  const auto t = TransportOf(q);
  switch (q.IPProto) {
    case ipproto::kTCP:
      if (t.size() >= 20) UpdateChecksum(&t[16], old_v, new_v);
      break;
    case ipproto::kUDP:
      // Over IPv4 a zero UDP checksum means "none": patching it would
      // invent a wrong one and the receiver would drop the datagram.
      if (t.size() >= 8 && BE16(&t[6]) != 0) UpdateChecksum(&t[6], old_v, new_v);
      break;
    case ipproto::kDCCP:
      if (t.size() >= 8) UpdateChecksum(&t[6], old_v, new_v);
      break;
    case ipproto::kGRE:
      if (t.size() >= 6 && t[0] == kGREChecksumFlags) UpdateChecksum(&t[4], old_v, new_v);
      break;
    default:
      break;
  }
}

void PatchV6(const packet::Parsed& q, std::span<const uint8_t> old_v, std::span<const uint8_t> new_v) {
  const auto b = q.Buffer();
  if (b.size() < 40) return;
  const auto t = TransportOf(q);
  uint8_t* sum = nullptr;
  switch (q.IPProto) {
    case ipproto::kTCP:
      if (t.size() >= 20) sum = &t[16];
      break;
    case ipproto::kUDP:
    case ipproto::kDCCP:
      if (t.size() >= 8) sum = &t[6];
      break;
    case ipproto::kICMPv6:
      if (t.size() >= 8) sum = &t[2];
      break;
    default:
      break;
  }
  if (sum == nullptr) return;
  // Only the words that changed contribute; a rewrite within one /112
  // touches a single word.
  uint32_t acc = static_cast<uint16_t>(~BE16(sum));
  for (size_t i = 0; i < old_v.size(); i += 2) {
    const uint16_t o = BE16(&old_v[i]), n = BE16(&new_v[i]);
    if (o == n) continue;
    uint32_t d = static_cast<uint16_t>(~o) + uint32_t(n);
    d = (d & 0xFFFF) + (d >> 16);
    acc += d;
    acc = (acc & 0xFFFF) + (acc >> 16);
  }
  PutBE16(sum, static_cast<uint16_t>(~acc));
}

// Writes `addr` at `v4_off` (IPv4) or `v6_off` (IPv6) and patches the sums.
void Rewrite(packet::Parsed* q, const netip::Addr& addr, int v4_off, int v6_off) {
  const auto b = q->Buffer();
  if (addr.Is4()) {
    std::array<uint8_t, 4> old_v;
    std::memcpy(old_v.data(), &b[v4_off], 4);
    const auto new_v = addr.As4();
    std::memcpy(&b[v4_off], new_v.data(), 4);
    PatchV4(*q, old_v, new_v);
  } else {
    std::array<uint8_t, 16> old_v;
    std::memcpy(old_v.data(), &b[v6_off], 16);
    const auto new_v = addr.As16();
    std::memcpy(&b[v6_off], new_v.data(), 16);
    PatchV6(*q, old_v, new_v);
  }
}

}  // namespace

void UpdateSrcAddr(packet::Parsed* q, const netip::Addr& src) {
  HV_CHECK(!(src.Is6() && q->IPVersion != 6), "UpdateSrcAddr: cannot write IPv6 address to v4 packet");
  HV_CHECK(!(src.Is4() && q->IPVersion != 4), "UpdateSrcAddr: cannot write IPv4 address to v6 packet");
  HV_CHECK(src.IsValid(), "UpdateSrcAddr: invalid address");
  q->CaptureMeta.DidSNAT = true;
  q->CaptureMeta.OriginalSrc = q->Src;
  q->Src = netip::AddrPort(src, q->Src.port());
  Rewrite(q, src, 12, 8);
}

void UpdateDstAddr(packet::Parsed* q, const netip::Addr& dst) {
  HV_CHECK(!(dst.Is6() && q->IPVersion != 6), "UpdateDstAddr: cannot write IPv6 address to v4 packet");
  HV_CHECK(!(dst.Is4() && q->IPVersion != 4), "UpdateDstAddr: cannot write IPv4 address to v6 packet");
  HV_CHECK(dst.IsValid(), "UpdateDstAddr: invalid address");
  q->CaptureMeta.DidDNAT = true;
  q->CaptureMeta.OriginalDst = q->Dst;
  q->Dst = netip::AddrPort(dst, q->Dst.port());
  Rewrite(q, dst, 16, 24);
}

}  // namespace halvern::checksum
