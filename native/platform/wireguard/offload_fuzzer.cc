// Cuts arbitrary TUN input by its virtio-net header and joins arbitrary
// decrypted packets: nothing may read or write out of bounds, planning only
// moves packets, and every joined packet must cut back into the packets it
// was made of.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/fuzzing/max_len.h"
#include "platform/wireguard/offload.h"

using namespace halvern::wireguard;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // A TUN read carries up to a 64 KiB GSO packet behind its header.
  halvern::fuzzing::DefaultMaxLen(argc, argv, sizeof(VirtioNetHdr) + 65535);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(VirtioNetHdr)) return 0;
  VirtioNetHdr h;
  std::memcpy(&h, data, sizeof h);
  std::vector<uint8_t> pkt(data + sizeof h, data + size);
  size_t n = GsoSegmentCount(h, pkt);
  std::vector<std::vector<uint8_t>> segs;
  for (size_t i = 0; i < n && i < 256; i++) {
    std::vector<uint8_t> out(pkt.size() + 64);
    size_t len = GsoWriteSegment(h, pkt, i, out.data());
    if (len > pkt.size()) abort();
    out.resize(len);
    segs.push_back(std::move(out));
  }
  // The input also reads as a run of packets, each prefixed by a length byte pair.
  std::vector<std::vector<uint8_t>> pkts;
  for (size_t at = sizeof h; at + 2 <= size;) {
    size_t len = size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    pkts.emplace_back(data + at, data + at + len);
    at += len;
  }
  for (auto* set : {&segs, &pkts}) {
    std::vector<std::span<const uint8_t>> spans(set->begin(), set->end());
    WriteCoalescer c;
    std::vector<WriteCoalescer::Write> plan;
    const std::vector<std::span<const uint8_t>> given = spans;
    c.Plan(spans, &plan);
    // Planning only moves packets.
    std::vector<const uint8_t*> before, after;
    for (auto s : given) before.push_back(s.data());
    for (auto s : spans) after.push_back(s.data());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    if (before != after) abort();
    size_t next = 0;
    uint8_t hdr[WriteCoalescer::kMaxJoinedHeader];
    std::vector<std::span<const uint8_t>> pieces;
    std::vector<uint8_t> joined, seg(65535);
    for (const auto& w : plan) {
      if (w.first != next || w.count == 0) abort();
      next += w.count;
      if (w.count == 1) continue;
      WriteCoalescer::Join(spans, w, hdr, &pieces);
      joined.clear();
      for (auto p : pieces) joined.insert(joined.end(), p.begin(), p.end());
      if (joined.size() > sizeof(VirtioNetHdr) + 65535) abort();
      VirtioNetHdr jh;
      std::memcpy(&jh, joined.data(), sizeof jh);
      std::span<const uint8_t> jp(joined.data() + sizeof jh, joined.size() - sizeof jh);
      if (GsoSegmentCount(jh, jp) != w.count) abort();
      // Each segment cut back carries the payload it came with.
      for (size_t i = 0; i < w.count; i++) {
        std::span<const uint8_t> orig = spans[w.first + i];
        size_t len = GsoWriteSegment(jh, jp, i, seg.data());
        if (len != orig.size()) abort();
        if (std::memcmp(seg.data() + jh.hdr_len, orig.data() + jh.hdr_len, len - jh.hdr_len) != 0) abort();
      }
    }
    if (next != spans.size()) abort();
  }
  return 0;
}
