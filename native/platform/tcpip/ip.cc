/*
 * Reads IP headers into an IpPacket that points at the caller's bytes, and writes IP headers in
 * front of outgoing transport data. The parsers stop at the first check that fails; because the
 * IPv6 walk fills the result as it goes, a refused packet can leave it partly written, so use it
 * only after kNone. Building expects the transport bytes to be in the buffer already, since their
 * count goes into the header. Nothing here keeps state between calls.
 */
#include "platform/tcpip/ip.h"

#include "net/inetsum/inetsum.h"
#include "platform/tcpip/wire.h"

namespace halvern::tcpip {

IpDrop ParseIpv4(std::span<const uint8_t> b, bool verify_checksum, IpPacket* out) {
  if (b.size() < kIpv4MinHeaderSize) return IpDrop::kTooShort;
  const auto h = Load<Ipv4Header>(b.data());
  if ((h.version_ihl >> 4) != 4) return IpDrop::kBadVersion;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and the most they can
  // express is 60.
  const size_t ihl = (h.version_ihl & 0x0f) * 4u;
  if (ihl < kIpv4MinHeaderSize || ihl > b.size()) return IpDrop::kBadHeaderLength;
  const size_t total = h.total_length.get();
  if (total < ihl || total > b.size()) return IpDrop::kBadTotalLength;
  // Summing a header together with its stored checksum folds to 0xffff when it is intact, so the
  // field need not be cleared first.
  if (verify_checksum && inetsum::Sum(b.first(ihl)) != 0xffff) return IpDrop::kBadChecksum;
  out->network_protocol = kEtherTypeIPv4;
  out->src = IpAddress::V4(h.src);
  out->dst = IpAddress::V4(h.dst);
  out->protocol = h.protocol;
  out->ttl = h.ttl;
  out->header = b.first(ihl);
  // The end comes from the total length, not the span, so trailing padding is cut: 46 bytes with
  // total 40 and ihl 20 give a 20-byte payload.
  out->payload = b.subspan(ihl, total - ihl);
  const uint16_t ff = h.flags_fragment.get();
  out->more_fragments = (ff & kIpv4FlagMoreFragments) != 0;
  // Offsets travel in 8-byte units, so 185 becomes byte 1480.
  out->fragment_offset = (ff & kIpv4FragmentOffsetMask) * 8u;
  out->is_fragment = out->more_fragments || out->fragment_offset != 0;
  out->fragment_id = h.id.get();
  return IpDrop::kNone;
}

IpDrop ParseIpv6(std::span<const uint8_t> b, IpPacket* out) {
  if (b.size() < sizeof(Ipv6Header)) return IpDrop::kTooShort;
  const auto h = Load<Ipv6Header>(b.data());
  if ((h.version_class_flow.get() >> 28) != 6) return IpDrop::kBadVersion;
  const size_t plen = h.payload_length.get();
  // Jumbograms (payload length 0 with a hop-by-hop option) are not supported.
  if (sizeof(Ipv6Header) + plen > b.size()) return IpDrop::kBadTotalLength;
  out->network_protocol = kEtherTypeIPv6;
  out->src = IpAddress::V6(h.src);
  out->dst = IpAddress::V6(h.dst);
  out->ttl = h.hop_limit;
  out->header = b.first(sizeof(Ipv6Header));
  out->is_fragment = false;
  std::span<const uint8_t> rest = b.subspan(sizeof(Ipv6Header), plen);
  uint8_t next = h.next_header;
  // Bounds the walk: the final transport header takes one pass too, so 15 extension headers are
  // accepted and a 16th ends in kBadExtensionHeader.
  for (int guard = 0; guard < 16; ++guard) {
    switch (next) {
      case kProtoIPv6HopByHop:
      case kProtoIPv6Routing:
      case kProtoIPv6DestOpts: {
        if (rest.size() < 8) return IpDrop::kBadExtensionHeader;
        // The length byte counts 8-byte units after the first, so 0 means 8 bytes and 2 means 24.
        // The result is therefore never zero and the walk always advances.
        const size_t len = (rest[1] + 1u) * 8u;
        if (len > rest.size()) return IpDrop::kBadExtensionHeader;
        next = rest[0];
        rest = rest.subspan(len);
        continue;
      }
      case kProtoIPv6Fragment: {
        if (rest.size() < sizeof(Ipv6FragmentHeader)) return IpDrop::kBadExtensionHeader;
        const auto f = Load<Ipv6FragmentHeader>(rest.data());
        const uint16_t of = f.offset_flags.get();
        // The offset sits above three low bits: 0x05a9 >> 3 is 181, which gives byte 1448.
        out->fragment_offset = (of >> 3) * 8u;
        out->more_fragments = (of & kIpv6MoreFragments) != 0;
        out->fragment_id = f.id.get();
        // An atomic fragment (offset 0, no more) is a whole packet (RFC 6946).
        out->is_fragment = out->more_fragments || out->fragment_offset != 0;
        next = f.next_header;
        rest = rest.subspan(sizeof(Ipv6FragmentHeader));
        if (out->is_fragment) {
          // Headers after the fragment header belong to the reassembled packet.
          out->protocol = next;
          out->payload = rest;
          return IpDrop::kNone;
        }
        continue;
      }
      // Any other number ends the walk, including protocols the stack may not know; the caller has
      // to decide what to do with them.
      default:
        out->protocol = next;
        out->payload = rest;
        return IpDrop::kNone;
    }
  }
  return IpDrop::kBadExtensionHeader;
}

// The source address alone selects the layout, so both addresses must be of one family. For IPv4
// the length must fit in 16 bits.
uint16_t PseudoHeaderSum(const IpAddress& src, const IpAddress& dst, uint8_t protocol, uint32_t length) {
  inetsum::Checksum c;
  c.Add(src.bytes()).Add(dst.bytes());
  if (src.Is4()) {
    c.AddU16(protocol).AddU16(static_cast<uint16_t>(length));
  } else {
    c.AddU32(length).AddU32(protocol);
  }
  return c.Sum();
}

void PrependIpHeader(PacketBuffer& pkt, const IpAddress& src, const IpAddress& dst, uint8_t protocol, uint8_t ttl,
                     uint16_t ipv4_id) {
  const size_t payload = pkt.size();
  if (src.Is4()) {
    Ipv4Header h{};
    h.version_ihl = 0x45;
    // IPv4 counts its own header here, while the IPv6 field below leaves it out: 1000 transport
    // bytes give 1020 and 1000.
    h.total_length.set(static_cast<uint16_t>(payload + sizeof(h)));
    h.id.set(ipv4_id);
    h.flags_fragment.set(kIpv4FlagDontFragment);
    h.ttl = ttl;
    h.protocol = protocol;
    std::memcpy(h.src, src.data(), 4);
    std::memcpy(h.dst, dst.data(), 4);
    // Must come after every other field is set and while the checksum field is still zero from the
    // initializer, as the sum covers the whole header.
    h.checksum.set(inetsum::Checksum().Add(&h, sizeof h).Finish());
    Store(pkt.Prepend(sizeof h), h);
    pkt.network_protocol = kEtherTypeIPv4;
  } else {
    Ipv6Header h{};
    h.version_class_flow.set(6u << 28);
    h.payload_length.set(static_cast<uint16_t>(payload));
    h.next_header = protocol;
    h.hop_limit = ttl;
    std::memcpy(h.src, src.data(), 16);
    std::memcpy(h.dst, dst.data(), 16);
    Store(pkt.Prepend(sizeof h), h);
    pkt.network_protocol = kEtherTypeIPv6;
  }
}

}  // namespace halvern::tcpip
