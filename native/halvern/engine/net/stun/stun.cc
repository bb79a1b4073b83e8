/*
 * Builds and reads STUN binding messages in memory. Both parsers first ask Is whether the header
 * is STUN, then check the message type, then walk the attributes through ForeachAttr, whose
 * callback leaves what it finds in the parser's local variables. Addresses stay raw bytes until
 * the walk has succeeded. Request and ParseBindingRequest share one layout, in which the
 * fingerprint comes last and covers all bytes before it.
 */
#include "net/stun/stun.h"

#include <sys/random.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include "base/check.h"
#include "base/sprintf.h"

namespace halvern::stun {
namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint8_t kMagicCookie[4] = {0x21, 0x12, 0xA4, 0x42};
constexpr size_t kHeaderLen = 20;

constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
// Older servers still send the pre-RFC 5389 type.
constexpr uint16_t kAttrXorMappedAddressAlt = 0x8020;
constexpr uint16_t kAttrSoftware = 0x8022;
constexpr uint16_t kAttrFingerprint = 0x8028;

constexpr std::string_view kSoftware = "corvnode";
constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr size_t kFingerprintAttrLen = 8;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

uint32_t Fingerprint(std::span<const uint8_t> b) {
  return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size()))) ^ kFingerprintXor;
}

TxID TxIDOf(std::span<const uint8_t> b) {
  TxID tx;
  std::copy_n(b.begin() + 8, tx.size(), tx.begin());
  return tx;
}

using AttrVisitor = std::function<Error(uint16_t type, std::span<const uint8_t> value)>;

// Walks type-length-value attributes, each padded to a multiple of four.
Error ForeachAttr(std::span<const uint8_t> b, const AttrVisitor& visit) {
  while (!b.empty()) {
    if (b.size() < 4) return ErrMalformedAttrs();
    const uint16_t type = Be16(b.data());
    const size_t len = Be16(b.data() + 2);
    // Rounds up to a multiple of four: 5 becomes 8, while 8 stays 8.
    const size_t padded = (len + 3) & ~size_t{3};
    // The size check above keeps the subtraction from wrapping. Padding must be present even after
    // the last attribute; the visitor gets the value without it.
    if (padded > b.size() - 4) return ErrMalformedAttrs();
    HV_RETURN_IF_ERROR(visit(type, b.subspan(4, len)));
    b = b.subspan(4 + padded);
  }
  return Error();
}

struct RawAddress {
  std::array<uint8_t, 16> ip{};
  size_t ip_len = 0;
  uint16_t port = 0;
};

Result<RawAddress> DecodeAddress(std::span<const uint8_t> v) {
  if (v.size() < 4) return ErrMalformedAttrs();
  RawAddress a;
  // Byte 1 is the address family, 1 for IPv4 and 2 for IPv6; byte 0 is not looked at.
  switch (v[1]) {
    case 1: a.ip_len = 4; break;
    case 2: a.ip_len = 16; break;
    default: return ErrMalformedAttrs();
  }
  if (v.size() < 4 + a.ip_len) return ErrMalformedAttrs();
  a.port = Be16(v.data() + 2);
  std::copy_n(v.begin() + 4, a.ip_len, a.ip.begin());
  return a;
}

Result<RawAddress> MappedAddress(std::span<const uint8_t> v) { return DecodeAddress(v); }

Result<RawAddress> XorMappedAddress(const TxID& tx, std::span<const uint8_t> v) {
  HV_ASSIGN_OR_RETURN(RawAddress a, DecodeAddress(v));
  // These are the cookie's first two bytes: a port sent as 0xA147 becomes 0x8055, which is 32853.
  a.port ^= 0x2112;
  // An IPv4 address needs only the cookie: e112a643 becomes c0000201, or 192.0.2.1. The last 12
  // bytes of an IPv6 address use the transaction ID.
  for (size_t i = 0; i < a.ip_len; i++) a.ip[i] ^= i < 4 ? kMagicCookie[i] : tx[i - 4];
  return a;
}

netip::AddrPort ToAddrPort(const RawAddress& a) {
  const netip::Addr ip = netip::Addr::FromSlice(std::span<const uint8_t>(a.ip.data(), a.ip_len));
  return netip::AddrPort(ip.Unmap(), a.port);
}

}  // namespace

const Error& ErrNotSTUN() {
  // The object is never destroyed, so the reference stays valid even while other statics are torn
  // down at exit. The accessors below do the same.
  static const Error& e = *new Error(Error::New("response is not a STUN packet"));
  return e;
}
const Error& ErrNotSuccessResponse() {
  static const Error& e = *new Error(Error::New("STUN packet is not a response"));
  return e;
}
const Error& ErrMalformedAttrs() {
  static const Error& e = *new Error(Error::New("STUN response has malformed attributes"));
  return e;
}
const Error& ErrNotBindingRequest() {
  static const Error& e = *new Error(Error::New("STUN request not a binding request"));
  return e;
}
const Error& ErrWrongSoftware() {
  static const Error& e = *new Error(Error::New("STUN request came from non-Corvane software"));
  return e;
}
const Error& ErrNoFingerprint() {
  static const Error& e = *new Error(Error::New("STUN request didn't end in fingerprint"));
  return e;
}
const Error& ErrWrongFingerprint() {
  static const Error& e = *new Error(Error::New("STUN request had bogus fingerprint"));
  return e;
}

bool Is(std::span<const uint8_t> b) {
  // The length test must come first, since the other two read up to byte 7.
  return b.size() >= kHeaderLen && (b[0] & 0xC0) == 0 && std::equal(b.begin() + 4, b.begin() + 8, kMagicCookie);
}

TxID NewTxID() {
  TxID tx;
  size_t off = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from what it already has.
  while (off < tx.size()) {
    const ssize_t n = getrandom(tx.data() + off, tx.size() - off, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fatal(Sprintf("stun: reading random bytes: %s", std::strerror(errno)));
    }
    off += static_cast<size_t>(n);
  }
  return tx;
}

std::vector<uint8_t> Request(const TxID& tx) {
  std::vector<uint8_t> b;
  b.reserve(40);
  Put16(b, kBindingRequest);
  // The length leaves out the 20-byte header: 4 + 8 + 8 = 20, for 40 bytes in all.
  Put16(b, 4 + kSoftware.size() + kFingerprintAttrLen);
  b.insert(b.end(), std::begin(kMagicCookie), std::end(kMagicCookie));
  b.insert(b.end(), tx.begin(), tx.end());
  Put16(b, kAttrSoftware);
  Put16(b, kSoftware.size());
  // No padding is written, which holds only while the name's length is a multiple of four.
  b.insert(b.end(), kSoftware.begin(), kSoftware.end());
  // Must run before the fingerprint attribute is appended: it covers the first 32 bytes, whose
  // length field already counts the 8 still to come.
  const uint32_t fp = Fingerprint(b);
  Put16(b, kAttrFingerprint);
  Put16(b, 4);
  Put32(b, fp);
  return b;
}

ParsedResponse ParseResponse(std::span<const uint8_t> b) {
  ParsedResponse r;
  if (!Is(b)) {
    r.err = ErrNotSTUN();
    return r;
  }
  r.tx = TxIDOf(b);
  if (Be16(b.data()) != kBindingSuccess) {
    r.err = ErrNotSuccessResponse();
    return r;
  }
  const size_t attrs_len = Be16(b.data() + 2);
  // Is has ensured a full header, so the subtraction can't wrap. Bytes beyond the stated length
  // are left out of the walk.
  if (b.size() - kHeaderLen < attrs_len) {
    r.err = ErrMalformedAttrs();
    return r;
  }
  // Kept apart so that the XOR-mapped address wins whatever the order; within each kind a later
  // attribute replaces an earlier one.
  std::optional<RawAddress> primary, fallback;
  Error walk = ForeachAttr(b.subspan(kHeaderLen, attrs_len), [&](uint16_t type, std::span<const uint8_t> v) -> Error {
    if (type == kAttrXorMappedAddress || type == kAttrXorMappedAddressAlt) {
      HV_ASSIGN_OR_RETURN(primary, XorMappedAddress(r.tx, v));
    } else if (type == kAttrMappedAddress) {
      HV_ASSIGN_OR_RETURN(fallback, MappedAddress(v));
    }
    return Error();
  });
  // One bad attribute discards everything, even an address already decoded, and the transaction ID
  // with it.
  if (walk) return ParsedResponse{TxID{}, netip::AddrPort(), walk};
  if (primary) {
    r.addr = ToAddrPort(*primary);
  } else if (fallback) {
    r.addr = ToAddrPort(*fallback);
  } else {
    r.err = ErrMalformedAttrs();
  }
  return r;
}

Result<TxID> ParseBindingRequest(std::span<const uint8_t> b) {
  if (!Is(b)) return ErrNotSTUN();
  if (Be16(b.data()) != kBindingRequest) return ErrNotBindingRequest();
  uint16_t last_type = 0;
  bool software_ok = false;
  uint32_t fingerprint = 0;
  HV_RETURN_IF_ERROR(ForeachAttr(b.subspan(kHeaderLen), [&](uint16_t type, std::span<const uint8_t> v) -> Error {
    last_type = type;
    if (type == kAttrSoftware && std::string_view(reinterpret_cast<const char*>(v.data()), v.size()) == kSoftware) {
      software_ok = true;
    }
    if (type == kAttrFingerprint && v.size() == 4) fingerprint = Be32(v.data());
    return Error();
  }));
  if (!software_ok) return ErrWrongSoftware();
  if (last_type != kAttrFingerprint) return ErrNoFingerprint();
  // The name check has passed, so at least 12 attribute bytes follow the header and the
  // subtraction can't wrap.
  if (Fingerprint(b.first(b.size() - kFingerprintAttrLen)) != fingerprint) return ErrWrongFingerprint();
  return TxIDOf(b);
}

}  // namespace halvern::stun
