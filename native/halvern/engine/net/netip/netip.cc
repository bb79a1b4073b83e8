/*
 * Parses, prints, compares and masks IP addresses, address and port pairs, and prefixes. An
 * address is 128 bits in two halves, hi_ and lo_; IPv4 is stored in its IPv6-mapped form, and
 * family_ alone tells it from a real mapped IPv6 address. IPv4 code therefore works on the low 32
 * bits of lo_ and adds 96 to a prefix length before masking. ParseAddr picks a parser by the first
 * separator it meets, while ParseAddrPort and ParsePrefix cut off their suffix and pass it the
 * rest. Parse functions return errors; the Must forms go to Fatal instead.
 */
#include "net/netip/netip.h"

#include <charconv>

#include "base/check.h"
#include "base/hex.h"
#include "base/sprintf.h"

namespace halvern::netip {
namespace {

constexpr uint64_t kV4MappedHi = 0;
constexpr uint64_t kV4MappedLoPrefix = 0x0000ffff00000000ull;

// The 128-bit mask with the first `bits` bits set.
void Mask6(int bits, uint64_t* hi, uint64_t* lo) {
  // The cases 0, 64 and 128 are kept apart from the shifts because shifting a 64-bit value by 64
  // is undefined. For 120 bits, hi is all ones and lo is all ones shifted left by 8, which clears
  // the last byte.
  if (bits <= 0) {
    *hi = *lo = 0;
  } else if (bits < 64) {
    *hi = ~uint64_t(0) << (64 - bits);
    *lo = 0;
  } else if (bits == 64) {
    *hi = ~uint64_t(0);
    *lo = 0;
  } else if (bits < 128) {
    *hi = ~uint64_t(0);
    *lo = ~uint64_t(0) << (128 - bits);
  } else {
    *hi = *lo = ~uint64_t(0);
  }
}

// Group 0 is the leftmost. For i = 5 the word is lo and the shift is (3 - 1) * 16 = 32, which
// brings the second group of lo to the bottom.
uint16_t Group(uint64_t hi, uint64_t lo, int i) {
  const uint64_t w = i < 4 ? hi : lo;
  return static_cast<uint16_t>(w >> ((3 - (i & 3)) * 16));
}

void AppendDecimal(std::string& out, unsigned v) {
  // Large enough for what the callers pass: octets, ports up to 65535 and prefix lengths up to
  // 128. That is why the conversion's error code can be ignored.
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void AppendV4(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    AppendDecimal(out, (v >> (24 - 8 * i)) & 0xff);
  }
}

void AppendHexGroup(std::string& out, uint16_t g, bool pad) {
  // Padding counts as having started, so leading zeros are written: 0x00a0 gives "00a0" with pad
  // and "a0" without. The shift == 0 test below keeps a single "0" for an all-zero group.
  bool started = pad;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const int d = (g >> shift) & 0xf;
    if (d != 0 || started || shift == 0) {
      out += kLowerHexDigits[d];
      started = true;
    }
  }
}

Error ParseAddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string s = "ParseAddr(" + Quote(in) + "): ";
  s += msg;
  if (!at.empty()) s += " (at " + Quote(at) + ")";
  return Error::New(std::move(s));
}

// Parses the dotted quad in[off:end] into fields; errors name the whole input.
Error ParseIPv4Fields(std::string_view in, size_t off, size_t end, uint8_t fields[4]) {
  const std::string_view s = in.substr(off, end - off);
  int val = 0, pos = 0, dig_len = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // A zero may stand alone but not lead: "0" passes, while "01" fails at its second digit.
      if (dig_len == 1 && val == 0) return ParseAddrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++dig_len;
      // Checking after each digit keeps val at 255 or less between digits, so it never exceeds
      // 2559 and cannot overflow.
      if (val > 255) return ParseAddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // Catches a dot at the start, at the end or right after another dot, so a value stored below
      // has had at least one digit.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return ParseAddrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      // With three fields stored, one more dot would mean a fifth field. Stopping here also keeps
      // the writes to fields within its four bytes.
      if (pos == 3) return ParseAddrError(in, "IPv4 address too long");
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      dig_len = 0;
    } else {
      return ParseAddrError(in, "unexpected character", s.substr(i));
    }
  }
  // Empty input ends here too, since the loop never runs. The last field has no dot after it, so
  // it is stored below instead of in the loop.
  if (pos < 3) return ParseAddrError(in, "IPv4 address too short");
  fields[3] = static_cast<uint8_t>(val);
  return Error();
}

Result<Addr> ParseIPv4(std::string_view s) {
  uint8_t f[4];
  HV_RETURN_IF_ERROR(ParseIPv4Fields(s, 0, s.size(), f));
  return Addr::From4({f[0], f[1], f[2], f[3]});
}

Result<Addr> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  // The zone is split off at the first '%', so "fe80::1%eth0" leaves "fe80::1" to parse and "eth0"
  // as the zone. Any later '%' stays part of the zone.
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return ParseAddrError(in, "zone must be a non-empty string");
  }

  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte index where "::" stands
  // A leading "::" is consumed here because the loop below expects digits at the start of a group.
  // Alone, it is already the complete address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return Addr::IPv6Unspecified().WithZone(zone);
  }

  int i = 0;
  // A pass reads one group and writes two bytes; i counts the bytes written so far.
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const char c = s[off];
      if (c >= '0' && c <= '9') {
        acc = (acc << 4) + uint32_t(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        acc = (acc << 4) + uint32_t(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        acc = (acc << 4) + uint32_t(c - 'A' + 10);
      } else {
        break;
      }
      // off counts from zero, so this fires on the fifth digit of a group.
      if (off > 3) return ParseAddrError(in, "each colon-separated field must have at most 4 hex digits", s);
      if (acc > 0xffff) return ParseAddrError(in, "IPv6 field has value >=2^16", s);
    }
    if (off == 0) return ParseAddrError(in, "each colon-separated field must have at least one digit", s);

    // A dot after the digits starts an embedded IPv4 address.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return ParseAddrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s);
      }
      if (i + 4 > 16) {
        return ParseAddrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      }
      // s is still at the first digit of the dotted part, as the digits read as hex were not
      // removed. It runs to the end of the address text, so its offset in the whole input is end -
      // s.size(), where end leaves out the zone and its '%'.
      size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      HV_RETURN_IF_ERROR(ParseIPv4Fields(in, end - s.size(), end, &ip[i]));
      i += 4;
      // Marks the text as used up, so the trailing garbage test below passes.
      s = {};
      break;
    }

    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return ParseAddrError(in, "unexpected character, want colon", s);
    // Rejects a single colon at the end, as in "1:2:". A closing "::" still has two characters
    // here and goes on.
    if (s.size() == 1) return ParseAddrError(in, "colon must be followed by more characters", s);
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return ParseAddrError(in, "multiple :: in address", s);
      // Remembers how many bytes stood before the gap; groups read later follow directly in ip
      // until the gap is opened below.
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }

  if (!s.empty()) return ParseAddrError(in, "trailing garbage after address", s);

  if (i < 16) {
    if (ellipsis < 0) return ParseAddrError(in, "address string too short");
    const int n = 16 - i;
    // Opens the gap by moving the bytes after "::" to the end, then zeroing the space. For "1::2",
    // i is 4, ellipsis 2 and n 12, so bytes 2 and 3 move to 14 and 15 and bytes 2 to 13 become
    // zero. Copying from the back matters because the ranges can overlap.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    // All 16 bytes came from the text, so the gap would stand for nothing, as in
    // "1:2:3:4::5:6:7:8".
    return ParseAddrError(in, "the :: must expand to at least one field of zeros");
  }
  return Addr::From16(ip).WithZone(zone);
}

// Callers chain it by passing the previous result as h, so the order in which fields are mixed
// affects the hash.
size_t MixHash(size_t h, uint64_t v) {
  // 64-bit mix (splitmix64 finaliser) so nearby addresses spread out.
  v += 0x9e3779b97f4a7c15ull + h;
  v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ull;
  v = (v ^ (v >> 27)) * 0x94d049bb133111ebull;
  return static_cast<size_t>(v ^ (v >> 31));
}

template <typename T>
int Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// ---- Addr ----

Addr Addr::From4(std::array<uint8_t, 4> a) {
  Addr r;
  r.hi_ = kV4MappedHi;
  r.lo_ = kV4MappedLoPrefix | (uint64_t(a[0]) << 24) | (uint64_t(a[1]) << 16) | (uint64_t(a[2]) << 8) |
          uint64_t(a[3]);
  r.family_ = 4;
  return r;
}

Addr Addr::From16(std::array<uint8_t, 16> a) {
  Addr r;
  for (int i = 0; i < 8; ++i) r.hi_ = (r.hi_ << 8) | a[i];
  for (int i = 8; i < 16; ++i) r.lo_ = (r.lo_ << 8) | a[i];
  r.family_ = 6;
  return r;
}

// Length alone decides the family, so 16 bytes holding a mapped address stay IPv6 until Unmap is
// called. Any other length gives the zero Addr, and ok, which may be null, is set to false.
Addr Addr::FromSlice(std::span<const uint8_t> b, bool* ok) {
  if (ok) *ok = true;
  if (b.size() == 4) return From4({b[0], b[1], b[2], b[3]});
  if (b.size() == 16) {
    std::array<uint8_t, 16> a;
    std::copy(b.begin(), b.end(), a.begin());
    return From16(a);
  }
  if (ok) *ok = false;
  return Addr();
}

Addr Addr::IPv4Unspecified() { return From4({0, 0, 0, 0}); }
Addr Addr::IPv6Unspecified() { return From16({}); }
Addr Addr::IPv6Loopback() {
  Addr r = From16({});
  r.lo_ = 1;
  return r;
}
Addr Addr::IPv6LinkLocalAllNodes() {
  Addr r = From16({});
  // Shifting by 48 puts ff02 in the first group; with lo_ at 1 this is ff02::1.
  r.hi_ = 0xff02ull << 48;
  r.lo_ = 1;
  return r;
}

bool Addr::Is4In6() const { return Is6() && hi_ == 0 && (lo_ >> 32) == 0xffff; }

// The stored bits of both forms are the same, so changing the family is enough. The zone is not
// copied, so a mapped address loses it here.
Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  Addr r;
  r.hi_ = hi_;
  r.lo_ = lo_;
  r.family_ = 4;
  return r;
}

std::string_view Addr::Zone() const { return zone_ ? std::string_view(*zone_) : std::string_view(); }

Addr Addr::WithZone(std::string_view zone) const {
  // IPv4 addresses carry no zone, so the request is ignored for them. An empty zone clears the
  // pointer rather than storing an empty string, which lets String and Hash test the pointer
  // alone.
  if (!Is6()) return *this;
  Addr r = *this;
  if (zone.empty()) {
    r.zone_.reset();
  } else {
    r.zone_ = std::make_shared<const std::string>(zone);
  }
  return r;
}

std::array<uint8_t, 4> Addr::As4() const {
  // The address must be IPv4 or mapped IPv6; both keep the IPv4 value in the low 32 bits of lo_.
  HV_CHECK(Is4() || Is4In6(), IsValid() ? "As4 called on IPv6 address" : "As4 called on IP zero value");
  const uint32_t v = static_cast<uint32_t>(lo_);
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// An IPv4 address comes out in its 16-byte mapped form, and the zero Addr as 16 zero bytes.
std::array<uint8_t, 16> Addr::As16() const {
  std::array<uint8_t, 16> a{};
  if (!IsValid()) return a;
  for (int i = 0; i < 8; ++i) a[i] = uint8_t(hi_ >> (56 - 8 * i));
  for (int i = 0; i < 8; ++i) a[8 + i] = uint8_t(lo_ >> (56 - 8 * i));
  return a;
}

// Appends 4 bytes for IPv4, 16 for IPv6 and nothing for the zero Addr. The zone is left out.
void Addr::AppendBytes(std::string& out) const {
  if (Is4()) {
    const auto a = As4();
    out.append(reinterpret_cast<const char*>(a.data()), a.size());
  } else if (Is6()) {
    const auto a = As16();
    out.append(reinterpret_cast<const char*>(a.data()), a.size());
  }
}

bool Addr::IsUnspecified() const { return *this == IPv4Unspecified() || *this == IPv6Unspecified(); }

// The classification methods treat a mapped address as the IPv4 address it
// carries, as the OS does.
bool Addr::IsLoopback() const {
  const Addr ip = Unmap();
  // The shift binds tighter than the '&', and the mask then removes the ffff marker above the IPv4
  // value, leaving the first octet.
  if (ip.Is4()) return (ip.lo_ >> 24 & 0xff) == 127;
  if (ip.Is6()) return ip.hi_ == 0 && ip.lo_ == 1;
  return false;
}

bool Addr::IsMulticast() const {
  const Addr ip = Unmap();
  if (ip.Is4()) return (ip.lo_ >> 24 & 0xf0) == 0xe0;
  if (ip.Is6()) return ip.hi_ >> 56 == 0xff;
  return false;
}

bool Addr::IsLinkLocalUnicast() const {
  const Addr ip = Unmap();
  if (ip.Is4()) return (ip.lo_ >> 16 & 0xffff) == 0xa9fe;  // 169.254.0.0/16
  // The mask keeps the first 10 bits, fe80::/10, so a first group of febf matches as well.
  if (ip.Is6()) return (ip.hi_ >> 48 & 0xffc0) == 0xfe80;
  return false;
}

bool Addr::IsLinkLocalMulticast() const {
  const Addr ip = Unmap();
  if (ip.Is4()) return (ip.lo_ >> 8 & 0xffffff) == 0xe00000;  // 224.0.0.0/24
  // The mask skips the flags digit and keeps the scope digit, so both ff02 and ff12 match.
  if (ip.Is6()) return (ip.hi_ >> 48 & 0xff0f) == 0xff02;
  return false;
}

bool Addr::IsInterfaceLocalMulticast() const { return Is6() && !Is4In6() && (hi_ >> 48 & 0xff0f) == 0xff01; }

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  const Addr ip = Unmap();
  // Private IPv4 and unique-local IPv6 count as global unicast, as in the OS.
  if (ip.Is4() && (ip == IPv4Unspecified() || ip == From4({255, 255, 255, 255}))) return false;
  return ip != IPv6Unspecified() && !ip.IsLoopback() && !ip.IsMulticast() && !ip.IsLinkLocalUnicast();
}

bool Addr::IsPrivate() const {
  const Addr ip = Unmap();
  if (ip.Is4()) {
    const uint32_t v = static_cast<uint32_t>(ip.lo_);
    return (v >> 24) == 10 || (v >> 20) == 0xac1 || (v >> 16) == 0xc0a8;
  }
  // Compares the top seven bits, fc00::/7, so first bytes fc and fd both match.
  if (ip.Is6()) return (ip.hi_ >> 57) == (0xfc >> 1);
  return false;
}

Result<netip::Prefix> Addr::Prefix(int bits) const {
  if (bits < 0) return Error::New("negative Prefix bits");
  if (!IsValid()) return netip::Prefix();
  int effective = bits;
  if (Is4()) {
    if (bits > 32) return Error::New("prefix length " + std::to_string(bits) + " too large for IPv4");
    effective += 96;
  } else if (bits > 128) {
    return Error::New("prefix length " + std::to_string(bits) + " too large for IPv6");
  }
  uint64_t mh, ml;
  Mask6(effective, &mh, &ml);
  Addr a = *this;
  a.hi_ &= mh;
  a.lo_ &= ml;
  if (Is4()) a.lo_ |= kV4MappedLoPrefix;
  a.zone_.reset();
  return netip::Prefix(a, bits);
}

Addr Addr::Next() const {
  if (!IsValid()) return Addr();
  Addr r = *this;
  if (Is4()) {
    const uint32_t v = static_cast<uint32_t>(lo_) + 1;
    if (v == 0) return Addr();
    r.lo_ = kV4MappedLoPrefix | v;
    return r;
  }
  r.lo_ = lo_ + 1;
  // Carries into the high half when the low half wraps. If both halves are then zero, the address
  // was the last one and there is no next.
  if (r.lo_ == 0) r.hi_ = hi_ + 1;
  if (r.hi_ == 0 && r.lo_ == 0) return Addr();
  return r;
}

Addr Addr::Prev() const {
  if (!IsValid()) return Addr();
  Addr r = *this;
  if (Is4()) {
    const uint32_t v = static_cast<uint32_t>(lo_);
    if (v == 0) return Addr();
    r.lo_ = kV4MappedLoPrefix | (v - 1);
    return r;
  }
  if (hi_ == 0 && lo_ == 0) return Addr();
  // Borrows from the high half when the low half is zero; the subtraction below then wraps lo_ to
  // all ones.
  if (lo_ == 0) r.hi_ = hi_ - 1;
  r.lo_ = lo_ - 1;
  return r;
}

std::string Addr::String() const {
  if (!IsValid()) return "invalid IP";
  std::string out;
  if (Is4()) {
    AppendV4(out, static_cast<uint32_t>(lo_));
    return out;
  }
  if (Is4In6()) {
    out = "::ffff:";
    AppendV4(out, static_cast<uint32_t>(lo_));
  } else {
    // RFC 5952: the longest run of two or more zero groups becomes "::",
    // the first one on a tie.
    int best_start = -1, best_len = 0;
    // The strict comparison below is what keeps the first of equal runs. 2001:db8:0:0:1:0:0:1 has
    // runs of two at groups 2 and 5, and prints as 2001:db8::1:0:0:1.
    for (int i = 0; i < 8;) {
      if (Group(hi_, lo_, i) != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && Group(hi_, lo_, j) == 0) ++j;
      if (j - i >= 2 && j - i > best_len) {
        best_start = i;
        best_len = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best_start) {
        out += "::";
        // Stops on the run's last group, as the loop's own increment steps past it.
        i += best_len - 1;
        continue;
      }
      // Right after "::" no separator is needed.
      if (i > 0 && i != best_start + best_len) out += ':';
      AppendHexGroup(out, Group(hi_, lo_, i), false);
    }
  }
  if (zone_) {
    out += '%';
    out += *zone_;
  }
  return out;
}

// Writes all eight groups with four digits, so 2001:db8::1 starts "2001:0db8:0000". Mapped
// addresses are also written in hex here, unlike in String, and IPv4 keeps its dotted form.
std::string Addr::StringExpanded() const {
  if (!Is6()) return String();
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i > 0) out += ':';
    AppendHexGroup(out, Group(hi_, lo_, i), true);
  }
  if (zone_) {
    out += '%';
    out += *zone_;
  }
  return out;
}

// The zero Addr becomes empty text, which UnmarshalText turns back into the zero Addr.
std::string Addr::MarshalText() const { return IsValid() ? String() : std::string(); }

Error Addr::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    *this = Addr();
    return Error();
  }
  auto r = ParseAddr(text);
  // Returning before the assignment leaves the old value in place when the text is bad.
  if (!r.ok()) return r.error();
  *this = std::move(*r);
  return Error();
}

int Addr::Compare(const Addr& o) const {
  if (int c = Cmp(BitLen(), o.BitLen())) return c;
  if (int c = Cmp(hi_, o.hi_)) return c;
  if (int c = Cmp(lo_, o.lo_)) return c;
  if (Is6()) return Cmp(Zone(), o.Zone());
  return 0;
}

size_t Addr::Hash() const {
  size_t h = MixHash(family_, hi_);
  h = MixHash(h, lo_);
  if (zone_) h = MixHash(h, std::hash<std::string_view>()(*zone_));
  return h;
}

Result<Addr> ParseAddr(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '.':
        return ParseIPv4(s);
      case ':':
        return ParseIPv6(s);
      case '%':
        // Most likely an IPv6 address with a zone whose address is missing.
        return ParseAddrError(s, "missing IPv6 address");
      default:
        break;
    }
  }
  return ParseAddrError(s, "unable to parse IP");
}

Addr MustParseAddr(std::string_view s) {
  auto r = ParseAddr(s);
  // Fatal must not return, since a failed result has no address to read below.
  if (!r.ok()) Fatal(r.error().Message());
  return *r;
}

// ---- AddrPort ----

std::string AddrPort::String() const {
  if (!addr_.IsValid()) return "invalid AddrPort";
  std::string out;
  if (addr_.Is4()) {
    out = addr_.String();
  } else {
    // The brackets separate the colons of the address from the one before the port, and
    // ParseAddrPort insists on them.
    out = "[" + addr_.String() + "]";
  }
  out += ':';
  AppendDecimal(out, port_);
  return out;
}

std::string AddrPort::MarshalText() const { return IsValid() ? String() : std::string(); }

Error AddrPort::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    *this = AddrPort();
    return Error();
  }
  auto r = ParseAddrPort(text);
  if (!r.ok()) return r.error();
  *this = std::move(*r);
  return Error();
}

int AddrPort::Compare(const AddrPort& o) const {
  if (int c = addr_.Compare(o.addr_)) return c;
  return Cmp(port_, o.port_);
}

size_t AddrPort::Hash() const { return MixHash(addr_.Hash(), port_); }

Result<AddrPort> ParseAddrPort(std::string_view s) {
  auto invalid = [&](std::string_view why) { return Error::New("invalid ip:port " + Quote(s) + ", " + std::string(why)); };
  // The last colon is the one before the port, so "[::1]:80" splits into "[::1]" and "80".
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return Error::New("not an ip:port");
  std::string_view ip = s.substr(0, colon);
  const std::string_view port = s.substr(colon + 1);
  if (ip.empty()) return Error::New("no IP");
  if (port.empty()) return Error::New("no port");
  bool v6 = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return Error::New("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  unsigned port16 = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port16);
  // The end test rejects text after the digits, as in "80x", and the last test rejects numbers
  // above 65535 that still fit an unsigned. Leading zeros are accepted.
  if (ec != std::errc() || end != port.data() + port.size() || port16 > 0xffff) {
    return Error::New("invalid port " + Quote(port) + " parsing " + Quote(s));
  }
  HV_ASSIGN_OR_RETURN(Addr addr, ParseAddr(ip));
  if (v6 && addr.Is4()) return invalid("square brackets can only be used with IPv6 addresses");
  if (!v6 && addr.Is6()) return invalid("IPv6 addresses must be surrounded by square brackets");
  return AddrPort(std::move(addr), static_cast<uint16_t>(port16));
}

AddrPort MustParseAddrPort(std::string_view s) {
  auto r = ParseAddrPort(s);
  if (!r.ok()) Fatal(r.error().Message());
  return *r;
}

// ---- Prefix ----

Prefix::Prefix(Addr a, int bits) : addr_(a.WithZone("")), bits_(bits) {
  // A length that does not fit is stored as -1 while the address is kept, so a prefix can be
  // invalid and still hold a valid address.
  if (!addr_.IsValid() || bits < 0 || bits > addr_.BitLen()) bits_ = -1;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  auto r = addr_.Prefix(bits_);
  return r.ok() ? *r : Prefix();
}

bool Prefix::Contains(const Addr& a) const {
  // A zoned address belongs to one link, which no prefix names.
  if (!IsValid() || !a.Zone().empty() || a.BitLen() != addr_.BitLen()) return false;
  uint64_t mh, ml;
  Mask6(a.Is4() ? bits_ + 96 : bits_, &mh, &ml);
  return ((a.hi() ^ addr_.hi()) & mh) == 0 && ((a.lo() ^ addr_.lo()) & ml) == 0;
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid()) return false;
  if (*this == o) return true;
  if (addr_.Is4() != o.addr_.Is4()) return false;
  const int min_bits = std::min(bits_, o.bits_);
  if (min_bits == 0) return true;
  auto a = addr_.Prefix(min_bits);
  auto b = o.addr_.Prefix(min_bits);
  return a.ok() && b.ok() && a->addr() == b->addr();
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  std::string out = addr_.String();
  out += '/';
  AppendDecimal(out, static_cast<unsigned>(bits_));
  return out;
}

std::string Prefix::MarshalText() const {
  // Tests the address alone: the zero Prefix gives empty text, but a valid address with a bad
  // length gives String's "invalid Prefix".
  if (!addr_.IsValid()) return std::string();
  return String();
}

Error Prefix::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    *this = Prefix();
    return Error();
  }
  auto r = ParsePrefix(text);
  if (!r.ok()) return r.error();
  *this = std::move(*r);
  return Error();
}

int Prefix::Compare(const Prefix& o) const {
  if (int c = Masked().addr_.Compare(o.Masked().addr_)) return c;
  if (int c = Cmp(bits_, o.bits_)) return c;
  return addr_.Compare(o.addr_);
}

size_t Prefix::Hash() const { return MixHash(addr_.Hash(), static_cast<uint64_t>(bits_)); }

Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Error::New("netip.ParsePrefix(" + Quote(s) + "): " + std::string(why));
  };
  const size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto addr = ParseAddr(s.substr(0, slash));
  if (!addr.ok()) return fail(addr.error().Message());
  // Refused here because the Prefix constructor would drop the zone without an error.
  if (addr->Is6() && !addr->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");

  const std::string_view bits_text = s.substr(slash + 1);
  // No sign and no leading zeros.
  const std::string bad_bits = "bad bits after slash: " + Quote(bits_text);
  // Needed because from_chars takes a minus sign and leading zeros for an int. A single character
  // skips this test, so "0" is accepted, while "08" and "-1" are not.
  if (bits_text.size() > 1 && (bits_text[0] < '1' || bits_text[0] > '9')) return fail(bad_bits);
  int bits = 0;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (bits_text.empty() || ec != std::errc() || end != bits_text.data() + bits_text.size()) return fail(bad_bits);
  // Checked before construction so the caller gets an error rather than a Prefix whose length has
  // become -1.
  if (bits < 0 || bits > addr->BitLen()) return fail("prefix length out of range");
  return Prefix(std::move(*addr), bits);
}

Prefix MustParsePrefix(std::string_view s) {
  auto r = ParsePrefix(s);
  if (!r.ok()) Fatal(r.error().Message());
  return *r;
}

}  // namespace halvern::netip
