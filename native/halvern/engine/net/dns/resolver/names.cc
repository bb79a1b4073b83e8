/*
 * Tests and converts DNS names as plain text, holding no state. Both reverse-name readers strip
 * their zone suffix if present, then rebuild the address from the rest in opposite order. Suffixes
 * are matched exactly, so a name with an upper-case suffix is recognised only after
 * rawNameToLower.
 */
#include "net/dns/resolver/names.h"

#include <algorithm>
#include <array>

#include "base/hex.h"

namespace halvern::resolver {
namespace {

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

}  // namespace

bool hasRDNSBonjourPrefix(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view label = name.substr(0, dot), rest = name.substr(dot + 1);
  static constexpr std::string_view kBrowse[] = {"b", "db", "r", "dr", "lb"};
  return std::find(std::begin(kBrowse), std::end(kBrowse), label) != std::end(kBrowse) &&
         rest.starts_with("_dns-sd._udp.");
}

std::string rawNameToLower(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<netip::Addr> rdnsNameToIPv4(std::string_view name) {
  Result<netip::Addr> a = netip::ParseAddr(TrimSuffix(name, ".in-addr.arpa."));
  // ParseAddr takes IPv6 text too, so the family must be checked before As4.
  if (!a.ok() || !a->Is4()) return std::nullopt;
  std::array<uint8_t, 4> b = a->As4();
  std::reverse(b.begin(), b.end());
  return netip::Addr::From4(b);
}

std::optional<netip::Addr> rdnsNameToIPv6(std::string_view name) {
  const std::string_view s = TrimSuffix(name, ".ip6.arpa.");
  // 32 digits and 31 dots make 63 characters.
  if (s.size() != 63) return std::nullopt;
  std::array<uint8_t, 16> b{};
  // From the end: nibble, dot, nibble, ... ending on a nibble at index 0.
  for (size_t i = 0; i < 32; i++) {
    const size_t at = 62 - 2 * i;
    if (at > 0 && s[at - 1] != '.') return std::nullopt;
    const int v = HexValue(s[at]);
    if (v < 0) return std::nullopt;
    // Even steps fill the high half. For a name ending in "d.f", step 0 reads f at index 62 and
    // gives 0xf0, then step 1 reads d at index 60 and makes it 0xfd.
    b[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? v << 4 : v);
  }
  return netip::Addr::From16(b);
}

}  // namespace halvern::resolver
