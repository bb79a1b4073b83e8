// Peer lookups per second on the packet path: lookupPeerByIP and PeerForIP
// over a 5,000-peer map with 500 subnet routes, from four threads, while a
// writer patches one peer every millisecond. Half the addresses are peers'
// own, half fall into subnet routes. The reference answers the same questions
// from a std::unordered_map and a sorted prefix vector behind a
// std::shared_mutex, with a writer that replaces one peer every millisecond
// under the exclusive lock. Both must agree on every address before anything
// is timed. The last line is ratio=<our lookups/s / reference lookups/s>.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ipn/ipnlocal/node_backend_test_util.h"
#include "ipn/ipnlocal/peer_lookup.h"
#include "ratio_reporter.h"

namespace {

using namespace halvern;
using ipnlocal::testing::TestNode;

// Two lookup structures are built from the same generated peers, compared on a fixed list of probe
// addresses, then timed on that list. main owns both structures and the probes and publishes them
// through global pointers before the benchmarks start. In each benchmark four threads walk the
// probes while a Patcher owned by thread 0 keeps changing peers' online state, so the lookups are
// measured under concurrent writes.
constexpr int kPeers = 5000;
constexpr int kRoutes = 500;
constexpr auto kPatchInterval = std::chrono::milliseconds(1);

std::string PeerAddr(int i) { return "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }
std::string RouteOf(int i) { return "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24"; }

std::vector<corvcfg::Node> Peers() {
  std::vector<corvcfg::Node> peers;
  for (int i = 0; i < kPeers; ++i) {
    std::vector<std::string> routes;
    if (i % (kPeers / kRoutes) == 0) routes.push_back(RouteOf(i / (kPeers / kRoutes)));
    peers.push_back(TestNode(i + 2, "p" + std::to_string(i) + ".corp.example.net.", {PeerAddr(i) + "/32"}, routes));
  }
  return peers;
}

// Half peer addresses, half addresses inside subnet routes.
std::vector<netip::Addr> Probes() {
  std::vector<netip::Addr> out;
  for (int i = 0; i < 4096; ++i) {
    // 7919 shares no factor with 5000, so the peers come in scattered order without repeats. For i
    // = 1, n is 2919 and the route index 419, which gives 10.1.169.2.
    const int n = (i * 7919) % kPeers;
    if (i % 2 == 0) {
      out.push_back(netip::MustParseAddr(PeerAddr(n)));
    } else {
      const netip::Prefix r = netip::MustParsePrefix(RouteOf(n % kRoutes));
      auto b = r.addr().As4();
      b[3] = uint8_t(1 + i % 200);
      out.push_back(netip::Addr::From4(b));
    }
  }
  return out;
}

// Runs patch() every millisecond on its own thread until stopped.
class Patcher {
 public:
  // The sleep follows the patch, so the real period is the interval plus the time patch takes.
  explicit Patcher(std::function<void(int)> patch)
      : thread_([this, patch = std::move(patch)] {
          for (int i = 0; !stop_.load(); ++i) {
            patch(i);
            std::this_thread::sleep_for(kPatchInterval);
          }
        }) {}
  ~Patcher() {
    // The flag must be set before the join, or the loop would never end. Destruction can wait for
    // a running patch and sleep.
    stop_.store(true);
    thread_.join();
  }

 private:
  // Declared before thread_ so that it is initialized before the new thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Ours {
  std::shared_ptr<eventbus::Bus> bus = eventbus::Bus::New();
  std::shared_ptr<ipnlocal::nodeBackend> nb =
      std::make_shared<ipnlocal::nodeBackend>(Background(), logger::Discard, bus);
  // Each call returns a copy of the shared_ptr, so that reference counting is part of the measured
  // lookup.
  ipnlocal::currentNodeFunc current = [nb = nb] { return nb; };

  Ours() {
    nb->updateRouteManagerPrefs(corvcfg::StableNodeID(), false, true, false);
    nb->SetNetMap(ipnlocal::testing::TestNetMap(TestNode(1, "self.corp.example.net.", {"100.64.255.1/32"}), Peers()));
  }
  ~Ours() {
    nb.reset();
    bus->Close();
  }
  void Patch(int i) { nb->UpdateNetmapDelta({netmap::NodeMutationOnline{2 + i % kPeers, i % 2 == 0}}); }
};

// The straightforward design: one reader-writer lock over plain maps.
struct Reference {
  struct Route {
    netip::Prefix prefix;
    key::NodePublic key;
  };
  mutable std::shared_mutex mu;
  std::unordered_map<netip::Addr, corvcfg::NodeID> by_addr;
  std::unordered_map<key::NodePublic, corvcfg::NodeID> by_key;
  std::unordered_map<corvcfg::NodeID, corvcfg::NodeView> nodes;
  std::vector<Route> routes;  // sorted by address, not overlapping

  Reference() {
    for (const corvcfg::Node& n : Peers()) {
      for (const auto& p : *n.Addresses) by_addr[p.addr()] = n.ID;
      by_key[n.Key] = n.ID;
      for (const auto& p : *n.AllowedIPs) {
        // Single addresses are left out because by_addr already answers them.
        if (!p.IsSingleIP()) routes.push_back({p, n.Key});
      }
      nodes[n.ID] = corvcfg::NodeView(n);
    }
    std::sort(routes.begin(), routes.end(), [](const Route& a, const Route& b) { return a.prefix.addr() < b.prefix.addr(); });
  }

  const Route* RouteFor(const netip::Addr& ip) const {
    auto it = std::upper_bound(routes.begin(), routes.end(), ip,
                               [](const netip::Addr& a, const Route& r) { return a < r.prefix.addr(); });
    if (it == routes.begin()) return nullptr;
    --it;
    return it->prefix.Contains(ip) ? &*it : nullptr;
  }

  std::optional<key::NodePublic> LookupPeerByIP(const netip::Addr& ip) const {
    std::shared_lock lock(mu);
    if (auto it = by_addr.find(ip); it != by_addr.end()) return nodes.at(it->second)->Key;
    const Route* r = RouteFor(ip);
    if (r == nullptr) return std::nullopt;
    return r->key;
  }

  std::optional<wgengine::PeerForIP> PeerForIP(const netip::Addr& ip) const {
    std::shared_lock lock(mu);
    if (auto it = by_addr.find(ip); it != by_addr.end()) {
      return wgengine::PeerForIP{nodes.at(it->second), false, netip::Prefix(ip, ip.BitLen())};
    }
    const Route* r = RouteFor(ip);
    if (r == nullptr) return std::nullopt;
    // A route stores only the key, so reaching the node takes two more map lookups, key to ID and
    // ID to node.
    return wgengine::PeerForIP{nodes.at(by_key.at(r->key)), false, r->prefix};
  }

  void Patch(int i) {
    const corvcfg::NodeID id(2 + i % kPeers);
    std::unique_lock lock(mu);
    // The node is copied, changed and stored as a new view, all under the exclusive lock. The
    // other maps stay valid because only Online changes.
    corvcfg::Node n = *nodes.at(id).AsStruct();
    n.Online = i % 2 == 0;
    nodes[id] = corvcfg::NodeView(std::move(n));
  }
};

// Not owned: these point at locals of main, which outlive the benchmark run.
Ours* g_ours;
Reference* g_reference;
const std::vector<netip::Addr>* g_probes;

template <typename Lookup>
void RunLookups(benchmark::State& state, Lookup&& lookup) {
  // Staggers the threads about a quarter of the 4096 probes apart, so they do not walk the same
  // addresses in step.
  size_t i = size_t(state.thread_index()) * 1021;
  int64_t found = 0;
  for (auto _ : state) {
    const netip::Addr& ip = (*g_probes)[i++ % g_probes->size()];
    found += lookup(ip);
  }
  benchmark::DoNotOptimize(found);
  // Each lookup callback performs two lookups, one by each function.
  state.SetItemsProcessed(state.iterations() * 2);
}

void BM_Ours(benchmark::State& state) {
  std::unique_ptr<Patcher> writer;
  // Only thread 0 starts a writer. The library holds all threads at the loop's start and end, so
  // the writer runs throughout the timed part.
  if (state.thread_index() == 0) writer = std::make_unique<Patcher>([](int i) { g_ours->Patch(i); });
  RunLookups(state, [](const netip::Addr& ip) {
    return int(ipnlocal::lookupPeerByIP(g_ours->current, ip).has_value()) +
           int(ipnlocal::PeerForIP(g_ours->current, ip, logger::Discard).has_value());
  });
}
BENCHMARK(BM_Ours)->Threads(4)->UseRealTime();

void BM_Reference(benchmark::State& state) {
  std::unique_ptr<Patcher> writer;
  if (state.thread_index() == 0) writer = std::make_unique<Patcher>([](int i) { g_reference->Patch(i); });
  RunLookups(state, [](const netip::Addr& ip) {
    return int(g_reference->LookupPeerByIP(ip).has_value()) + int(g_reference->PeerForIP(ip).has_value());
  });
}
BENCHMARK(BM_Reference)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Ours ours;
  Reference reference;
  const std::vector<netip::Addr> probes = Probes();
  for (const netip::Addr& ip : probes) {
    const auto a = ipnlocal::PeerForIP(ours.current, ip, logger::Discard);
    const auto b = reference.PeerForIP(ip);
    // A probe that both sides miss also counts as disagreement, so the timed lookups start from
    // addresses known to resolve.
    const bool agree = a.has_value() && b.has_value() && a->Node->ID == b->Node->ID && a->Route == b->Route &&
                       ipnlocal::lookupPeerByIP(ours.current, ip) == reference.LookupPeerByIP(ip);
    if (!agree) {
      std::fprintf(stderr, "lookups disagree on %s\n", ip.String().c_str());
      return 1;
    }
  }
  g_ours = &ours;
  g_reference = &reference;
  g_probes = &probes;
  // Reference time comes first, so time per iteration divides into our throughput over the
  // reference's.
  return halvern::bench::RunAndPrintRatio(argc, argv, "BM_Reference/real_time/threads:4", "BM_Ours/real_time/threads:4");
}
