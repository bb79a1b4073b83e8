// File: net/netip/netip.h
//
// IP address, address-and-port and prefix values: small, immutable, ordered,
// hashable, with the standard text forms.
//
//   Addr: invalid (the zero value), IPv4, or IPv6 with an optional zone.
//     An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is IPv6 until Unmap().
//     Text: "1.2.3.4", "fd7a:115c:a1e0::1" (RFC 5952: lower case, longest
//     run of two or more zero groups as "::", first on a tie),
//     "::ffff:1.2.3.4" for mapped addresses, "fe80::1%eth0" with a zone,
//     "invalid IP" for the zero value.
//   AddrPort: an Addr and a port. Text "1.2.3.4:80", "[::1]:80",
//     "[fe80::1%eth0]:80"; "invalid AddrPort" for the zero value.
//   Prefix: an Addr (without zone) and a bit length; not masked unless made so.
//     Text "100.64.0.0/10"; "invalid Prefix" when invalid.
//
// Order: invalid < IPv4 < IPv6; then by address bytes; then by zone. AddrPort
// orders by address then port; Prefix by address family (invalid first), then
// bits, then address.
//
// Text marshalling (MarshalText/UnmarshalText) uses the String forms, except
// that the invalid value is the empty text and the empty text reads back as
// the invalid value.
//
// Parse errors use Go's texts, for example
//   ParseAddr("1.2.3"): `ParseAddr("1.2.3"): IPv4 address too short`
//   ParseAddrPort("1.2.3.4"): `not an ip:port`
//   ParseAddrPort("1.2.3.4:x"): `invalid port "x" parsing "1.2.3.4:x"`
//   ParsePrefix("1.2.3.4/33"): `netip.ParsePrefix("1.2.3.4/33"): prefix length out of range`
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace halvern::netip {

class Prefix;

class Addr {
 public:
  static constexpr std::string_view kTypeName = "netip.Addr";

  Addr() = default;  // invalid

  static Addr From4(std::array<uint8_t, 4> a);
  static Addr From16(std::array<uint8_t, 16> a);  // IPv6, never unmapped
  // 4 bytes: IPv4; 16 bytes: IPv6; otherwise invalid (ok = false).
  static Addr FromSlice(std::span<const uint8_t> b, bool* ok = nullptr);
  static Addr IPv4Unspecified();
  static Addr IPv6Unspecified();
  static Addr IPv6Loopback();
  static Addr IPv6LinkLocalAllNodes();

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  bool Is4In6() const;
  // Mapped IPv6 becomes IPv4; anything else is returned unchanged.
  Addr Unmap() const;
  // 32, 128, or 0 for the invalid address.
  int BitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }
  std::string_view Zone() const;
  // IPv6 only; zone ignored for IPv4 and the invalid address.
  Addr WithZone(std::string_view zone) const;

  // IPv4 bytes; the address must be IPv4 or IPv4-mapped (HV_CHECK).
  std::array<uint8_t, 4> As4() const;
  // 16-byte form; IPv4 becomes its mapped form; invalid gives zeros.
  std::array<uint8_t, 16> As16() const;
  // 4 or 16 bytes (empty for invalid), appended to out.
  void AppendBytes(std::string& out) const;

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  bool IsGlobalUnicast() const;
  bool IsPrivate() const;

  // The prefix of the first `bits` bits, zone dropped; error when bits is out
  // of range for the family.
  Result<netip::Prefix> Prefix(int bits) const;
  // The next and previous address; invalid when wrapping around.
  Addr Next() const;
  Addr Prev() const;

  std::string String() const;
  // IPv6 with all groups spelt out ("0000:0000:...").
  std::string StringExpanded() const;
  std::string MarshalText() const;
  // On error the address is left unchanged.
  Error UnmarshalText(std::string_view text);

  int Compare(const Addr& o) const;
  friend bool operator==(const Addr& a, const Addr& b) {
    return a.family_ == b.family_ && a.hi_ == b.hi_ && a.lo_ == b.lo_ && a.Zone() == b.Zone();
  }
  friend bool operator<(const Addr& a, const Addr& b) { return a.Compare(b) < 0; }
  size_t Hash() const;

  // Raw 128-bit form (IPv4 held as ::ffff:a.b.c.d), for fast tables.
  uint64_t hi() const { return hi_; }
  uint64_t lo() const { return lo_; }

 private:
  uint64_t hi_ = 0, lo_ = 0;
  uint8_t family_ = 0;  // 0 invalid, 4, 6
  // Zones are rare; shared so copies stay cheap.
  std::shared_ptr<const std::string> zone_;
};

Result<Addr> ParseAddr(std::string_view s);
// For constants in code and tests; aborts on bad input.
Addr MustParseAddr(std::string_view s);

class AddrPort {
 public:
  static constexpr std::string_view kTypeName = "netip.AddrPort";

  AddrPort() = default;
  AddrPort(Addr a, uint16_t port) : addr_(std::move(a)), port_(port) {}

  const Addr& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }
  std::string String() const;
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view text);
  int Compare(const AddrPort& o) const;
  friend bool operator==(const AddrPort& a, const AddrPort& b) { return a.addr_ == b.addr_ && a.port_ == b.port_; }
  friend bool operator<(const AddrPort& a, const AddrPort& b) { return a.Compare(b) < 0; }
  size_t Hash() const;

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

Result<AddrPort> ParseAddrPort(std::string_view s);
AddrPort MustParseAddrPort(std::string_view s);

class Prefix {
 public:
  static constexpr std::string_view kTypeName = "netip.Prefix";

  Prefix() = default;  // invalid
  // Not masked; the zone is dropped; invalid when a is invalid or bits is out
  // of range (bits() then reports -1).
  Prefix(Addr a, int bits);

  const Addr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  // The prefix with host bits cleared; invalid stays invalid.
  Prefix Masked() const;
  // Same family only: an IPv4 prefix never contains a mapped IPv6 address.
  // An address with a zone is never contained.
  bool Contains(const Addr& a) const;
  bool Overlaps(const Prefix& o) const;

  std::string String() const;
  // Empty for a prefix without an address; "invalid Prefix" for a bad length.
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view text);
  // Orders by masked address (family first), then length, then the address.
  int Compare(const Prefix& o) const;
  friend bool operator==(const Prefix& a, const Prefix& b) { return a.addr_ == b.addr_ && a.bits_ == b.bits_; }
  friend bool operator<(const Prefix& a, const Prefix& b) { return a.Compare(b) < 0; }
  size_t Hash() const;

 private:
  Addr addr_;
  int bits_ = -1;
};

Result<Prefix> ParsePrefix(std::string_view s);
Prefix MustParsePrefix(std::string_view s);

}  // namespace halvern::netip

template <>
struct std::hash<halvern::netip::Addr> {
  size_t operator()(const halvern::netip::Addr& a) const { return a.Hash(); }
};
template <>
struct std::hash<halvern::netip::AddrPort> {
  size_t operator()(const halvern::netip::AddrPort& a) const { return a.Hash(); }
};
template <>
struct std::hash<halvern::netip::Prefix> {
  size_t operator()(const halvern::netip::Prefix& p) const { return p.Hash(); }
};
