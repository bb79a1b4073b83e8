// One peer going offline and online again on a 5,000-peer backend: applied
// as an incremental update (UpdateNetmapDelta, one online patch) against
// the same change installed as a full map (setNetMapLocked with the map in
// which that one peer's online flag differs). Both maps are built before
// anything is timed. The last line is ratio=<delta time / full-map time>;
// the goal is at most 0.05.
#include <memory>
#include <string>
#include <vector>

#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "ipn/ipnlocal/node_backend_test_util.h"
#include "ratio_reporter.h"

namespace {

using namespace halvern;
using ipnlocal::testing::BackendAccess;
using ipnlocal::testing::TestNode;

constexpr int kPeers = 5000;
constexpr corvcfg::NodeID kPatched(2 + kPeers / 2);

std::string PeerAddr(int i) { return "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

std::shared_ptr<netmap::NetworkMap> BigMap(bool patchedOnline) {
  corvcfg::Node self = TestNode(1, "self.corp.example.net.", {"100.100.0.1/32"});
  self.MachineAuthorized = true;
  std::vector<corvcfg::Node> peers;
  peers.reserve(kPeers);
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(TestNode(i + 2, "p" + std::to_string(i) + ".corp.example.net.", {PeerAddr(i) + "/32"}));
    if (peers.back().ID == kPatched) peers.back().Online = patchedOnline;
  }
  return ipnlocal::testing::TestNetMap(std::move(self), std::move(peers));
}

struct Backend {
  Backend() {
    auto r = ts.NewBackend();
    if (!r.ok()) std::abort();
    b = *r;
    BackendAccess::setNetMap(*b, BigMap(true));
  }
  ~Backend() { b->Shutdown(); }
  ipnlocal::testing::TestSystem ts;
  std::shared_ptr<ipnlocal::LocalBackend> b;
};

void BM_Delta(benchmark::State& state) {
  Backend be;
  bool online = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(be.b->UpdateNetmapDelta({netmap::NodeMutationOnline{kPatched, online}}));
    online = !online;
  }
}
BENCHMARK(BM_Delta)->Unit(benchmark::kMicrosecond);

void BM_FullMap(benchmark::State& state) {
  Backend be;
  const std::shared_ptr<const netmap::NetworkMap> maps[2] = {BigMap(false), BigMap(true)};
  int i = 0;
  for (auto _ : state) {
    BackendAccess::setNetMap(*be.b, maps[i]);
    i ^= 1;
  }
}
BENCHMARK(BM_FullMap)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return halvern::bench::RunAndPrintRatio(argc, argv, "BM_Delta", "BM_FullMap");
}
