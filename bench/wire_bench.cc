// Decoding a 10,000-peer node list into wire records and encoding it again,
// beside a plain nlohmann-json parse and dump of the same bytes. Both sides
// read and write the whole text each iteration; the records side also checks
// keys, parses keys, addresses and times and builds the typed values. The
// ratio compares time per round trip (records / plain); lower is better.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvcfg/node.h"
#include "ratio_reporter.h"
#include "types/wire/codec.h"
#include "types/wire/record.h"

namespace halvern::corvcfg {

// The peer list of a full map response.
struct PeerList {
  wire::List<wire::Ref<Node>> Peers;
};
HV_WIRE_DECLARE(PeerList);
constexpr auto kPeerListFields = wire::Fields(HV_WIRE_FIELD(PeerList, Peers, wire::kOmitEmpty));
HV_WIRE_DEFINE(PeerList, kPeerListFields)

}  // namespace halvern::corvcfg

namespace {

using namespace halvern;
using corvcfg::Node;

// Must stay at or below 65535: MakePeer writes i + 1 as one hexadecimal group of an IPv6 address,
// and a group holds four digits at most. The last peer here gives 10000, which is 2710.
constexpr int kPeers = 10000;

// The converter is a template argument, so one byte pattern serves all three key types and `kind`
// sets them apart within a peer. Bytes wrap modulo 256: peer 1 with kind 1 starts 32, 39, 46, and
// peers 256 apart share their keys.
template <typename K, K (*FromRaw)(std::span<const uint8_t>)>
K KeyFor(int i, uint8_t kind) {
  std::array<uint8_t, 32> raw{};
  for (size_t b = 0; b < raw.size(); ++b) raw[b] = static_cast<uint8_t>(i * 31 + b * 7 + kind);
  return FromRaw(raw);
}

// Everything derives from `i` alone, with no clock or randomness, so each run works on the same
// peers.
Node MakePeer(int i) {
  Node n;
  n.ID = 1000 + i;
  n.StableID = Sprintf("nStable%dCNTRL", i);
  n.Name = Sprintf("host-%d.example-net.test.", i);
  n.User = 50 + i % 7;
  n.Key = KeyFor<key::NodePublic, key::NodePublicFromRaw32>(i, 1);
  n.KeyExpiry = Time::Unix(1800000000 + i, 0);
  n.Machine = KeyFor<key::MachinePublic, key::MachinePublicFromRaw32>(i, 2);
  n.DiscoKey = KeyFor<key::DiscoPublic, key::DiscoPublicFromRaw32>(i, 3);
  const std::string v4 = Sprintf("100.%d.%d.%d", 64 + i / 65536 % 64, i / 256 % 256, i % 256);
  const std::string v6 = Sprintf("fd7a:115c:a1e0::%x", i + 1);
  n.Addresses = std::vector<netip::Prefix>{netip::MustParsePrefix(v4 + "/32"), netip::MustParsePrefix(v6 + "/128")};
  n.AllowedIPs = n.Addresses;
  // AllowedIPs is a copy by now, so the extra route of every tenth peer leaves Addresses alone.
  if (i % 10 == 0) n.AllowedIPs->push_back(netip::MustParsePrefix(Sprintf("10.%d.0.0/16", i % 256)));
  n.Endpoints = std::vector<netip::AddrPort>{
      netip::MustParseAddrPort(Sprintf("198.51.%d.%d:41641", i / 256 % 256, i % 256)),
      netip::MustParseAddrPort(Sprintf("192.168.%d.%d:41641", i % 200, i % 250 + 1)),
      netip::MustParseAddrPort(Sprintf("[2001:db8::%x]:41641", i + 1)),
  };
  n.HomeZUZU = 1 + i % 20;
  corvcfg::Hostinfo hi;
  hi.OS = i % 3 == 0 ? "linux" : i % 3 == 1 ? "windows" : "macOS";
  hi.Hostname = Sprintf("host-%d", i);
  hi.Services = std::vector<corvcfg::Service>{{"peerapi4", static_cast<uint16_t>(40000 + i % 1000), ""},
                                              {"peerapi6", static_cast<uint16_t>(40000 + i % 1000), ""}};
  if (i % 5 == 0) hi.RoutableIPs = std::vector<netip::Prefix>{netip::MustParsePrefix("10.0.0.0/8")};
  n.Hostinfo = corvcfg::HostinfoView(std::move(hi));
  n.Created = Time::Unix(1600000000 + i * 60, 0);
  n.Cap = 148;
  if (i % 4 == 0) n.Tags = std::vector<std::string>{"tag:server", "tag:prod"};
  // The second argument is nanoseconds: 0.123 s, so this time has a fraction where the others are
  // whole seconds.
  n.LastSeen = Time::Unix(1700000000 + i, 123000000);
  n.Online = i % 2 == 0;
  n.MachineAuthorized = true;
  // The first capability has no value list and the second an empty one, two different states of
  // the optional.
  n.CapMap = corvcfg::NodeCapMap{{"https://example.test/cap/file-sharing", std::nullopt},
                                 {"https://example.test/cap/ssh", std::vector<corvcfg::RawMessage>{}}};
  if (i % 8 == 0) (*n.CapMap)["services/web"] = std::vector<corvcfg::RawMessage>{corvcfg::RawMessage(R"({"Name":"svc:web"})")};
  n.InitDisplayNames("example-net.test");
  return n;
}

// Built on the first call and kept for the process, so both benchmarks read the same bytes.
const std::string& Document() {
  static const std::string doc = [] {
    corvcfg::PeerList list;
    // Peers holds no list until emplace() makes one; push_back through it needs that first.
    list.Peers.emplace().reserve(kPeers);
    for (int i = 0; i < kPeers; ++i) list.Peers->push_back(MakePeer(i));
    return *wire::Marshal(list);
  }();
  return doc;
}

void BM_RecordsDecodeEncode(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    corvcfg::PeerList list;
    if (Error err = wire::Unmarshal(doc, &list)) state.SkipWithError(err.Message().c_str());
    Result<std::string> out = wire::Marshal(list);
    // The text came from Marshal too, so a decoder that loses or alters a field shows up as a byte
    // difference. The comparison runs inside the timed loop and counts towards the records side.
    if (!out.ok() || *out != doc) state.SkipWithError("re-encoding differs");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}

// nlohmann::json sorts object keys by default, so the dump may order members differently from the
// input; it is not compared.
void BM_PlainParseDump(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(doc);
    std::string out = j.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}

// MinTime(2) adds "/min_time:2.000" to the reported name. main looks both benchmarks up by that
// full name, so change them together.
BENCHMARK(BM_RecordsDecodeEncode)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_PlainParseDump)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  // This first call to Document() builds the text before any benchmark starts.
  std::printf("document: %zu bytes, %d peers\n", Document().size(), kPeers);
  return halvern::bench::RunAndPrintRatio(argc, argv, "BM_RecordsDecodeEncode/min_time:2.000",
                                          "BM_PlainParseDump/min_time:2.000");
}
