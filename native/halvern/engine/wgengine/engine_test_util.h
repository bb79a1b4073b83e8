// File: wgengine/engine_test_util.h
//
// Test support (tests and benchmarks only): mesh nodes built only through
// the engine's own interface (Reconfig and the peer hooks) from keys and
// addresses the test picks, and a log that tests can wait on.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/mutex.h"
#include "base/sprintf.h"
#include "platform/prefixtable/ip_set.h"
#include "types/wire/codec.h"
#include "wgengine/filter/match.h"
#include "wgengine/userspace.h"

namespace halvern::wgengine {

// Every line logged, for waiting on and counting.
class LogRecorder {
 public:
  logger::Logf Logf() {
    return logger::FromLines([this](std::string_view line) {
      MutexLock l(mu_);
      lines_.emplace_back(line);
      cv_.SignalAll();
    });
  }
  // Lines containing `part`.
  int Count(std::string_view part) const HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return CountLocked(part);
  }
  // Waits (bounded, for a stuck engine) until `n` lines contain `part`.
  bool WaitFor(std::string_view part, int n = 1) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (CountLocked(part) < n) {
      if (!cv_.WaitUntil(mu_, deadline)) return CountLocked(part) >= n;
    }
    return true;
  }
  std::vector<std::string> Lines() const HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return lines_;
  }

 private:
  int CountLocked(std::string_view part) const HV_REQUIRES(mu_) {
    int n = 0;
    for (const auto& s : lines_) n += s.find(part) != std::string::npos;
    return n;
  }
  mutable Mutex mu_;
  CondVar cv_;
  std::vector<std::string> lines_ HV_GUARDED_BY(mu_);
};

inline filter::AddrSet MeshNets() {
  prefixtable::IPSet::Builder b;
  b.AddPrefix(netip::MustParsePrefix("100.64.0.0/10"));
  b.AddPrefix(netip::MustParsePrefix("fd7a::/16"));
  return std::move(b).Build();
}

// Admits everything from the mesh range to every port.
inline std::shared_ptr<filter::Filter> AdmitMesh() {
  std::vector<corvcfg::FilterRule> rules;
  HV_CHECK(!wire::Unmarshal(
               R"([{"SrcIPs":["100.64.0.0/10","fd7a::/16"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}])",
               &rules),
           "AdmitMesh: bad rules");
  auto [matches, err] = filter::MatchesFromFilterRules(rules);
  HV_CHECK(!err, "AdmitMesh: bad matches");
  return filter::Filter::New(matches, nullptr, MeshNets(), std::nullopt, nullptr, logger::Discard);
}

// One node of a test mesh: its identity and the engine.
struct MeshNode {
  int64_t id = 0;
  key::NodePrivate priv = key::NewNode();
  std::vector<netip::Prefix> addrs;  // single addresses
  std::shared_ptr<UserspaceEngine> engine;

  corvcfg::NodeView View(const key::DiscoPublic& disco = {}, std::vector<netip::AddrPort> endpoints = {}) const {
    corvcfg::Node n;
    n.ID = id;
    n.Key = priv.Public();
    n.DiscoKey = disco;
    n.Endpoints = wire::List<netip::AddrPort>{std::move(endpoints)};
    n.Addresses = wire::List<netip::Prefix>{addrs};
    n.AllowedIPs = n.Addresses;
    n.Name = Sprintf("node%d.mesh.test.", id);
    n.ComputedName = Sprintf("node%d", id);
    return corvcfg::NodeView(std::move(n));
  }

  router::Config RouterConfig() const {
    router::Config rc;
    rc.LocalAddrs = addrs;
    rc.Routes = std::vector<netip::Prefix>{netip::MustParsePrefix("100.64.0.0/10")};
    return rc;
  }

  // Applies this node's key and addresses.
  Error Reconfig() {
    wgcfg::Config cfg;
    cfg.PrivateKey = priv;
    cfg.Addresses = addrs;
    const router::Config rc = RouterConfig();
    const dns::Config dc;
    return engine->Reconfig(cfg, &rc, &dc);
  }

  // Installs the peer hooks over `peers`, as the backend would.
  void InstallHooks(const std::vector<const MeshNode*>& peers) {
    auto self = View();
    std::vector<corvcfg::NodeView> views;
    for (const MeshNode* p : peers) views.push_back(p->View());
    engine->SetSelfNode(self);
    engine->SetFilter(AdmitMesh());
    auto owner = [self, views](const netip::Addr& ip) -> std::optional<PeerForIP> {
      for (const auto& p : *self->Addresses) {
        if (p.Contains(ip)) return PeerForIP{self, true, p};
      }
      for (const auto& v : views) {
        for (const auto& p : *v->AllowedIPs) {
          if (p.Contains(ip)) return PeerForIP{v, false, p};
        }
      }
      return std::nullopt;
    };
    engine->SetPeerForIPFunc(owner);
    engine->SetPeerByIPPacketFunc([owner](const netip::Addr& dst) -> std::optional<key::NodePublic> {
      auto o = owner(dst);
      if (!o || o->IsSelf) return std::nullopt;
      return o->Node->Key;
    });
    engine->SetPeerConfigFunc([views](const key::NodePublic& k) -> std::optional<wgcfg::PeerConfig> {
      for (const auto& v : views) {
        if (v->Key == k) return wgcfg::PeerConfig{.AllowedIPs = *v->AllowedIPs};
      }
      return std::nullopt;
    });
  }

  // The disco key of its engine, or, when that runs in another process, one
  // that answers no disco message.
  key::DiscoPublic DiscoKey() const { return engine ? engine->magicConn()->DiscoPublicKey() : key::NewDisco().Public(); }

  // Installs the hooks over `peer`, applies the configuration and gives
  // the magic socket the peer, with `endpoint` as its direct path.
  Error LinkDirect(const MeshNode& peer, const netip::AddrPort& endpoint) {
    InstallHooks({&peer});
    if (Error err = Reconfig()) return err;
    auto conn = engine->magicConn();
    std::vector<corvcfg::NodeView> peers = {peer.View(peer.DiscoKey(), {endpoint})};
    conn->SetNetworkMap(View(conn->DiscoPublicKey()), peers);
    conn->SetBestAddrForTesting(peer.priv.Public(), magicsock::EpAddr{endpoint, {}});
    return Error();
  }

  // Installs the hooks over `peer`, applies the configuration and gives
  // the magic socket the relay map and the peer, without endpoints:
  // reachable through its home region `home` alone.
  Error LinkRelayed(const MeshNode& peer, std::shared_ptr<const corvcfg::ZUZUMap> relays, int home) {
    InstallHooks({&peer});
    if (Error err = Reconfig()) return err;
    auto conn = engine->magicConn();
    conn->SetZUZUMap(std::move(relays));
    corvcfg::Node n = *peer.View(peer.DiscoKey()).AsStruct();
    n.HomeZUZU = corvcfg::ZUZURegionID(home);
    std::vector<corvcfg::NodeView> peers = {corvcfg::NodeView(std::move(n))};
    conn->SetNetworkMap(View(conn->DiscoPublicKey()), peers);
    return Error();
  }
};

}  // namespace halvern::wgengine
