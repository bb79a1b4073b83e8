#include "platform/tcpip/tun_gso.h"

#include <algorithm>
#include <cstring>

#include "net/inetsum/inetsum.h"
#include "platform/tcpip/wire.h"

namespace halvern::tcpip {
namespace {

// Where the parts of a TCP segment without IP options or extension headers
// lie.
struct Layout {
  bool v6 = false;
  size_t iphl = 0, thl = 0, payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

bool Parse(std::span<const uint8_t> b, Layout* l) {
  if (b.size() < kIpv4MinHeaderSize) return false;
  if ((b[0] >> 4) == 4) {
    const uint16_t frag = LoadBe16(&b[6]);
    if ((b[0] & 15) != 5 || b[9] != kProtoTCP || LoadBe16(&b[2]) != b.size() ||
        (frag & (kIpv4FlagMoreFragments | kIpv4FragmentOffsetMask)) != 0) {
      return false;
    }
    l->v6 = false;
    l->iphl = 20;
  } else if ((b[0] >> 4) == 6) {
    if (b.size() < 40 || b[6] != kProtoTCP || LoadBe16(&b[4]) + 40u != b.size()) return false;
    l->v6 = true;
    l->iphl = 40;
  } else {
    return false;
  }
  if (b.size() < l->iphl + kTcpMinHeaderSize) return false;
  const uint8_t* tcp = &b[l->iphl];
  l->thl = size_t(tcp[12] >> 4) * 4;
  if (l->thl < kTcpMinHeaderSize || b.size() <= l->iphl + l->thl) return false;  // no data
  l->flags = tcp[13];
  if ((l->flags & ~(kTcpAck | kTcpPsh)) != 0 || (l->flags & kTcpAck) == 0) return false;
  l->payload = b.size() - l->iphl - l->thl;
  l->seq = LoadBe32(tcp + 4);
  return true;
}

// Whether b's headers match a's but for what differs between segments cut
// from one packet: length, IPv4 id and checksum, sequence number, PSH and
// TCP checksum.
bool SameHeaders(const uint8_t* a, const uint8_t* b, const Layout& l) {
  const bool ip = l.v6 ? std::memcmp(a, b, 4) == 0 && std::memcmp(a + 6, b + 6, 34) == 0
                       : a[1] == b[1] && a[6] == b[6] && std::memcmp(a + 8, b + 8, 2) == 0 &&
                             std::memcmp(a + 12, b + 12, 8) == 0;
  const uint8_t* ta = a + l.iphl;
  const uint8_t* tb = b + l.iphl;
  return ip && std::memcmp(ta, tb, 4) == 0 && std::memcmp(ta + 8, tb + 8, 5) == 0 &&
         std::memcmp(ta + 14, tb + 14, 2) == 0 && std::memcmp(ta + 20, tb + 20, l.thl - 20) == 0;
}

}  // namespace

size_t GsoRunLength(std::span<const PacketBufferPtr> pkts) {
  Layout first;
  if (pkts.size() < 2 || pkts[0]->gso_size != 0 || !Parse(pkts[0]->bytes(), &first) || (first.flags & kTcpPsh) != 0) {
    return 1;
  }
  size_t total = pkts[0]->size();
  uint32_t next = first.seq + static_cast<uint32_t>(first.payload);
  size_t n = 1;
  while (n < std::min(pkts.size(), kMaxGsoSegments)) {
    Layout l;
    const auto b = pkts[n]->bytes();
    if (pkts[n]->gso_size != 0 || !Parse(b, &l) || l.v6 != first.v6 || l.thl != first.thl || l.seq != next ||
        l.payload > first.payload || total + l.payload > kMaxIPPacketSize ||
        !SameHeaders(pkts[0]->data(), b.data(), first)) {
      break;
    }
    ++n;
    total += l.payload;
    next += static_cast<uint32_t>(l.payload);
    // The kernel cuts full segments and leaves the remainder last.
    if (l.payload < first.payload || (l.flags & kTcpPsh) != 0) break;
  }
  return n;
}

void BuildGsoPacket(std::span<const PacketBufferPtr> run, GsoPacket* out) {
  Layout l;
  (void)Parse(run[0]->bytes(), &l);  // GsoRunLength() has accepted it
  const size_t hdr = l.iphl + l.thl;
  const VnetHdr vh{.flags = kVnetNeedsCsum,
                   .gso_type = l.v6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4,
                   .hdr_len = static_cast<uint16_t>(hdr),
                   .gso_size = static_cast<uint16_t>(l.payload),
                   .csum_start = static_cast<uint16_t>(l.iphl),
                   .csum_offset = 16};
  std::memcpy(out->head, &vh, kVnetHdrSize);
  uint8_t* ip = out->head + kVnetHdrSize;
  std::memcpy(ip, run[0]->data(), hdr);
  out->iov[0] = {out->head, kVnetHdrSize + hdr};
  out->iovcnt = 1;
  size_t len = hdr;
  for (const auto& p : run) {
    out->iov[out->iovcnt++] = {p->data() + hdr, p->size() - hdr};
    len += p->size() - hdr;
  }
  out->size = kVnetHdrSize + len;
  uint8_t* tcp = ip + l.iphl;
  tcp[13] |= run.back()->data()[l.iphl + 13] & kTcpPsh;
  uint8_t pseudo[8] = {};  // length and protocol of the pseudo-header
  if (l.v6) {
    StoreBe16(ip + 4, static_cast<uint16_t>(len - 40));
    StoreBe32(pseudo, static_cast<uint32_t>(len - 40));
    pseudo[7] = kProtoTCP;
  } else {
    StoreBe16(ip + 2, static_cast<uint16_t>(len));
    StoreBe16(ip + 10, 0);
    StoreBe16(ip + 10, static_cast<uint16_t>(~inetsum::Sum({ip, 20})));
    pseudo[1] = kProtoTCP;
    StoreBe16(pseudo + 2, static_cast<uint16_t>(len - 20));
  }
  // A partial checksum: the pseudo-header's sum, which the kernel completes
  // over the segment (or trusts for local delivery).
  inetsum::Checksum c;
  c.Add(l.v6 ? ip + 8 : ip + 12, l.v6 ? 32 : 8).Add(pseudo, l.v6 ? 8 : 4);
  StoreBe16(tcp + 16, c.Sum());
}

VnetHdr SingleVnetHeader(const PacketBuffer& p) {
  if (!p.checksum_partial || p.size() == 0) return VnetHdr{};
  const bool v4 = (p.data()[0] >> 4) == 4;
  const size_t iphl = v4 ? size_t(p.data()[0] & 15) * 4 : 40;
  if (p.size() < iphl + kTcpMinHeaderSize) return VnetHdr{};
  const uint8_t gso_type = p.gso_size == 0 ? 0 : (v4 ? kVnetGsoTcpV4 : kVnetGsoTcpV6);
  return VnetHdr{.flags = kVnetNeedsCsum,
                 .gso_type = gso_type,
                 .hdr_len = static_cast<uint16_t>(iphl + size_t(p.data()[iphl + 12] >> 4) * 4),
                 .gso_size = p.gso_size,
                 .csum_start = static_cast<uint16_t>(iphl),
                 .csum_offset = 16};
}

}  // namespace halvern::tcpip
