#include "platform/wireguard/offload.h"

#include <algorithm>
#include <cstring>

#include "net/inetsum/inetsum.h"

namespace halvern::wireguard {
namespace {

constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpUrg = 0x20,
                  kTcpEce = 0x40, kTcpCwr = 0x80;
constexpr size_t kMaxIpPacket = 65535;
constexpr uint8_t kProtoTcp = 6, kProtoUdp = 17;
constexpr size_t kUdpHeader = 8;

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

// Header layout of a TCP or UDP packet: IP header length and transport
// header length; 0 when the packet is not plain TCP or UDP we can handle.
struct Layout {
  size_t iphl = 0;
  size_t thl = 0;
  bool v6 = false;
  uint8_t proto = 0;
};

Layout ParseTransport(std::span<const uint8_t> p, bool require_exact_length) {
  Layout l;
  if (p.size() < 20) return {};
  int version = p[0] >> 4;
  if (version == 4) {
    l.iphl = size_t(p[0] & 15) * 4;
    l.proto = p[9];
    if (l.iphl < 20) return {};
    if (require_exact_length && Be16(&p[2]) != p.size()) return {};
    if ((Be16(&p[6]) & 0x3fff) != 0) return {};  // a fragment
  } else if (version == 6) {
    if (p.size() < 40) return {};
    if (require_exact_length && size_t(Be16(&p[4])) + 40 != p.size()) return {};
    l.iphl = 40;
    l.proto = p[6];
    l.v6 = true;
  } else {
    return {};
  }
  if (l.proto == kProtoUdp) {
    l.thl = kUdpHeader;
    if (p.size() < l.iphl + l.thl) return {};
    return l;
  }
  if (l.proto != kProtoTcp || p.size() < l.iphl + 20) return {};
  l.thl = size_t(p[l.iphl + 12] >> 4) * 4;
  if (l.thl < 20 || p.size() < l.iphl + l.thl) return {};
  return l;
}

// Whether a transport checksum over the packet from the IP header on checks out.
bool TransportChecksumOk(std::span<const uint8_t> p, const Layout& l) {
  uint64_t sum = PseudoHeaderSum(p.data(), l.proto, p.size() - l.iphl);
  return inetsum::Fold(inetsum::Accumulate(p.data() + l.iphl, p.size() - l.iphl, sum)) == 0xffff;
}

// Whether two TCP or UDP packets of these layouts carry the same addresses,
// protocol and ports.
bool SameFlow(const uint8_t* a, const Layout& la, const uint8_t* b, const Layout& lb) {
  if (la.proto != lb.proto || la.v6 != lb.v6) return false;
  const bool addrs = la.v6 ? std::memcmp(a + 8, b + 8, 32) == 0 : std::memcmp(a + 12, b + 12, 8) == 0;
  return addrs && std::memcmp(a + la.iphl, b + lb.iphl, 4) == 0;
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
  const bool udp = type == kVirtioNetHdrGsoUdpL4;
  if (type != kVirtioNetHdrGsoTcpV4 && type != kVirtioNetHdrGsoTcpV6 && !udp) return 0;
  Layout l = ParseTransport(pkt, false);
  if (l.iphl == 0 || h.gso_size == 0) return 0;
  if (l.proto != (udp ? kProtoUdp : kProtoTcp)) return 0;
  if (!udp && l.v6 != (type == kVirtioNetHdrGsoTcpV6)) return 0;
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
  Layout l = ParseTransport(pkt, false);
  size_t hdr = l.iphl + l.thl;
  size_t payload = pkt.size() - hdr;
  size_t off = i * h.gso_size;
  size_t chunk = payload == 0 ? 0 : std::min<size_t>(h.gso_size, payload - off);
  bool first = i == 0, last = off + chunk >= payload;
  std::memcpy(out, pkt.data(), hdr);
  // The payload is summed as it is copied; the TCP or UDP header (an even
  // length) is summed once its fields are set.
  uint64_t payload_sum = inetsum::CopyAndAccumulate(out + hdr, pkt.data() + hdr + off, chunk);
  uint8_t* l4 = out + l.iphl;
  if (l.v6) {
    PutBe16(out + 4, uint16_t(l.thl + chunk));
  } else {
    PutBe16(out + 2, uint16_t(hdr + chunk));
    PutBe16(out + 4, uint16_t(Be16(out + 4) + i));
    FixIpv4HeaderChecksum(out, l.iphl);
  }
  if (l.proto == kProtoUdp) {
    PutBe16(l4 + 4, uint16_t(kUdpHeader + chunk));
    l4[6] = l4[7] = 0;
    uint64_t sum = PseudoHeaderSum(out, kProtoUdp, kUdpHeader + chunk) + payload_sum;
    uint16_t c = uint16_t(~inetsum::Fold(inetsum::Accumulate(l4, kUdpHeader, sum)));
    // A UDP checksum of zero means none: it is sent as all ones.
    StoreCsum(l4 + 6, c == 0 ? 0xffff : c);
    return hdr + chunk;
  }
  PutBe32(l4 + 4, Be32(l4 + 4) + uint32_t(off));
  if (!last) l4[13] &= uint8_t(~(kTcpFin | kTcpPsh));
  if (!first) l4[13] &= uint8_t(~kTcpCwr);
  l4[16] = l4[17] = 0;
  uint64_t sum = PseudoHeaderSum(out, 6, l.thl + chunk) + payload_sum;
  StoreCsum(l4 + 16, uint16_t(~inetsum::Fold(inetsum::Accumulate(l4, l.thl, sum))));
  return hdr + chunk;
}

void WriteCoalescer::Plan(std::span<std::span<const uint8_t>> pkts, std::vector<Write>* out) {
  out->clear();
  open_.clear();
  run_of_.resize(pkts.size());
  uint32_t runs = 0;
  for (size_t i = 0; i < pkts.size(); i++) {
    std::span<const uint8_t> p = pkts[i];
    Layout l = ParseTransport(p, true);
    bool eligible = l.iphl != 0;
    const bool udp = l.proto == kProtoUdp;
    const uint8_t* l4 = p.data() + l.iphl;
    size_t payload = eligible ? p.size() - l.iphl - l.thl : 0;
    // IPv4 options would have to match too: leave such packets alone.
    if (eligible && !l.v6 && l.iphl != 20) eligible = false;
    if (eligible && udp && !join_udp_) {
      eligible = false;
    } else if (eligible && udp) {
      // A datagram without a checksum (zero, IPv4 only) would gain one.
      eligible = payload > 0 && Be16(l4 + 4) == p.size() - l.iphl && (l4[6] | l4[7]) != 0;
    } else if (eligible) {
      uint8_t flags = l4[13];
      eligible = payload > 0 && (flags & kTcpAck) &&
                 !(flags & (kTcpFin | kTcpSyn | kTcpRst | kTcpUrg | kTcpEce | kTcpCwr));
    }
    // Joined segments are never checked again by the kernel: check them here.
    if (eligible && !l.v6 && inetsum::Fold(inetsum::Accumulate(p.data(), l.iphl)) != 0xffff) eligible = false;
    if (eligible && !TransportChecksumOk(p, l)) eligible = false;
    // The run of this packet's flow, if one is open.
    auto run = open_.end();
    if (l.iphl != 0) {
      run = std::find_if(open_.begin(), open_.end(), [&](const Run& r) {
        const Layout rl{r.v6 ? 40u : 20u, r.thl, r.v6, r.proto};
        return SameFlow(pkts[r.first].data(), rl, p.data(), l);
      });
    }
    if (!eligible) {
      // Whatever follows in its flow goes after it: end the flow's run, or
      // every run when the packet's flow is unknown.
      if (run != open_.end()) {
        open_.erase(run);
      } else if (l.iphl == 0) {
        open_.clear();
      }
      run_of_[i] = runs++;
      continue;
    }
    uint32_t seq = udp ? 0 : Be32(l4 + 4);
    bool joins = false;
    if (run != open_.end() && !run->closed && run->count < (udp ? kMaxUdpRun : kMaxRun) && l.thl == run->thl &&
        seq == run->next_seq && payload <= run->gso && run->total + payload <= kMaxIpPacket) {
      const uint8_t* f = pkts[run->first].data();
      const uint8_t* f4 = f + l.iphl;
      joins = l.v6 ? std::memcmp(f, p.data(), 4) == 0 && f[7] == p[7]
                   : f[1] == p[1] && f[8] == p[8] && (f[6] & 0x40) == (p[6] & 0x40);
      if (joins && !udp) {
        joins = std::memcmp(f4 + 8, l4 + 8, 4) == 0 &&            // ack
                std::memcmp(f4 + 20, l4 + 20, l.thl - 20) == 0;  // options
      }
    }
    const uint32_t next_seq = udp ? 0 : seq + uint32_t(payload);
    const bool push = !udp && (l4[13] & kTcpPsh);
    if (joins) {
      run_of_[i] = run->id;
      run->count++;
      run->total += payload;
      run->next_seq = next_seq;
      if (payload < run->gso || push) run->closed = true;
      continue;
    }
    // A new run for the flow; it ends the flow's last one, or the oldest
    // run when no room is left.
    if (run == open_.end() && open_.size() == kMaxOpenRuns) run = open_.begin();
    if (run != open_.end()) open_.erase(run);
    run_of_[i] = runs;
    open_.push_back({runs++, i, 1, payload, p.size(), next_seq, l.proto, l.v6, l.thl, push});
  }
  // Writes go in the order their runs started; a flow's runs start in the
  // order of its packets, so the flow keeps its order.
  run_start_.assign(runs + 1, 0);
  for (size_t i = 0; i < pkts.size(); i++) run_start_[run_of_[i] + 1]++;
  for (uint32_t r = 0; r < runs; r++) {
    out->push_back({run_start_[r], run_start_[r + 1]});
    run_start_[r + 1] += run_start_[r];
  }
  if (size_t(runs) == pkts.size()) return;  // nothing joined: the order stands
  sorted_.resize(pkts.size());
  for (size_t i = 0; i < pkts.size(); i++) sorted_[run_start_[run_of_[i]]++] = pkts[i];
  std::copy(sorted_.begin(), sorted_.end(), pkts.begin());
}

void WriteCoalescer::Join(std::span<const std::span<const uint8_t>> pkts, const Write& w, uint8_t* hdr,
                          std::vector<std::span<const uint8_t>>* pieces) {
  std::span<const uint8_t> first = pkts[w.first];
  Layout l = ParseTransport(first, true);
  const bool udp = l.proto == kProtoUdp;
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
  vh.gso_type = udp ? kVirtioNetHdrGsoUdpL4 : l.v6 ? kVirtioNetHdrGsoTcpV6 : kVirtioNetHdrGsoTcpV4;
  vh.hdr_len = uint16_t(headers);
  vh.gso_size = uint16_t(first.size() - headers);
  vh.csum_start = uint16_t(l.iphl);
  vh.csum_offset = udp ? 6 : 16;
  std::memcpy(hdr, &vh, sizeof vh);
  uint8_t* ip = hdr + sizeof vh;
  std::memcpy(ip, first.data(), headers);
  uint8_t* l4 = ip + l.iphl;
  if (udp) {
    PutBe16(l4 + 4, uint16_t(len - l.iphl));
  } else {
    const uint8_t* last_tcp = pkts[w.first + w.count - 1].data() + l.iphl;
    l4[13] |= last_tcp[13] & kTcpPsh;
    std::memcpy(l4 + 14, last_tcp + 14, 2);  // the latest window
  }
  if (l.v6) {
    PutBe16(ip + 4, uint16_t(len - 40));
  } else {
    PutBe16(ip + 2, uint16_t(len));
    FixIpv4HeaderChecksum(ip, l.iphl);
  }
  // Partial checksum: the pseudo-header sum, which the kernel completes (and
  // adjusts to each datagram's length when it cuts UDP).
  uint8_t* check = l4 + vh.csum_offset;
  check[0] = check[1] = 0;
  StoreCsum(check, inetsum::Fold(PseudoHeaderSum(ip, l.proto, len - l.iphl)));
}

}  // namespace halvern::wireguard
