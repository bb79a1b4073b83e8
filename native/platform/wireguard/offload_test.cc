/*
 * Builds small IPv4 and IPv6 packets byte by byte, runs them through the segment cutter and the
 * write coalescer, and compares the results with the known inputs. The parameterized tests make a
 * round trip for each address family: cut and join for TCP, join and cut for UDP, checking
 * lengths, checksums and payload at each stage. A table of packet batches then pins down when a
 * run must end and in which order the writes come out. The last test covers a packet without
 * segmentation and headers that must be refused. Planned writes hold only views, so the packet
 * vectors have to outlive them.
 */
#include "platform/wireguard/offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "net/inetsum/inetsum.h"

namespace halvern::wireguard {
namespace {

// The bytes are promoted to int before the shift, so the high byte is not lost; the cast only
// narrows the finished value.
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(Be16(p)) << 16 | Be16(p + 2); }

// Sums the whole TCP segment with its checksum field left in place, starting from the
// pseudo-header sum. The stored value is the complement of the sum of the rest, so a correct
// segment folds to 0xffff and no field has to be cleared first. The IPv4 header length is read
// from the packet, while IPv6 is taken as a bare 40-byte header.
bool TcpChecksumOk(std::span<const uint8_t> p) {
  size_t iphl = (p[0] >> 4) == 4 ? size_t(p[0] & 15) * 4 : 40;
  uint64_t sum = PseudoHeaderSum(p.data(), 6, p.size() - iphl);
  return inetsum::Fold(inetsum::Accumulate(p.data() + iphl, p.size() - iphl, sum)) == 0xffff;
}

// A TCP packet with `payload` bytes of pattern, valid checksums, seq `seq`.
std::vector<uint8_t> TcpPacket(bool v6, size_t payload, uint32_t seq, uint8_t flags = 0x10, int tag = 0) {
  // Headers thus take 52 bytes for IPv4 and 72 for IPv6, the sizes the round-trip test expects in
  // hdr_len.
  size_t iphl = v6 ? 40 : 20, thl = 32;  // with 12 bytes of timestamp option
  std::vector<uint8_t> p(iphl + thl + payload);
  if (v6) {
    p[0] = 0x60;
    // The IPv6 length field leaves out the 40-byte IP header, whereas the IPv4 one below counts
    // the whole packet.
    p[4] = uint8_t((thl + payload) >> 8);
    p[5] = uint8_t(thl + payload);
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xfd, p[23] = 1;
    p[24] = 0xfd, p[39] = 2;
  } else {
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    // A nonzero IP identification lets the split test see it count up: segment i must carry 0x1234
    // + i.
    p[4] = 0x12, p[5] = 0x34;
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    p[12] = 10, p[15] = 1;
    p[16] = 10, p[19] = 2;
  }
  uint8_t* t = p.data() + iphl;
  // Source port 5001; the tag becomes the low byte of the destination port, so packets with
  // different tags belong to different flows while their addresses stay equal.
  t[0] = 0x13, t[1] = 0x89, t[2] = 0xc0, t[3] = uint8_t(tag);
  t[4] = uint8_t(seq >> 24), t[5] = uint8_t(seq >> 16), t[6] = uint8_t(seq >> 8), t[7] = uint8_t(seq);
  t[11] = 0x77;  // ack
  // The data offset counts 32-bit words in the high nibble: 32 / 4 = 8 gives 0x80.
  t[12] = uint8_t((thl / 4) << 4);
  t[13] = flags;
  t[14] = 0x01;  // window
  t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10, t[27] = 5;  // NOP NOP TS
  // The pattern depends on the position in the stream, not in the packet: byte 1400 of a packet
  // with seq 1000 equals byte 0 of one with seq 2400. Payload taken from a wrong offset therefore
  // usually shows.
  for (size_t i = 0; i < payload; i++) p[iphl + thl + i] = uint8_t((seq + i) * 7);
  if (!v6) {
    // The checksum field is still zero here, as the sum requires. The sum is in memory order, so
    // the result is copied in without a byte swap.
    uint16_t c = uint16_t(~inetsum::Fold(inetsum::Accumulate(p.data(), 20)));
    std::memcpy(&p[10], &c, 2);
  }
  uint16_t c = uint16_t(~inetsum::Fold(inetsum::Accumulate(t, thl + payload, PseudoHeaderSum(p.data(), 6, thl + payload))));
  std::memcpy(t + 16, &c, 2);
  return p;
}

// A UDP datagram from port 5001 (+ tag) with `payload` bytes of pattern
// starting at `start`, valid checksums.
std::vector<uint8_t> UdpPacket(bool v6, size_t payload, uint32_t start, int tag = 0) {
  // Starts from a TCP packet without payload to reuse its IP header. Everything behind that header
  // is then overwritten, so no TCP bytes remain after the resize.
  std::vector<uint8_t> p = TcpPacket(v6, 0, 0);
  size_t iphl = v6 ? 40 : 20;
  p.resize(iphl + 8 + payload);
  if (v6) {
    p[6] = 17;
    p[4] = uint8_t((8 + payload) >> 8);
    p[5] = uint8_t(8 + payload);
  } else {
    p[9] = 17;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    // The copied header still holds the checksum of the TCP packet; it must be cleared before
    // summing again, or the old value would be counted in.
    p[10] = p[11] = 0;
    uint16_t c = uint16_t(~inetsum::Fold(inetsum::Accumulate(p.data(), 20)));
    std::memcpy(&p[10], &c, 2);
  }
  uint8_t* u = p.data() + iphl;
  u[0] = 0x13, u[1] = 0x89, u[2] = 0xc0, u[3] = uint8_t(tag);
  u[4] = uint8_t((8 + payload) >> 8), u[5] = uint8_t(8 + payload), u[6] = u[7] = 0;
  for (size_t i = 0; i < payload; i++) p[iphl + 8 + i] = uint8_t((start + i) * 7);
  uint16_t c = uint16_t(~inetsum::Fold(inetsum::Accumulate(u, 8 + payload, PseudoHeaderSum(p.data(), 17, 8 + payload))));
  std::memcpy(u + 6, &c, 2);
  return p;
}

// Same check as for TCP, with protocol 17 in the pseudo-header. The IPv4 header is taken as 20
// bytes, since UdpPacket writes no options.
bool UdpChecksumOk(std::span<const uint8_t> p) {
  size_t iphl = (p[0] >> 4) == 4 ? 20 : 40;
  uint64_t sum = PseudoHeaderSum(p.data(), 17, p.size() - iphl);
  return inetsum::Fold(inetsum::Accumulate(p.data() + iphl, p.size() - iphl, sum)) == 0xffff;
}

// The one write the coalescer makes of `pkts`, as the kernel receives it:
// virtio-net header, then the joined packet.
std::vector<uint8_t> JoinedWrite(const std::vector<std::vector<uint8_t>>& pkts) {
  std::vector<std::span<const uint8_t>> spans(pkts.begin(), pkts.end());
  WriteCoalescer c;
  std::vector<WriteCoalescer::Write> plan;
  c.Plan(spans, &plan);
  EXPECT_EQ(plan.size(), 1u);
  // ASSERT macros need a function returning void, so a wrong plan is reported by EXPECT and an
  // empty vector is returned. Callers must check for that before reading the header.
  if (plan.size() != 1) return {};
  EXPECT_EQ(plan[0].count, pkts.size());
  uint8_t hdr_room[WriteCoalescer::kMaxJoinedHeader];
  std::vector<std::span<const uint8_t>> pieces;
  WriteCoalescer::Join(spans, plan[0], hdr_room, &pieces);
  // One piece for the common headers, then one payload piece per packet.
  EXPECT_EQ(pieces.size(), pkts.size() + 1);
  std::vector<uint8_t> joined;
  // The pieces point into hdr_room and into the callers' packets, so they are copied together
  // before this frame goes away.
  for (auto p : pieces) joined.insert(joined.end(), p.begin(), p.end());
  return joined;
}

// The parameter is true for IPv6 and false for IPv4.
class GsoTest : public ::testing::TestWithParam<bool> {};

TEST_P(GsoTest, SplitThenJoinRoundTrips) {
  bool v6 = GetParam();
  // A large packet as the kernel hands it over: one header, 5000 bytes, PSH.
  std::vector<uint8_t> big = TcpPacket(v6, 5000, 1000, 0x18);
  // hdr_len, csum_start and csum_offset stay zero, so the cut has to find the header lengths in
  // the packet itself.
  VirtioNetHdr h{};
  h.flags = kVirtioNetHdrFNeedsCsum;
  h.gso_type = v6 ? kVirtioNetHdrGsoTcpV6 : kVirtioNetHdrGsoTcpV4;
  h.gso_size = 1400;
  size_t hdr = (v6 ? 40 : 20) + 32;
  // 5000 bytes at 1400 each make three full segments and one of 800.
  ASSERT_EQ(GsoSegmentCount(h, big), 4u);

  std::vector<std::vector<uint8_t>> segs;
  for (size_t i = 0; i < 4; i++) {
    std::vector<uint8_t> out(2000);
    // The argument is evaluated first, so the segment is written into the 2000-byte buffer before
    // resize trims it to the returned length.
    out.resize(GsoWriteSegment(h, big, i, out.data()));
    size_t chunk = i < 3 ? 1400 : 800;
    ASSERT_EQ(out.size(), hdr + chunk);
    const uint8_t* t = out.data() + (v6 ? 40 : 20);
    // Sequence numbers advance by the payload already sent: 1000, 2400, 3800, 5200.
    EXPECT_EQ(Be32(t + 4), 1000 + 1400 * i);
    EXPECT_EQ((t[13] & 0x08) != 0, i == 3) << "PSH only on the last segment";
    EXPECT_TRUE(TcpChecksumOk(out)) << i;
    if (!v6) {
      EXPECT_EQ(Be16(&out[2]), out.size());
      EXPECT_EQ(Be16(&out[4]), 0x1234 + i);
      EXPECT_EQ(inetsum::Fold(inetsum::Accumulate(out.data(), 20)), 0xffff);
    } else {
      EXPECT_EQ(Be16(&out[4]), out.size() - 40);
    }
    EXPECT_EQ(0, std::memcmp(out.data() + hdr, big.data() + hdr + 1400 * i, chunk));
    segs.push_back(out);
  }

  // Joining them gives one write whose payload is the original's.
  std::vector<uint8_t> joined = JoinedWrite(segs);
  ASSERT_FALSE(joined.empty());
  VirtioNetHdr jh;
  std::memcpy(&jh, joined.data(), 10);
  EXPECT_EQ(jh.gso_type, h.gso_type);
  EXPECT_EQ(jh.gso_size, 1400);
  EXPECT_EQ(jh.hdr_len, hdr);
  EXPECT_EQ(jh.csum_start, v6 ? 40 : 20);
  EXPECT_EQ(jh.csum_offset, 16);
  std::span<const uint8_t> jp(joined.data() + 10, joined.size() - 10);
  // Four sets of headers have shrunk back to one, so the size is that of the original packet.
  ASSERT_EQ(jp.size(), big.size());
  EXPECT_EQ(0, std::memcmp(jp.data() + hdr, big.data() + hdr, 5000));
  // ACK with PSH: only the last segment carried PSH, and the joined header has to take it over.
  EXPECT_EQ(jp[(v6 ? 40 : 20) + 13], 0x18);
  // The checksum field holds the pseudo-header sum for the kernel to finish.
  uint16_t partial;
  std::memcpy(&partial, jp.data() + (v6 ? 40 : 20) + 16, 2);
  EXPECT_EQ(partial, inetsum::Fold(PseudoHeaderSum(jp.data(), 6, jp.size() - (v6 ? 40 : 20))));
  // And splitting the joined packet again gives the same segments.
  for (size_t i = 0; i < 4; i++) {
    std::vector<uint8_t> again(2000);
    again.resize(GsoWriteSegment(jh, jp, i, again.data()));
    // Compares headers as well as payload, so the joined header must preserve what the cut needs
    // to rebuild identification, sequence numbers and PSH.
    EXPECT_EQ(again, segs[i]) << i;
  }
}


// Small datagrams of one flow cross as one write, and a large UDP packet the
// kernel hands over (from a sender that segments) is cut into datagrams.
TEST_P(GsoTest, UdpJoinThenSplitRoundTrips) {
  bool v6 = GetParam();
  size_t iphl = v6 ? 40 : 20;
  std::vector<std::vector<uint8_t>> dgrams;
  // Three equal datagrams and a shorter one, which may only come last: the UDP payload joins to 3
  // * 256 + 100 = 868 bytes.
  for (uint32_t i = 0; i < 4; i++) dgrams.push_back(UdpPacket(v6, i < 3 ? 256 : 100, 256 * i));
  std::vector<uint8_t> joined = JoinedWrite(dgrams);
  ASSERT_FALSE(joined.empty());
  VirtioNetHdr jh;
  std::memcpy(&jh, joined.data(), 10);
  // Unlike TCP, UDP has one segmentation type for both families.
  EXPECT_EQ(jh.gso_type, kVirtioNetHdrGsoUdpL4);
  EXPECT_EQ(jh.gso_size, 256);
  EXPECT_EQ(jh.hdr_len, iphl + 8);
  EXPECT_EQ(jh.csum_start, iphl);
  EXPECT_EQ(jh.csum_offset, 6);
  std::span<const uint8_t> jp(joined.data() + 10, joined.size() - 10);
  ASSERT_EQ(jp.size(), iphl + 8 + 3 * 256 + 100);
  EXPECT_EQ(Be16(jp.data() + iphl + 4), 8 + 3 * 256 + 100) << "UDP length of the whole";
  // The kernel adjusts the pseudo-header sum, taken with the whole length,
  // to each datagram's.
  uint16_t partial;
  std::memcpy(&partial, jp.data() + iphl + 6, 2);
  EXPECT_EQ(partial, inetsum::Fold(PseudoHeaderSum(jp.data(), 17, jp.size() - iphl)));
  ASSERT_EQ(GsoSegmentCount(jh, jp), 4u);
  for (size_t i = 0; i < 4; i++) {
    std::vector<uint8_t> out(2000);
    out.resize(GsoWriteSegment(jh, jp, i, out.data()));
    EXPECT_TRUE(UdpChecksumOk(out)) << i;
    EXPECT_EQ(0, std::memcmp(out.data() + iphl + 8, dgrams[i].data() + iphl + 8, dgrams[i].size() - iphl - 8)) << i;
    EXPECT_EQ(out.size(), dgrams[i].size()) << i;
    // The length field must be rewritten for each datagram: 264 for the full ones and 108 for the
    // last, not the 876 of the joined packet.
    EXPECT_EQ(Be16(out.data() + iphl + 4), dgrams[i].size() - iphl) << i;
    if (!v6) {
      EXPECT_EQ(Be16(&out[2]), out.size());
      EXPECT_EQ(inetsum::Fold(inetsum::Accumulate(out.data(), 20)), 0xffff);
    } else {
      EXPECT_EQ(Be16(&out[4]), out.size() - 40);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, GsoTest, ::testing::Values(false, true));

TEST(CoalescerTest, JoinsOnlyWhatTheKernelCouldHaveCut) {
  auto seg = [](uint32_t seq, size_t len = 1000, uint8_t flags = 0x10, int tag = 0) {
    return TcpPacket(false, len, seq, flags, tag);
  };
  // Its sequence number directly continues seg(4000), so only the flipped payload byte, changed
  // after the checksum was made, keeps it from joining.
  std::vector<uint8_t> bad_sum = seg(5000);
  bad_sum.back() ^= 1;
  std::vector<uint8_t> udp = seg(0);
  // Only the protocol byte changes; the rest is still the TCP packet, whose bytes at the place of
  // the UDP length read as zero.
  udp[9] = 17;
  // Starts are multiples of 256 and the pattern repeats every 256 bytes, so datagrams of equal
  // length and tag are identical byte for byte. The order check below therefore tells packets
  // apart by address.
  auto dg = [](uint32_t i, size_t len = 256, int tag = 0) { return UdpPacket(false, len, i * 256, tag); };
  std::vector<uint8_t> no_sum = dg(1);
  // Bytes 26 and 27 are the UDP checksum behind a 20-byte IPv4 header; zero there means that the
  // sender made none.
  no_sum[26] = no_sum[27] = 0;
  std::vector<uint8_t> bad_udp_sum = dg(1);
  bad_udp_sum.back() ^= 1;
  std::vector<std::vector<uint8_t>> many;
  for (uint32_t i = 0; i < WriteCoalescer::kMaxUdpRun + 3; i++) many.push_back(dg(i));
  // Tiny segments: a run is cut where one write would take too many pieces.
  std::vector<std::vector<uint8_t>> tiny;
  for (uint32_t i = 0; i < WriteCoalescer::kMaxRun + 5; i++) tiny.push_back(seg(i, 1));
  // As many flows at once as runs are kept open, and one more: then each new
  // run ends the oldest, and none is joined.
  auto flows = [&](size_t n) {
    // Sends one datagram of each flow, then a second round, so the two packets of a flow lie n
    // places apart. With 17 flows, the last one of the first round ends the run of flow 0; flow
    // 0's second packet then starts a new run that ends flow 1's, and so on, leaving 34 single
    // writes.
    std::vector<std::vector<uint8_t>> pkts;
    for (uint32_t i = 0; i < 2; i++) {
      for (size_t flow = 0; flow < n; flow++) pkts.push_back(dg(i, 256, int(flow)));
    }
    return pkts;
  };
  const size_t open = WriteCoalescer::kMaxOpenRuns;
  std::vector<size_t> open_order;
  // Flow f has packets f and f + 16 in the batch, and they must end up side by side: 0, 16, 1, 17
  // and so on.
  for (size_t flow = 0; flow < open; flow++) open_order.insert(open_order.end(), {flow, flow + open});
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> pkts;
    // Packets per write, in write order, which follows the first packet of each run. In "FIN
    // between", packets 1 and 4 of the second flow join although the first flow's FIN lies between
    // them, giving counts 1, 2, 1, 1 and order 0, 1, 4, 2, 3.
    std::vector<size_t> counts;
    std::vector<size_t> order = {};  // the packets' order once planned; empty: as given
  } cases[] = {
      {"run", {seg(0), seg(1000), seg(2000)}, {3}},
      {"short segment ends a run", {seg(0), seg(1000, 500), seg(1500)}, {2, 1}},
      {"PSH ends a run", {seg(0), seg(1000, 1000, 0x18), seg(2000)}, {2, 1}},
      {"sequence gap", {seg(0), seg(2000)}, {1, 1}},
      {"other flow", {seg(0), seg(1000, 1000, 0x10, 1)}, {1, 1}},
      {"SYN never joins", {seg(0, 1000, 0x12), seg(1000)}, {1, 1}},
      {"FIN never joins", {seg(0), seg(1000, 1000, 0x11)}, {1, 1}},
      {"bad checksum", {seg(4000), bad_sum, seg(6000)}, {1, 1, 1}},
      {"not TCP", {udp, seg(0)}, {1, 1}},
      {"no payload", {seg(0, 0), seg(0, 0)}, {1, 1}},
      {"larger segment does not join", {seg(0, 500), seg(500, 1000)}, {1, 1}},
      {"run of tiny segments", tiny, {WriteCoalescer::kMaxRun, 5}},
      {"datagrams", {dg(0), dg(1), dg(2)}, {3}},
      {"shorter datagram ends a run", {dg(0), dg(1, 100), dg(2)}, {2, 1}},
      {"larger datagram does not join", {dg(0, 100), dg(1)}, {1, 1}},
      {"other UDP flow", {dg(0), dg(1, 256, 1)}, {1, 1}},
      {"datagram without checksum", {dg(0), no_sum, dg(2)}, {1, 1, 1}},
      {"datagram with bad checksum", {dg(0), bad_udp_sum, dg(2)}, {1, 1, 1}},
      {"empty datagrams", {dg(0, 0), dg(1, 0)}, {1, 1}},
      {"TCP and UDP do not mix", {seg(0), dg(0)}, {1, 1}},
      {"run of datagrams", many, {WriteCoalescer::kMaxUdpRun, 3}},
      // Interleaved flows are joined side by side; each keeps its order.
      {"interleaved UDP flows", {dg(0), dg(0, 256, 1), dg(1), dg(1, 256, 1), dg(2)}, {3, 2}, {0, 2, 4, 1, 3}},
      {"interleaved TCP flows", {seg(0), seg(0, 1000, 0x10, 1), seg(1000), seg(1000, 1000, 0x10, 1)}, {2, 2},
       {0, 2, 1, 3}},
      // A flow's packet that cannot join ends its run, and only its own.
      {"FIN between", {seg(0), seg(0, 1000, 0x10, 1), seg(1000, 1000, 0x11), seg(2000), seg(1000, 1000, 0x10, 1)},
       {1, 2, 1, 1}, {0, 1, 4, 2, 3}},
      {"sequence gap between flows", {seg(0), seg(0, 1000, 0x10, 1), seg(5000), seg(6000)}, {1, 1, 2}},
      // A packet of no known flow may belong to any: every run ends.
      {"not IP between", {dg(0), dg(0, 256, 1), {0x00}, dg(1), dg(1, 256, 1)}, {1, 1, 1, 1, 1}},
      {"as many flows as open runs", flows(open), std::vector<size_t>(open, 2), open_order},
      {"one flow more", flows(open + 1), std::vector<size_t>(2 * (open + 1), 1)},
  };
  for (auto& c : cases) {
    std::vector<std::span<const uint8_t>> spans(c.pkts.begin(), c.pkts.end());
    WriteCoalescer co;
    std::vector<WriteCoalescer::Write> plan;
    co.Plan(spans, &plan);
    std::vector<size_t> counts;
    size_t next = 0;
    for (auto& w : plan) {
      // Writes must follow one another in the rearranged spans without gap or overlap.
      EXPECT_EQ(w.first, next) << c.name;
      next += w.count;
      counts.push_back(w.count);
    }
    EXPECT_EQ(counts, c.counts) << c.name;
    std::vector<size_t> order, want = c.order;
    for (auto s : spans) {
      // Plan moves the spans but not the bytes, so a data pointer still identifies the packet's
      // place in the original batch.
      size_t k = 0;
      while (k < c.pkts.size() && c.pkts[k].data() != s.data()) k++;
      order.push_back(k);
    }
    if (want.empty()) {
      for (size_t i = 0; i < c.pkts.size(); i++) want.push_back(i);
    }
    EXPECT_EQ(order, want) << c.name;
  }
}

TEST(CoalescerTest, DatagramsStayApartWithoutUdpSegmentation) {
  std::vector<std::vector<uint8_t>> dgrams = {UdpPacket(false, 256, 0), UdpPacket(false, 256, 256)};
  std::vector<std::span<const uint8_t>> spans(dgrams.begin(), dgrams.end());
  // The two datagrams would join by default; only the constructor argument keeps them apart.
  WriteCoalescer c(false);
  std::vector<WriteCoalescer::Write> plan;
  c.Plan(spans, &plan);
  EXPECT_EQ(plan.size(), 2u);
}

TEST(OffloadTest, NoGsoCompletesPartialChecksum) {
  // A UDP datagram with the pseudo-header sum in its checksum field.
  std::vector<uint8_t> p(20 + 8 + 33);
  p[0] = 0x45;
  p[3] = uint8_t(p.size());
  p[9] = 17;
  p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
  // The odd payload length of 33 also makes the checksum deal with a last byte that has no
  // partner.
  p[25] = uint8_t(8 + 33);
  for (size_t i = 28; i < p.size(); i++) p[i] = uint8_t(i);
  // Stored without complement, the form in which a partial checksum awaits completion; csum_start
  // 20 plus csum_offset 6 points at these bytes.
  uint16_t partial = inetsum::Fold(PseudoHeaderSum(p.data(), 17, 8 + 33));
  std::memcpy(&p[26], &partial, 2);
  VirtioNetHdr h{};
  h.flags = kVirtioNetHdrFNeedsCsum;
  h.csum_start = 20;
  h.csum_offset = 6;
  ASSERT_EQ(GsoSegmentCount(h, p), 1u);
  std::vector<uint8_t> out(p.size());
  // Without segmentation the single segment is the whole packet at its full length, with the
  // checksum completed.
  ASSERT_EQ(GsoWriteSegment(h, p, 0, out.data()), p.size());
  uint64_t sum = PseudoHeaderSum(out.data(), 17, 8 + 33);
  EXPECT_EQ(inetsum::Fold(inetsum::Accumulate(out.data() + 20, 8 + 33, sum)), 0xffff);
  // Malformed GSO packets are refused.
  VirtioNetHdr g{};
  g.gso_type = kVirtioNetHdrGsoTcpV4;
  g.gso_size = 1000;
  EXPECT_EQ(GsoSegmentCount(g, p), 0u);  // not TCP
  g.gso_type = kVirtioNetHdrGsoUdpL4;
  EXPECT_EQ(GsoSegmentCount(g, p), 1u);  // one segment's worth
  g.gso_size = 10;
  // 33 payload bytes at 10 each: three full datagrams and one of 3 bytes.
  EXPECT_EQ(GsoSegmentCount(g, p), 4u);
  g.gso_size = 1000;
  std::vector<uint8_t> tcp_as_udp = TcpPacket(false, 3000, 0);
  EXPECT_EQ(GsoSegmentCount(g, tcp_as_udp), 0u);  // not UDP
  std::vector<uint8_t> tcp = TcpPacket(false, 3000, 0);
  g.gso_type = kVirtioNetHdrGsoTcpV4;
  // With a segment size of zero no count is possible, so an otherwise well-formed TCP packet must
  // be refused.
  g.gso_size = 0;
  EXPECT_EQ(GsoSegmentCount(g, tcp), 0u);
  g.gso_type = kVirtioNetHdrGsoTcpV6;
  g.gso_size = 1000;
  EXPECT_EQ(GsoSegmentCount(g, tcp), 0u);  // family mismatch
  EXPECT_EQ(GsoSegmentCount(g, std::span<const uint8_t>(tcp.data(), 30)), 0u);
}

}  // namespace
}  // namespace halvern::wireguard
