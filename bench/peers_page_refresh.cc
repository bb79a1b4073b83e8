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
#include "ratio_reporter.h"

namespace {

using velmora::bridge::Json;
using velmora::bridge::PeerInfo;
namespace devices = velmora::devices;

constexpr int kPeers = 2000;

std::string PeersReply() {
  Json peers = Json::array();
  for (int i = 0; i < kPeers; ++i) {
    const std::string n = std::to_string(i);
    peers.push_back({{"id", "node" + n},
                     {"hostname", "host-" + n},
                     {"os", i % 3 ? "linux" : "windows"},
                     {"online", i % 4 != 0},
                     {"ipv4", "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250)},
                     {"ipv6", "fd7a:115c:a1e0::" + n},
                     {"fqdn", "host-" + n + ".corv.example"},
                     {"relay", i % 5 ? "" : "fra"},
                     {"rxBytes", 1048576 + i},
                     {"txBytes", 524288 + i},
                     {"exitNodeOption", i % 7 == 0},
                     {"lastSeen", "2026-12-01T08:30:00." + std::to_string(100000 + i) + "Z"},
                     {"created", "2025-01-02T03:04:05Z"},
                     {"keyExpiry", "0001-01-01T00:00:00Z"},
                     {"forcedTags", {"tag:server", "tag:ci"}},
                     {"advertisedRoutes", {"10.0.0.0/24"}},
                     {"macs", {"aa:bb:cc:dd:ee:" + std::to_string(10 + i % 90)}}});
  }
  return peers.dump();
}

const velmora::channel::MethodResult& Reply() {
  static const auto* reply = new velmora::channel::MethodResult(velmora::channel::MethodResult::Success(PeersReply()));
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
