// The GUI thread's cost of a 2,000-peer "peers" reply: the bridge client's
// list reply (decode, then every PeerInfo with its dates and lists) against
// nlohmann::json::parse of the same text alone. Prints
// ratio=<decode / parse>; the goal is at most 1.5.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/bridge/halvern/records.h"
#include "app/bridge/halvern/reply_kinds.h"
#include "ratio_reporter.h"

namespace {

using velmora::bridge::Json;

std::string PeersReply() {
  Json peers = Json::array();
  for (int i = 0; i < 2000; ++i) {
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
                     {"txBytes", 524288.0 + i},
                     {"exitNode", false},
                     {"exitNodeOption", i % 7 == 0},
                     {"lastSeen", "2026-12-01T08:30:00." + std::to_string(100000 + i) + "Z"},
                     {"isShared", i % 9 == 0},
                     {"shareId", i},
                     {"created", "2025-01-02T03:04:05Z"},
                     {"keyExpiry", "0001-01-01T00:00:00Z"},
                     {"forcedTags", {"tag:server", "tag:ci"}},
                     {"primaryRoutes", Json::array()},
                     {"advertisedRoutes", {"10.0.0.0/24"}},
                     {"macs", {"aa:bb:cc:dd:ee:" + std::to_string(10 + i % 90)}}});
  }
  return peers.dump();
}

const std::string& Reply() {
  static const std::string* text = new std::string(PeersReply());
  return *text;
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = Reply();
  for (auto _ : state) {
    nlohmann::json doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_PeersReplyDecode(benchmark::State& state) {
  const velmora::channel::MethodResult reply = velmora::channel::MethodResult::Success(Reply());
  for (auto _ : state) {
    auto peers =
        velmora::bridge::ListReply<velmora::bridge::PeerInfo>(reply, "peers", &velmora::bridge::PeerInfo::fromMap);
    if (!peers.ok() || peers->size() != 2000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(peers);
  }
}
BENCHMARK(BM_PeersReplyDecode)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return halvern::bench::RunAndPrintRatio(argc, argv, "BM_PeersReplyDecode", "BM_NlohmannParse");
}
