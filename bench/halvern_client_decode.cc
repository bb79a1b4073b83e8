// The GUI thread's cost of a 2,000-peer "peers" reply: the bridge client's
// list reply (decode, then every PeerInfo with its dates and lists) against
// nlohmann::json::parse of the same text alone. Prints
// ratio=<decode / parse>; the goal is at most 1.5.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "app/bridge/halvern/records.h"
#include "app/bridge/halvern/reply_kinds.h"
#include "peers_reply.h"
#include "ratio_reporter.h"

namespace {


const std::string& Reply() {
  static const std::string* text = new std::string(PeersReply(2000));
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
