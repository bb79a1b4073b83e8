// The GUI thread's cost of an unchanged quiet poll of the devices page over
// 2,000 engine peers and 2,000 account devices (expiry, dedupe, merge, self
// removal, sort, identity reuse and rates) against the bridge client's
// decoding of the same "peers" reply, in the same run. Prints
// ratio=<refresh / decode>; the goal is at most 1.0.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/bridge/halvern/records.h"
#include "app/bridge/halvern/reply_kinds.h"
#include "app/ui/devices/peers_model.h"
#include "peers_reply.h"
#include "ratio_reporter.h"

namespace {

using velmora::bridge::PeerInfo;
namespace devices = velmora::devices;

constexpr int kPeers = 2000;

const velmora::channel::MethodResult& Reply() {
  static const auto* reply = new velmora::channel::MethodResult(velmora::channel::MethodResult::Success(PeersReply(kPeers)));
  return *reply;
}

std::vector<PeerInfo> Decode() {
  auto peers = velmora::bridge::ListReply<PeerInfo>(Reply(), "peers", &PeerInfo::fromMap);
  return peers.ok() ? *peers : std::vector<PeerInfo>();
}

// The account's side of the same devices: numeric ids, some shared.
std::vector<PeerInfo> Service(const std::vector<PeerInfo>& engine) {
  std::vector<PeerInfo> out;
  for (size_t i = 0; i < engine.size(); ++i) {
    PeerInfo s;
    s.id = std::to_string(1000 + i);
    s.corvheadNodeId = s.id;
    s.hostname = engine[i].hostname;
    s.isShared = i % 9 == 0;
    s.ownerDisplayName = "Ana";
    s.created = engine[i].created;
    out.push_back(s);
  }
  return out;
}

void BM_PeersReplyDecode(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<PeerInfo> peers = Decode();
    if (peers.size() != kPeers) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(peers);
  }
}
BENCHMARK(BM_PeersReplyDecode)->Unit(benchmark::kMillisecond);

void BM_QuietRefresh(benchmark::State& state) {
  const std::vector<PeerInfo> engine = Decode();
  const std::vector<PeerInfo> service = Service(engine);
  const velmora::bridge::SelfStatus self;
  const velmora::util::Timestamp now{1800000000LL * 1000000, true};
  devices::TrafficRates rates;
  devices::PeerList shown =
      devices::reuseIdentity(devices::buildPeerList({engine, service, self, {"me", "my-box"}, now}).peers, {});
  std::chrono::milliseconds at{0};
  for (auto _ : state) {
    at += std::chrono::milliseconds(3000);
    rates.Sample(shown, at);
    devices::MergedList merged = devices::buildPeerList({engine, service, self, {"me", "my-box"}, now});
    devices::PeerList next = devices::reuseIdentity(std::move(merged.peers), shown);
    if (!devices::peersEqual(shown, next)) state.SkipWithError("an unchanged poll changed the list");
    rates.Update(next, at);
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_QuietRefresh)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return halvern::bench::RunAndPrintRatio(argc, argv, "BM_QuietRefresh", "BM_PeersReplyDecode");
}
