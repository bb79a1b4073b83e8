// Packet decoding beside a plain read of the same header bytes. Each benchmark
// reports time/packet (ns) and allocs/packet (counted by the replaced global
// operator new; decoding must stay at zero). The ratio compares decoding a mix
// of TCP, UDP and ICMP packets over IPv4 and IPv6 with reading the fields that
// decoding reads into plain integers; lower is better.
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "net/packet/checksum/checksum.h"
#include "net/packet/packet.h"
#include "ratio_reporter.h"

namespace {

std::atomic<uint64_t> g_allocs{0};

}  // namespace

// GCC sees std::free paired with operator new once both are inlined here;
// they are this file's own matching pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using halvern::netip::MustParseAddr;
using halvern::packet::Parsed;
using Bytes = std::vector<uint8_t>;

Bytes Make(uint8_t proto, bool v6, size_t payload) {
  using namespace halvern::packet;
  const auto s4 = MustParseAddr("100.64.0.1"), d4 = MustParseAddr("100.64.0.2");
  const auto s6 = MustParseAddr("fd7a:115c:a1e0::1"), d6 = MustParseAddr("fd7a:115c:a1e0::2");
  Bytes body(payload, 0x61);
  if (proto == 1 || proto == 58) {
    body.resize(payload + 4, 0);  // identifier and sequence number
    return v6 ? *Generate(ICMP6Header(IP6Header(58, 0, s6, d6), kICMP6EchoRequest, 0), body)
              : *Generate(ICMP4Header(IP4Header(1, 0, s4, d4), kICMP4EchoRequest, 0), body);
  }
  Bytes t(proto == 6 ? 20 : 8, 0);
  t[0] = 0x9c;
  t[1] = 0x40;
  t[3] = 80;
  if (proto == 6) {
    t[12] = 0x50;
    t[13] = kTCPSyn;
  }
  t.insert(t.end(), body.begin(), body.end());
  return v6 ? *Generate(IP6Header(proto, 0, s6, d6), t) : *Generate(IP4Header(proto, 0, s4, d4), t);
}

std::vector<Bytes> Mix() {
  return {Make(6, false, 1200), Make(17, false, 1200), Make(1, false, 56),
          Make(6, true, 1200),  Make(17, true, 1200),  Make(58, true, 56)};
}

void Report(benchmark::State& state, uint64_t allocs_before, size_t per_iter) {
  const double packets = double(state.iterations()) * double(per_iter);
  state.counters["allocs/packet"] = double(g_allocs.load() - allocs_before) / packets;
  // Elapsed time over packets, printed with its unit (16.8ns).
  state.counters["time/packet"] =
      benchmark::Counter(packets, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(int64_t(packets));
}

void BM_Decode(benchmark::State& state, uint8_t proto, bool v6) {
  Bytes pkt = Make(proto, v6, proto == 1 || proto == 58 ? 56 : 1200);
  Parsed p;
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    p.Decode(pkt);
    benchmark::DoNotOptimize(p.IPProto);
    benchmark::DoNotOptimize(p.Src);
  }
  Report(state, before, 1);
}
BENCHMARK_CAPTURE(BM_Decode, TCP4, 6, false);
BENCHMARK_CAPTURE(BM_Decode, UDP4, 17, false);
BENCHMARK_CAPTURE(BM_Decode, ICMP4, 1, false);
BENCHMARK_CAPTURE(BM_Decode, TCP6, 6, true);
BENCHMARK_CAPTURE(BM_Decode, UDP6, 17, true);
BENCHMARK_CAPTURE(BM_Decode, ICMP6, 58, true);

// ours: decode each packet of the mix.
void BM_DecodeMix(benchmark::State& state) {
  std::vector<Bytes> mix = Mix();
  Parsed p;
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    for (Bytes& b : mix) {
      p.Decode(b);
      benchmark::DoNotOptimize(p.IPProto);
      benchmark::DoNotOptimize(p.Src);
    }
  }
  Report(state, before, mix.size());
}
BENCHMARK(BM_DecodeMix);

// reference: the bytes decoding reads (version, lengths, protocol, fragment
// field, addresses, ports, TCP flags and data offset), loaded into plain
// integers with only the bounds checks that keep the loads inside the packet.
struct Fields {
  uint8_t version = 0, proto = 0, flags = 0, dataofs = 0;
  uint16_t length = 0, frag = 0, sport = 0, dport = 0;
  std::array<uint8_t, 16> src{}, dst{};
};

uint16_t Load16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Out of line, as Decode is: both pay one call per packet.
[[gnu::noinline]] void ReadFields(const Bytes& b, Fields* f) {
  *f = {};
  if (b.empty()) return;
  f->version = b[0] >> 4;
  size_t hlen;
  if (f->version == 4 && b.size() >= 20) {
    hlen = 4 * (b[0] & 0x0F);
    f->proto = b[9];
    f->length = Load16(&b[2]);
    f->frag = Load16(&b[6]);
    std::memcpy(f->src.data(), &b[12], 4);
    std::memcpy(f->dst.data(), &b[16], 4);
  } else if (f->version == 6 && b.size() >= 40) {
    hlen = 40;
    f->proto = b[6];
    f->length = Load16(&b[4]);
    std::memcpy(f->src.data(), &b[8], 16);
    std::memcpy(f->dst.data(), &b[24], 16);
  } else {
    return;
  }
  if (hlen < 20) return;
  if (f->proto == 6 && b.size() >= hlen + 20) {
    const uint8_t* t = b.data() + hlen;
    f->sport = Load16(t);
    f->dport = Load16(t + 2);
    f->dataofs = t[12] >> 4;
    f->flags = t[13];
  } else if (f->proto == 17 && b.size() >= hlen + 8) {
    const uint8_t* t = b.data() + hlen;
    f->sport = Load16(t);
    f->dport = Load16(t + 2);
  }
}

void BM_ReadFieldsMix(benchmark::State& state) {
  std::vector<Bytes> mix = Mix();
  Fields f;
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    for (const Bytes& b : mix) {
      ReadFields(b, &f);
      benchmark::DoNotOptimize(f);
    }
  }
  Report(state, before, mix.size());
}
BENCHMARK(BM_ReadFieldsMix);

// The address rewrite with its incremental checksum patches.
void BM_RewriteTCP4(benchmark::State& state) {
  Bytes pkt = Make(6, false, 1200);
  Parsed p;
  p.Decode(pkt);
  const auto a = MustParseAddr("10.0.0.1"), b = MustParseAddr("100.64.0.1");
  const uint64_t before = g_allocs.load();
  bool flip = false;
  for (auto _ : state) {
    halvern::checksum::UpdateSrcAddr(&p, flip ? a : b);
    flip = !flip;
    benchmark::DoNotOptimize(pkt.data());
  }
  Report(state, before, 1);
}
BENCHMARK(BM_RewriteTCP4);

}  // namespace

int main(int argc, char** argv) {
  return halvern::bench::RunAndPrintRatio(argc, argv, "BM_DecodeMix", "BM_ReadFieldsMix");
}
