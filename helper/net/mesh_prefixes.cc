/*
 * Turns client text into prefixes and addresses, and returns none for what does not parse strictly
 * or lies outside the mesh ranges. MeshPrefix and MeshAddress share the strict parser and the
 * range test; the netmask function is plain arithmetic.
 */
#include "helper/net/mesh_prefixes.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

namespace velmora::helper::net {
namespace {

using halvern::netip::Addr;
using halvern::netip::Prefix;

bool InMeshRange(const Prefix& p) {
  static const Prefix* const kRanges[] = {new Prefix(halvern::netip::MustParsePrefix("100.64.0.0/10")),
                                          new Prefix(halvern::netip::MustParsePrefix("fd7a:115c:a1e0::/48"))};
  // The ranges are allocated once and never freed, so they stay usable during static destruction.
  for (const Prefix* r : kRanges) {
    if (r->Contains(p.addr()) && p.bits() >= r->bits()) return true;
  }
  return false;
}

// inet_pton's strict forms: no zones, no leading zeros or signs.
std::optional<Addr> ParseStrict(const std::string& text) {
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET, text.c_str(), b.data()) == 1) return Addr::From4({b[0], b[1], b[2], b[3]});
  if (inet_pton(AF_INET6, text.c_str(), b.data()) == 1) return Addr::From16(b);
  return std::nullopt;
}

}  // namespace

std::optional<Prefix> MeshPrefix(std::string_view cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string bits(cidr.substr(slash + 1));
  // At most three digits reach std::stoi, so it can neither throw nor overflow.
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  std::optional<Addr> a = ParseStrict(std::string(cidr.substr(0, slash)));
  if (!a) return std::nullopt;
  const Prefix p(*a, std::stoi(bits));
  // IsValid must come into it: an IPv4 /33 would pass the range test, as 33 >= 10.
  if (!p.IsValid() || !InMeshRange(p)) return std::nullopt;
  return p.Masked();
}

std::optional<Prefix> MeshAddress(std::string_view address, int64_t prefix_len) {
  std::optional<Addr> a = ParseStrict(std::string(address));
  if (!a || prefix_len < 0 || prefix_len > a->BitLen()) return std::nullopt;
  const Prefix p(*a, static_cast<int>(prefix_len));
  if (!InMeshRange(Prefix(*a, a->BitLen()))) return std::nullopt;
  return p;
}

std::string PrefixLenToNetmask(int64_t n) {
  // The clamps also keep the shift below 32, where it would be undefined. For 10, (1 << 22) - 1 is
  // 0x003fffff, inverted 0xffc00000, or 255.192.0.0.
  const uint32_t mask = n <= 0 ? 0 : n >= 32 ? 0xffffffffu : ~((1u << (32 - n)) - 1);
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 255) + "." +
         std::to_string((mask >> 8) & 255) + "." + std::to_string(mask & 255);
}

}  // namespace velmora::helper::net
