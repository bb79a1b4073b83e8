#include "platform/wireguard/offload.h"

#include <algorithm>
#include <cstring>

#include "net/inetsum/inetsum.h"

namespace halvern::wireguard {
namespace {

constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpUrg = 0x20,
                  kTcpEce = 0x40, kTcpCwr = 0x80;
constexpr size_t kMaxIpPacket = 65535;

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void PutBe32(uint8_t* p, uint32_t v) {
  PutBe16(p, uint16_t(v >> 16));
  PutBe16(p + 2, uint16_t(v));
}

void StoreCsum(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

void FixIpv4HeaderChecksum(uint8_t* ip, size_t ihl) {
  ip[10] = ip[11] = 0;
  StoreCsum(ip + 10, uint16_t(~inetsum::Fold(inetsum::Accumulate(ip, ihl))));
}

// Header layout of a TCP packet: IP header length and TCP header length; 0
// when the packet is not plain TCP we can handle.
struct TcpLayout {
  size_t iphl = 0;
  size_t thl = 0;
  bool v6 = false;
};

TcpLayout ParseTcp(std::span<const uint8_t> p, bool require_exact_length) {
  TcpLayout l;
  if (p.size() < 20) return {};
  int version = p[0] >> 4;
  if (version == 4) {
    l.iphl = size_t(p[0] & 15) * 4;
    if (l.iphl < 20 || p[9] != 6) return {};
    if (require_exact_length && Be16(&p[2]) != p.size()) return {};
    if ((Be16(&p[6]) & 0x3fff) != 0) return {};  // a fragment
  } else if (version == 6) {
    if (p.size() < 40 || p[6] != 6) return {};
    if (require_exact_length && size_t(Be16(&p[4])) + 40 != p.size()) return {};
    l.iphl = 40;
    l.v6 = true;
  } else {
    return {};
  }
  if (p.size() < l.iphl + 20) return {};
  l.thl = size_t(p[l.iphl + 12] >> 4) * 4;
  if (l.thl < 20 || p.size() < l.iphl + l.thl) return {};
  return l;
}

}  // namespace

uint64_t PseudoHeaderSum(const uint8_t* ip, uint8_t proto, size_t len) {
  if ((ip[0] >> 4) == 4) {
    uint8_t tail[4] = {0, proto, uint8_t(len >> 8), uint8_t(len)};
    return inetsum::Accumulate(tail, 4, inetsum::Accumulate(ip + 12, 8));
  }
  uint8_t tail[8] = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 0, 0, 0, proto};
  return inetsum::Accumulate(tail, 8, inetsum::Accumulate(ip + 8, 32));
}

size_t GsoSegmentCount(const VirtioNetHdr& h, std::span<const uint8_t> pkt) {
  uint8_t type = h.gso_type & ~kVirtioNetHdrGsoEcn;
  if (type == kVirtioNetHdrGsoNone) return pkt.empty() ? 0 : 1;
  if (type != kVirtioNetHdrGsoTcpV4 && type != kVirtioNetHdrGsoTcpV6) return 0;
  TcpLayout l = ParseTcp(pkt, false);
  if (l.iphl == 0 || h.gso_size == 0) return 0;
  if (l.v6 != (type == kVirtioNetHdrGsoTcpV6)) return 0;
  size_t payload = pkt.size() - l.iphl - l.thl;
  if (payload == 0) return 1;
  return (payload + h.gso_size - 1) / h.gso_size;
}

size_t GsoWriteSegment(const VirtioNetHdr& h, std::span<const uint8_t> pkt, size_t i, uint8_t* out) {
  uint8_t type = h.gso_type & ~kVirtioNetHdrGsoEcn;
  if (type == kVirtioNetHdrGsoNone) {
    size_t cs = h.csum_start, co = h.csum_offset;
    if ((h.flags & kVirtioNetHdrFNeedsCsum) && cs + co + 2 <= pkt.size()) {
      std::memcpy(out, pkt.data(), cs);
      // The field holds the pseudo-header sum already.
      uint64_t sum = inetsum::CopyAndAccumulate(out + cs, pkt.data() + cs, pkt.size() - cs);
      StoreCsum(out + cs + co, uint16_t(~inetsum::Fold(sum)));
    } else {
      std::memcpy(out, pkt.data(), pkt.size());
    }
    return pkt.size();
  }
  TcpLayout l = ParseTcp(pkt, false);
  size_t hdr = l.iphl + l.thl;
  size_t payload = pkt.size() - hdr;
  size_t off = i * h.gso_size;
  size_t chunk = payload == 0 ? 0 : std::min<size_t>(h.gso_size, payload - off);
  bool first = i == 0, last = off + chunk >= payload;
  std::memcpy(out, pkt.data(), hdr);
  // The payload is summed as it is copied; the TCP header (an even length)
  // is summed once its fields are set.
  uint64_t payload_sum = inetsum::CopyAndAccumulate(out + hdr, pkt.data() + hdr + off, chunk);
  uint8_t* tcp = out + l.iphl;
  if (l.v6) {
    PutBe16(out + 4, uint16_t(l.thl + chunk));
  } else {
    PutBe16(out + 2, uint16_t(hdr + chunk));
    PutBe16(out + 4, uint16_t(Be16(out + 4) + i));
    FixIpv4HeaderChecksum(out, l.iphl);
  }
  PutBe32(tcp + 4, Be32(tcp + 4) + uint32_t(off));
  if (!last) tcp[13] &= uint8_t(~(kTcpFin | kTcpPsh));
  if (!first) tcp[13] &= uint8_t(~kTcpCwr);
  tcp[16] = tcp[17] = 0;
  uint64_t sum = PseudoHeaderSum(out, 6, l.thl + chunk) + payload_sum;
  StoreCsum(tcp + 16, uint16_t(~inetsum::Fold(inetsum::Accumulate(tcp, l.thl, sum))));
  return hdr + chunk;
}

void TcpCoalescer::Plan(std::span<const std::span<const uint8_t>> pkts, std::vector<Write>* out) {
  out->clear();
  struct Group {
    size_t first = 0, count = 0;
    TcpLayout l;
    uint32_t next_seq = 0;
    size_t gso = 0, total = 0;
    bool closed = false;
  } g;
  bool open = false;
  auto flush = [&] {
    if (open) out->push_back({g.first, g.count});
    open = false;
  };
  for (size_t i = 0; i < pkts.size(); i++) {
    std::span<const uint8_t> p = pkts[i];
    TcpLayout l = ParseTcp(p, true);
    bool eligible = l.iphl != 0;
    const uint8_t* tcp = p.data() + l.iphl;
    size_t payload = eligible ? p.size() - l.iphl - l.thl : 0;
    // IPv4 options would have to match too: leave such packets alone.
    if (eligible && !l.v6 && l.iphl != 20) eligible = false;
    if (eligible) {
      uint8_t flags = tcp[13];
      eligible = payload > 0 && (flags & kTcpAck) &&
                 !(flags & (kTcpFin | kTcpSyn | kTcpRst | kTcpUrg | kTcpEce | kTcpCwr));
    }
    // Joined segments are never checked again by the kernel: check them here.
    if (eligible && !l.v6 && inetsum::Fold(inetsum::Accumulate(p.data(), l.iphl)) != 0xffff) eligible = false;
    if (eligible) {
      uint64_t sum = PseudoHeaderSum(p.data(), 6, p.size() - l.iphl);
      if (inetsum::Fold(inetsum::Accumulate(tcp, p.size() - l.iphl, sum)) != 0xffff) eligible = false;
    }
    if (!eligible) {
      flush();
      out->push_back({i, 1});
      continue;
    }
    uint32_t seq = Be32(tcp + 4);
    bool joins = false;
    if (open && !g.closed && g.count < kMaxRun && l.v6 == g.l.v6 && l.thl == g.l.thl && seq == g.next_seq &&
        payload <= g.gso && g.total + payload <= kMaxIpPacket) {
      const uint8_t* f = pkts[g.first].data();
      const uint8_t* ftcp = f + g.l.iphl;
      bool same_ip = l.v6 ? std::memcmp(f, p.data(), 4) == 0 && f[7] == p[7] &&
                                std::memcmp(f + 8, p.data() + 8, 32) == 0
                          : f[1] == p[1] && f[8] == p[8] && (f[6] & 0x40) == (p[6] & 0x40) &&
                                std::memcmp(f + 12, p.data() + 12, 8) == 0;
      joins = same_ip && std::memcmp(ftcp, tcp, 4) == 0 &&             // ports
              std::memcmp(ftcp + 8, tcp + 8, 4) == 0 &&                 // ack
              std::memcmp(ftcp + 20, tcp + 20, l.thl - 20) == 0;        // options
    }
    if (joins) {
      g.count++;
      g.total += payload;
      g.next_seq = seq + uint32_t(payload);
      if (payload < g.gso || (tcp[13] & kTcpPsh)) g.closed = true;
      continue;
    }
    flush();
    open = true;
    g = Group{i, 1, l, seq + uint32_t(payload), payload, p.size(), (tcp[13] & kTcpPsh) != 0};
  }
  flush();
}

void TcpCoalescer::Join(std::span<const std::span<const uint8_t>> pkts, const Write& w, uint8_t* hdr,
                       std::vector<std::span<const uint8_t>>* pieces) {
  std::span<const uint8_t> first = pkts[w.first];
  TcpLayout l = ParseTcp(first, true);
  size_t headers = l.iphl + l.thl;
  pieces->clear();
  pieces->emplace_back(hdr, sizeof(VirtioNetHdr) + headers);
  size_t len = headers;
  for (size_t i = w.first; i < w.first + w.count; i++) {
    pieces->push_back(pkts[i].subspan(headers));
    len += pkts[i].size() - headers;
  }
  VirtioNetHdr vh{};
  vh.flags = kVirtioNetHdrFNeedsCsum;
  vh.gso_type = l.v6 ? kVirtioNetHdrGsoTcpV6 : kVirtioNetHdrGsoTcpV4;
  vh.hdr_len = uint16_t(headers);
  vh.gso_size = uint16_t(first.size() - headers);
  vh.csum_start = uint16_t(l.iphl);
  vh.csum_offset = 16;
  std::memcpy(hdr, &vh, sizeof vh);
  uint8_t* ip = hdr + sizeof vh;
  std::memcpy(ip, first.data(), headers);
  uint8_t* tcp = ip + l.iphl;
  const uint8_t* last_tcp = pkts[w.first + w.count - 1].data() + l.iphl;
  tcp[13] |= last_tcp[13] & kTcpPsh;
  std::memcpy(tcp + 14, last_tcp + 14, 2);  // the latest window
  if (l.v6) {
    PutBe16(ip + 4, uint16_t(len - 40));
  } else {
    PutBe16(ip + 2, uint16_t(len));
    FixIpv4HeaderChecksum(ip, l.iphl);
  }
  // Partial checksum: the pseudo-header sum, which the kernel completes.
  tcp[16] = tcp[17] = 0;
  StoreCsum(tcp + 16, inetsum::Fold(PseudoHeaderSum(ip, 6, len - l.iphl)));
}

}  // namespace halvern::wireguard
