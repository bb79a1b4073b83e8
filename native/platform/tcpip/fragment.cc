/*
 * Splits a packet by copying: each fragment is a new buffer with its own patched IP header and a
 * slice of the payload. A packet that fits comes back as the same buffer, and an empty result
 * means that it cannot be split for this MTU.
 */
#include "platform/tcpip/fragment.h"

#include <algorithm>

#include "net/inetsum/inetsum.h"
#include "platform/tcpip/wire.h"

namespace halvern::tcpip {

std::vector<PacketBufferPtr> FragmentIp(const PacketBufferPtr& pkt, uint32_t mtu, uint32_t id) {
  const auto b = pkt->bytes();
  if (b.size() <= mtu || b.empty()) return {pkt};
  std::vector<PacketBufferPtr> out;
  if ((b[0] >> 4) == 4) {
    const size_t hlen = (b[0] & 0x0f) * 4u;
    // Room for 8 payload bytes keeps chunk above zero; otherwise the loop would never advance.
    if (hlen < kIpv4MinHeaderSize || hlen >= b.size() || mtu < hlen + 8) return {};
    // Offsets count 8-byte units, so all fragments but the last must carry a multiple of 8. With
    // MTU 1500 and a 20-byte header, 3000 payload bytes split into 1480, 1480 and 40, at offsets
    // 0, 185 and 370.
    const size_t chunk = (mtu - hlen) / 8 * 8;
    const auto payload = b.subspan(hlen);
    for (size_t off = 0; off < payload.size(); off += chunk) {
      const size_t n = std::min(chunk, payload.size() - off);
      PacketBufferPtr f = NewPacketBuffer(hlen + n, 0);
      uint8_t* p = f->Append(hlen);
      std::memcpy(p, b.data(), hlen);
      f->Append(payload.subspan(off, n));
      auto h = Load<Ipv4Header>(p);
      h.total_length.set(static_cast<uint16_t>(hlen + n));
      h.id.set(static_cast<uint16_t>(id));
      const bool more = off + n < payload.size();
      h.flags_fragment.set(static_cast<uint16_t>((more ? kIpv4FlagMoreFragments : 0) | (off / 8)));
      // The checksum field must be zero while the header is summed.
      h.checksum.set(0);
      Store(p, h);
      StoreBe16(p + 10, inetsum::Checksum().Add(p, hlen).Finish());
      f->network_protocol = kEtherTypeIPv4;
      out.push_back(std::move(f));
    }
    return out;
  }
  const size_t hlen = sizeof(Ipv6Header);
  const size_t flen = sizeof(Ipv6FragmentHeader);
  if (b.size() <= hlen || mtu < hlen + flen + 8) return {};
  const size_t chunk = (mtu - hlen - flen) / 8 * 8;
  const auto payload = b.subspan(hlen);
  auto h = Load<Ipv6Header>(b.data());
  const uint8_t next = h.next_header;
  for (size_t off = 0; off < payload.size(); off += chunk) {
    const size_t n = std::min(chunk, payload.size() - off);
    PacketBufferPtr f = NewPacketBuffer(hlen + flen + n, 0);
    uint8_t* p = f->Append(hlen + flen);
    Ipv6Header fh = h;
    // The IPv6 payload length includes the fragment header but not the fixed one.
    fh.payload_length.set(static_cast<uint16_t>(flen + n));
    fh.next_header = kProtoIPv6Fragment;
    Store(p, fh);
    Ipv6FragmentHeader frag{};
    frag.next_header = next;
    const bool more = off + n < payload.size();
    // The byte offset is a multiple of 8, so it already sits in the upper 13 bits and leaves the
    // low bits free for the flag.
    frag.offset_flags.set(static_cast<uint16_t>(off | (more ? kIpv6MoreFragments : 0)));
    frag.id.set(id);
    Store(p + hlen, frag);
    f->Append(payload.subspan(off, n));
    f->network_protocol = kEtherTypeIPv6;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace halvern::tcpip
