/*
 * Builds outgoing TCP/IP packets and takes received TCP segments apart. Building works from the
 * inside out, each header prepended to what is already in the buffer; parsing checks lengths and
 * checksum before it writes to the output, so a refused segment leaves it untouched.
 */
#include "platform/tcpip/tcp_packet.h"

#include "net/inetsum/inetsum.h"
#include "platform/tcpip/wire.h"

namespace halvern::tcpip {

void PushTcpHeaders(PacketBuffer& pkt, const TcpFields& f, std::span<const uint8_t> options, const IpAddress& src,
                    const IpAddress& dst, uint16_t ipv4_id, bool partial_checksum) {
  const size_t hlen = sizeof(TcpHeader) + options.size();
  uint8_t* p = pkt.Prepend(hlen);
  TcpHeader h{};
  h.src_port.set(f.src_port);
  h.dst_port.set(f.dst_port);
  h.seq.set(f.seq.value());
  h.ack.set(f.ack.value());
  // The high four bits count 32-bit words: 20 + 12 bytes of options give 8, stored as 0x80. An
  // options size that is not a multiple of 4 would be rounded down here.
  h.data_offset = static_cast<uint8_t>((hlen / 4) << 4);
  h.flags = f.flags;
  h.window.set(f.window);
  Store(p, h);
  if (!options.empty()) std::memcpy(p + sizeof(TcpHeader), options.data(), options.size());
  const uint32_t seg_len = static_cast<uint32_t>(pkt.size());
  inetsum::Checksum c;
  c.AddSum(PseudoHeaderSum(src, dst, kProtoTCP, seg_len));
  if (partial_checksum) {
    StoreBe16(p + 16, c.Sum());
    pkt.checksum_partial = true;
  } else {
    // The checksum field is still zero from h{}, and the IP header is not yet in front, so the sum
    // covers just the TCP header and data.
    StoreBe16(p + 16, c.Add(pkt.bytes()).Finish());
  }
  PrependIpHeader(pkt, src, dst, kProtoTCP, kDefaultTTL, ipv4_id);
}

IpDrop ParseTcpSegment(const IpPacket& ip, bool validated, TcpSegment* out) {
  const auto b = ip.payload;
  if (b.size() < kTcpMinHeaderSize) return IpDrop::kTooShort;
  const auto h = Load<TcpHeader>(b.data());
  const size_t off = (h.data_offset >> 4) * 4u;
  if (off < kTcpMinHeaderSize || off > b.size()) return IpDrop::kBadHeaderLength;
  if (!validated) {
    inetsum::Checksum c;
    c.AddSum(PseudoHeaderSum(ip.src, ip.dst, kProtoTCP, static_cast<uint32_t>(b.size()))).Add(b);
    // Summed together with the checksum it carries, an intact segment gives 0xffff.
    if (c.Sum() != 0xffff) return IpDrop::kBadChecksum;
  }
  out->src_port = h.src_port.get();
  out->dst_port = h.dst_port.get();
  out->seq = SeqNum(h.seq.get());
  out->ack = SeqNum(h.ack.get());
  out->flags = h.flags;
  out->window = h.window.get();
  out->options = ParseTcpOptions(b.subspan(kTcpMinHeaderSize, off - kTcpMinHeaderSize));
  out->payload = b.subspan(off);
  return IpDrop::kNone;
}

}  // namespace halvern::tcpip
