#include "devnet/zuzu/stun_server.h"

#include <algorithm>

namespace halvern::devzuzu {
namespace {

constexpr size_t kHeaderLen = 20;
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
constexpr std::array<uint8_t, 4> kMagicCookie = {0x21, 0x12, 0xA4, 0x42};

uint16_t Get16(std::span<const uint8_t> b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

std::optional<std::vector<uint8_t>> STUNBindingResponse(std::span<const uint8_t> req, const netip::AddrPort& from) {
  // RFC 5389 section 6: two zero bits, the method, a length that covers the
  // attributes exactly (a multiple of 4), the magic cookie.
  if (req.size() < kHeaderLen || Get16(req) != kBindingRequest) return std::nullopt;
  const uint16_t len = Get16(req.subspan(2));
  if (len % 4 != 0 || req.size() != kHeaderLen + len) return std::nullopt;
  if (!std::equal(kMagicCookie.begin(), kMagicCookie.end(), req.begin() + 4)) return std::nullopt;
  const std::span<const uint8_t> tx = req.subspan(8, 12);

  const netip::Addr addr = from.addr().Unmap();
  const bool v4 = addr.Is4();
  std::vector<uint8_t> xaddr;
  if (v4) {
    const auto a = addr.As4();
    for (size_t i = 0; i < 4; i++) xaddr.push_back(a[i] ^ kMagicCookie[i]);
  } else {
    const auto a = addr.As16();
    for (size_t i = 0; i < 16; i++) xaddr.push_back(a[i] ^ (i < 4 ? kMagicCookie[i] : tx[i - 4]));
  }

  std::vector<uint8_t> out;
  Put16(out, kBindingSuccess);
  Put16(out, static_cast<uint16_t>(4 + 4 + xaddr.size()));
  out.insert(out.end(), kMagicCookie.begin(), kMagicCookie.end());
  out.insert(out.end(), tx.begin(), tx.end());
  // Section 15.2: reserved byte, family, port and address XORed with the
  // cookie (and the transaction ID for IPv6).
  Put16(out, kAttrXorMappedAddress);
  Put16(out, static_cast<uint16_t>(4 + xaddr.size()));
  out.push_back(0);
  out.push_back(v4 ? 0x01 : 0x02);
  Put16(out, static_cast<uint16_t>(from.port() ^ 0x2112));
  out.insert(out.end(), xaddr.begin(), xaddr.end());
  return out;
}

}  // namespace halvern::devzuzu
