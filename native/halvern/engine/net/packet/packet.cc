/*
 * Classifies a raw IP packet in place and answers questions about it from a few recorded offsets.
 * Decode clears the record, picks Decode4 or Decode6 by the version nibble, and these check the IP
 * header before DecodeTransport reads ports, flags and the payload offset; a failed check ends the
 * path early with the protocol set to unknown. The accessors read the same buffer through subofs_,
 * dataofs_ and length_, so their answers hold only until the next Decode. Two helpers at the end
 * print bytes and make random echo payloads.
 */
#include "net/packet/packet.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/check.h"
#include "base/hex.h"
#include "base/sprintf.h"
#include "net/packet/byteorder.h"

namespace halvern::packet {

namespace {

constexpr uint16_t kIP4MoreFragments = 0x2000;
constexpr uint16_t kIP4FragmentOffsetMask = 0x1FFF;
constexpr uint8_t kIP6FragmentHeader = 44;
constexpr int kIP6FragmentHeaderLen = 8;
// Fragment offsets (in 8-byte units) below this cannot hold a legitimate
// later fragment: they overlap the first fragment's transport header.
constexpr int kMinLegitFragmentOffset = 10;

// Takes a nonzero offset in 8-byte units: 9 (byte 72) is unknown, 10 (byte 80) is a later
// fragment.
ipproto::Proto FragmentProto(int offset) {
  return offset < kMinLegitFragmentOffset ? ipproto::kUnknown : ipproto::kFragment;
}

netip::Addr Addr4(const uint8_t* p) { return netip::Addr::From4({p[0], p[1], p[2], p[3]}); }

netip::Addr Addr16(const uint8_t* p) {
  std::array<uint8_t, 16> a;
  std::memcpy(a.data(), p, a.size());
  return netip::Addr::From16(a);
}

}  // namespace

void Parsed::Decode(std::span<uint8_t> b) {
  b_ = b;
  CaptureMeta = {};
  // Whatever this packet does not define reads as zero, not as the previous
  // packet's value: a reader that skips the protocol check sees no stale flow.
  subofs_ = 0;
  dataofs_ = 0;
  length_ = 0;
  TCPFlags = 0;
  Src = {};
  Dst = {};

  if (b.empty()) {
    IPVersion = 0;
    IPProto = ipproto::kUnknown;
    return;
  }
  IPVersion = b[0] >> 4;
  switch (IPVersion) {
    case 4:
      Decode4(b);
      break;
    case 6:
      Decode6(b);
      break;
    default:
      IPVersion = 0;
      IPProto = ipproto::kUnknown;
  }
}

void Parsed::Decode4(std::span<uint8_t> b) {
  if (b.size() < static_cast<size_t>(IP4Header::kLen)) {
    IPVersion = 0;
    IPProto = ipproto::kUnknown;
    return;
  }
  IPProto = b[9];
  length_ = BE16(&b[2]);
  // A packet cut short keeps IPVersion 4 but gets no addresses. A buffer longer than length_ is
  // accepted, and Payload later stops at length_.
  if (b.size() < static_cast<size_t>(length_)) {
    IPProto = ipproto::kUnknown;
    return;
  }
  const netip::Addr src = Addr4(&b[12]);
  const netip::Addr dst = Addr4(&b[16]);
  Src = netip::AddrPort(src, 0);
  Dst = netip::AddrPort(dst, 0);

  // The low nibble counts 4-byte words: 0x45 gives 20 bytes, 0x4F gives 60.
  const int hlen = 4 * (b[0] & 0x0F);
  // A header length below the fixed header would put the "transport" inside
  // the IP header itself.
  if (hlen < IP4Header::kLen || length_ < hlen) {
    IPProto = ipproto::kUnknown;
    return;
  }
  // Set only now that hlen <= length_ <= b.size() is known, which keeps the subspan below in
  // range. Later fragments keep this offset but get no dataofs_, so their Payload is empty.
  subofs_ = hlen;

  const uint16_t frag = BE16(&b[6]);
  const int offset = frag & kIP4FragmentOffsetMask;
  if (offset != 0) {
    IPProto = FragmentProto(offset);
    return;
  }

  DecodeTransport(b.subspan(subofs_), src, dst, /*v6=*/false, (frag & kIP4MoreFragments) != 0);
}

void Parsed::Decode6(std::span<uint8_t> b) {
  if (b.size() < static_cast<size_t>(IP6Header::kLen)) {
    IPVersion = 0;
    IPProto = ipproto::kUnknown;
    return;
  }
  IPProto = b[6];
  length_ = BE16(&b[4]) + IP6Header::kLen;
  if (b.size() < static_cast<size_t>(length_)) {
    IPProto = ipproto::kUnknown;
    return;
  }
  const netip::Addr src = Addr16(&b[8]);
  const netip::Addr dst = Addr16(&b[24]);
  Src = netip::AddrPort(src, 0);
  Dst = netip::AddrPort(dst, 0);
  subofs_ = IP6Header::kLen;

  // Only a fragment header is walked; any other extension header's number
  // stays the protocol.
  if (IPProto == kIP6FragmentHeader) {
    if (b.size() < static_cast<size_t>(IP6Header::kLen + kIP6FragmentHeaderLen)) {
      IPProto = ipproto::kUnknown;
      return;
    }
    subofs_ = IP6Header::kLen + kIP6FragmentHeaderLen;
    // The offset is the top 13 bits; the low three hold flags. 0x0051 gives offset 10.
    const int offset = BE16(&b[42]) >> 3;
    if (offset != 0) {
      IPProto = FragmentProto(offset);
      return;
    }
    IPProto = b[40];
  }

  DecodeTransport(b.subspan(subofs_), src, dst, /*v6=*/true, false);
}

// Needs IPProto and subofs_ set, with `t` starting at subofs_. Cases that return leave the
// protocol number as it is, without ports or payload; cases that break with ok false turn it into
// unknown.
void Parsed::DecodeTransport(std::span<const uint8_t> t, const netip::Addr& src, const netip::Addr& dst, bool v6,
                             bool more_fragments) {
  bool ok = true;
  switch (IPProto) {
    case ipproto::kICMPv4:
    case ipproto::kICMPv6:
      // ICMP of the other family, such as protocol 58 inside IPv4, keeps its number but is not
      // read as ICMP.
      if (IPProto != (v6 ? ipproto::kICMPv6 : ipproto::kICMPv4)) return;
      ok = t.size() >= 4;
      // Only type, code and checksum are skipped, so the payload of an echo message starts with
      // its identifier and sequence number and a reply can return them unchanged.
      if (ok) dataofs_ = subofs_ + 4;
      break;
    case ipproto::kIGMP:
      if (v6) return;
      ok = t.size() >= 8;
      break;
    case ipproto::kTCP:
      ok = t.size() >= 20;
      if (ok) {
        Src = netip::AddrPort(src, BE16(&t[0]));
        Dst = netip::AddrPort(dst, BE16(&t[2]));
        TCPFlags = t[13];
        // The high nibble counts 4-byte words and is not checked against the packet here; Payload
        // does that.
        dataofs_ = subofs_ + 4 * (t[12] >> 4);
      }
      break;
    case ipproto::kUDP:
      ok = t.size() >= 8;
      if (ok) {
        Src = netip::AddrPort(src, BE16(&t[0]));
        Dst = netip::AddrPort(dst, BE16(&t[2]));
        dataofs_ = subofs_ + 8;
      }
      break;
    case ipproto::kQVMP:
      // Messages are never fragmented; a first fragment is not one.
      ok = t.size() >= 7 && !more_fragments;
      if (ok) dataofs_ = subofs_;
      break;
    case ipproto::kSCTP:
      ok = t.size() >= 12;
      if (ok) {
        Src = netip::AddrPort(src, BE16(&t[0]));
        Dst = netip::AddrPort(dst, BE16(&t[2]));
      }
      break;
    case ipproto::kFragment:
      // A real protocol 255 must never pass for the fragment marker.
      ok = false;
      break;
    default:
      return;
  }
  if (!ok) IPProto = ipproto::kUnknown;
}

std::string Parsed::String() const {
  if (IPVersion != 4 && IPVersion != 6) return "Unknown{???}";
  std::string out = IPProto.String();
  out += '{';
  out += Src.String();
  out += " > ";
  out += Dst.String();
  out += '}';
  return out;
}

// While subofs_ is 0, as after a failed header check, this is the whole buffer, so test IPProto
// before reading it as a transport header.
std::span<uint8_t> Parsed::Transport() const {
  if (b_.size() < static_cast<size_t>(subofs_)) return {};
  return b_.subspan(subofs_);
}

std::span<uint8_t> Parsed::Payload() const {
  // A zero offset means no payload was found: never the IP header itself.
  if (dataofs_ == 0) return {};
  // A TCP header can claim more than the packet holds: data offset 15 at subofs_ 20 gives 80, past
  // the end of a 40-byte packet.
  if (static_cast<size_t>(length_) > b_.size() || static_cast<size_t>(dataofs_) > b_.size() || dataofs_ > length_) {
    return {};
  }
  return b_.subspan(dataofs_, length_ - dataofs_);
}

uint8_t Parsed::TransportByte(int i) const {
  const size_t at = static_cast<size_t>(subofs_) + i;
  return at < b_.size() ? b_[at] : 0;
}

packet::IP4Header Parsed::IP4Header() const {
  // Also guards the read below, since version 4 is kept only for buffers of at least 20 bytes. The
  // protocol passed on is the classified one, so it may be unknown or the fragment marker.
  HV_CHECK(IPVersion == 4, "IP4Header called on non-IPv4 Parsed");
  return packet::IP4Header(IPProto, BE16(&b_[4]), Src.addr(), Dst.addr());
}

packet::IP6Header Parsed::IP6Header() const {
  HV_CHECK(IPVersion == 6, "IP6Header called on non-IPv6 Parsed");
  // The mask drops version and traffic class and keeps the 20-bit flow label: 0x600BCDEF becomes
  // 0xBCDEF.
  return packet::IP6Header(IPProto, BE32(&b_[0]) & 0xFFFFF, Src.addr(), Dst.addr());
}

packet::ICMP4Header Parsed::ICMP4Header() const {
  return packet::ICMP4Header(IP4Header(), TransportByte(0), TransportByte(1));
}

packet::ICMP6Header Parsed::ICMP6Header() const {
  return packet::ICMP6Header(IP6Header(), TransportByte(0), TransportByte(1));
}

namespace {

// An ICMP message of the packet's own family with its full 8-byte header.
enum class ICMPFamily { kNone, kV4, kV6 };

ICMPFamily FamilyOf(const Parsed& p) {
  // TransportByte reads missing bytes as 0, which is also the type and code of an ICMPv4 echo
  // reply, so the length has to be tested separately.
  if (p.Transport().size() < 8) return ICMPFamily::kNone;
  if (p.IPVersion == 4 && p.IPProto == ipproto::kICMPv4) return ICMPFamily::kV4;
  if (p.IPVersion == 6 && p.IPProto == ipproto::kICMPv6) return ICMPFamily::kV6;
  return ICMPFamily::kNone;
}

}  // namespace

bool Parsed::IsEchoRequest() const {
  switch (FamilyOf(*this)) {
    case ICMPFamily::kV4: return TransportByte(0) == kICMP4EchoRequest && TransportByte(1) == 0;
    case ICMPFamily::kV6: return TransportByte(0) == kICMP6EchoRequest && TransportByte(1) == 0;
    case ICMPFamily::kNone: break;
  }
  return false;
}

bool Parsed::IsEchoResponse() const {
  switch (FamilyOf(*this)) {
    case ICMPFamily::kV4: return TransportByte(0) == kICMP4EchoReply && TransportByte(1) == 0;
    case ICMPFamily::kV6: return TransportByte(0) == kICMP6EchoReply && TransportByte(1) == 0;
    case ICMPFamily::kNone: break;
  }
  return false;
}

bool Parsed::IsError() const {
  // Type numbers mean different things in the two families, so the value is judged only after
  // FamilyOf. Unlike the echo tests, any code is accepted.
  const uint8_t t = TransportByte(0);
  switch (FamilyOf(*this)) {
    case ICMPFamily::kV4:
      return t == kICMP4Unreachable || t == kICMP4TimeExceeded || t == kICMP4ParamProblem;
    case ICMPFamily::kV6:
      return t == kICMP6Unreachable || t == kICMP6PacketTooBig || t == kICMP6TimeExceeded ||
             t == kICMP6ParamProblem;
    case ICMPFamily::kNone: break;
  }
  return false;
}

uint32_t Parsed::EchoIDSeq() const {
  auto le32 = [](const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  };
  // The 4 bytes follow type, code and checksum: 20 + 4 = 24 here, 40 + 4 = 44 for IPv6. Bytes 01
  // 02 03 04 read as 0x04030201.
  if (IPVersion == 4 && IPProto == ipproto::kICMPv4 && b_.size() >= 28) return le32(&b_[24]);
  if (IPVersion == 6 && IPProto == ipproto::kICMPv6 && b_.size() >= 48) return le32(&b_[44]);
  return 0;
}

std::string Hexdump(std::span<const uint8_t> b) {
  std::string out;
  for (size_t off = 0; off < b.size(); off += 16) {
    if (off > 0) out += '\n';
    Appendf(out, "  %04x  ", off);
    const size_t n = std::min<size_t>(16, b.size() - off);
    // Runs to 16 even on a short last line, padding three blanks per missing byte so that the
    // character column stays aligned.
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) out += ' ';
      if (i < n) {
        AppendHexByte(out, b[off + i]);
        out += ' ';
      } else {
        out += "   ";
      }
    }
    out += ' ';
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = b[off + i];
      out += (c >= 0x20 && c <= 0x7F) ? static_cast<char>(c) : '.';
    }
  }
  return out;
}

// Loops because getrandom may return fewer bytes than asked or be interrupted by a signal; `got`
// marks where the next read continues. Any other error is fatal, with no weaker source to fall
// back on.
std::array<uint8_t, 4> ICMPEchoPayload() {
  std::array<uint8_t, 4> out;
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fatal("ICMPEchoPayload: no cryptographic random source");
    }
    got += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace halvern::packet
