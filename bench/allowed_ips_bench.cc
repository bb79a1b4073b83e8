// Setting one peer's allowed IPs in a table that already holds many peers,
// as at start-up or on a network map change. Each iteration sets a peer's
// two prefixes (an IPv4 /32 and an IPv6 /128) and removes them again. The
// ratio is the cost at 65,536 peers over the cost at 1,024: near 1 when a
// change costs what its own prefixes cost, 64 when it rebuilds the table.
// BM_Lookup shows what the data path pays per packet at 4,096 peers.
#include <array>
#include <memory>
#include <vector>

#include "net/netip/netip.h"
#include "platform/wireguard/allowed_ips.h"
#include "ratio_reporter.h"

namespace {

using halvern::netip::Addr;
using halvern::netip::Prefix;
using halvern::wireguard::AllowedIPs;
using halvern::wireguard::Peer;

// The table compares peer identities only.
std::shared_ptr<Peer> FakePeer() {
  return std::shared_ptr<Peer>(reinterpret_cast<Peer*>(new char[1]),
                               [](Peer* p) { delete[] reinterpret_cast<char*>(p); });
}

std::vector<Prefix> PrefixesFor(uint32_t i) {
  const uint8_t b1 = uint8_t(i >> 16), b2 = uint8_t(i >> 8), b3 = uint8_t(i);
  return {Prefix(Addr::From4({100, uint8_t(64 | b1), b2, b3}), 32),
          Prefix(Addr::From16({0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, b1, b2, b3}), 128)};
}

void BM_SetPeer(benchmark::State& state) {
  const auto n = uint32_t(state.range(0));
  AllowedIPs table;
  std::vector<std::shared_ptr<Peer>> peers;
  for (uint32_t i = 0; i < n; i++) {
    peers.push_back(FakePeer());
    table.Set(peers.back(), PrefixesFor(i));
  }
  auto extra = FakePeer();
  const auto prefixes = PrefixesFor(n);
  for (auto _ : state) {
    table.Set(extra, prefixes);
    table.RemovePeer(extra.get());
  }
}
BENCHMARK(BM_SetPeer)->Arg(1024)->Arg(65536);

void BM_Lookup(benchmark::State& state) {
  const auto n = uint32_t(state.range(0));
  AllowedIPs table;
  std::vector<std::shared_ptr<Peer>> peers;
  std::vector<std::array<uint8_t, 4>> addrs;
  for (uint32_t i = 0; i < n; i++) {
    peers.push_back(FakePeer());
    auto prefixes = PrefixesFor(i);
    table.Set(peers.back(), prefixes);
    addrs.push_back(prefixes[0].addr().As4());
  }
  auto snap = table.Load();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(snap->Lookup4(addrs[i].data()));
    i = (i + 7919) % addrs.size();
  }
}
BENCHMARK(BM_Lookup)->Arg(4096);

}  // namespace

int main(int argc, char** argv) {
  return halvern::bench::RunAndPrintRatio(argc, argv, "BM_SetPeer/65536", "BM_SetPeer/1024");
}
