/*
 * Addresses are compared and split as 128-bit numbers. Contains, Prefixes and String check IsValid
 * first, which also demands one family, since numbers alone would not tell an IPv4 address from a
 * low IPv6 one.
 */
#include "platform/prefixtable/ip_range.h"

#include <algorithm>

#include "platform/prefixtable/u128.h"

namespace halvern::prefixtable {

IPRange IPRange::FromPrefix(const netip::Prefix& p) {
  if (!p.IsValid()) return {};
  const bool is4 = p.addr().Is4();
  const int host_bits = p.addr().BitLen() - p.bits();
  const U128 first = ValueOf(p.Masked().addr());
  // A /16 IPv4 prefix has 16 host bits, so its last address is the first plus 65,535.
  return {AddrOfValue(first, is4), AddrOfValue(first + LowOnes(host_bits), is4)};
}

bool IPRange::IsValid() const {
  return from_.IsValid() && to_.IsValid() && from_.Is4() == to_.Is4() && ValueOf(from_) <= ValueOf(to_);
}

bool IPRange::Contains(const netip::Addr& a) const {
  return IsValid() && a.IsValid() && a.Is4() == from_.Is4() && ValueOf(from_) <= ValueOf(a) &&
         ValueOf(a) <= ValueOf(to_);
}

std::vector<netip::Prefix> IPRange::Prefixes() const {
  std::vector<netip::Prefix> out;
  if (!IsValid()) return out;
  const bool is4 = from_.Is4();
  const int bit_len = is4 ? 32 : 128;
  U128 first = ValueOf(from_);
  const U128 last = ValueOf(to_);
  for (;;) {
    // The largest block that starts at `first` (aligned) and ends by `last`.
    const int fits = FloorLog2PlusOne(last - first);
    const int host_bits = std::min({CountTrailingZeros(first, bit_len), fits, bit_len});
    out.emplace_back(AddrOfValue(first, is4), bit_len - host_bits);
    const U128 block_last = first + LowOnes(host_bits);
    // The test comes before the step because one past the highest IPv6 address would wrap to zero.
    if (block_last == last) return out;
    first = block_last + 1;
  }
}

std::string IPRange::String() const {
  if (!IsValid()) return "invalid IPRange";
  return from_.String() + "-" + to_.String();
}

}  // namespace halvern::prefixtable
