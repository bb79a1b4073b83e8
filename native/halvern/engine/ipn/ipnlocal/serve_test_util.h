// Test support for the serve configuration in the backend (tests only): a
// logged-in backend with a network map, a watch session that reports its ID,
// and access to the serve fields.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "runtime/task.h"
#include "wgengine/filter/match.h"

namespace halvern::ipnlocal::testing {

struct ServeAccess {
  static std::string profileID(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    return b.pm_->CurrentProfile().Valid() ? b.pm_->CurrentProfile()->ID : "";
  }
  // What the backend does on a new map or preferences: the serve ports,
  // listeners, predicate and host information.
  static void recompute(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.setTCPPortsInterceptedFromNetmapAndPrefsLocked(b.currentPrefsLocked());
  }
  // The serve ports the hook returns.
  static std::vector<uint16_t> ports(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    return hookServeSetTCPPortsInterceptedFromNetmapAndPrefsLocked.GetOrNil()(b, b.currentPrefsLocked());
  }
  static void clearVIP(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    hookServeClearVIPServicesTCPPortsInterceptedLocked.GetOrNil()(b);
  }
  static std::vector<std::string> listeners(LocalBackend& b) {
    std::vector<std::string> out;
    for (const auto& ap : b.serve_->Listeners()) out.push_back(ap.String());
    return out;
  }
  // The current profile's network name (its DNS suffix).
  static void setNetworkSuffix(LocalBackend& b, const std::string& suffix) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    ipn::NetworkProfile np;
    np.ZividEZUName = suffix;
    HV_CHECK(!b.pm_->SetPrefs(b.pm_->CurrentPrefs(), np), "setNetworkSuffix");
  }
  static void setHostinfo(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.hostinfo_ = std::make_shared<corvcfg::Hostinfo>();
  }
  static corvcfg::Hostinfo hostinfo(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    return b.hostinfo_ ? *b.hostinfo_ : corvcfg::Hostinfo();
  }
};

// A backend logged in to one profile, with host information and (unless
// told otherwise) a network map whose self node has an address.
class ServeNode {
 public:
  enum class Map { kSelf, kLoopback, kNoSelf, kNone };

  explicit ServeNode(std::function<void(ipn::Prefs&)> edit = nullptr, Map map = Map::kSelf,
                     std::string serviceHosts = "") {
    auto r = ts.NewBackend();
    HV_CHECK(r.ok(), "ServeNode: backend");
    b = *r;
    ipn::Prefs p = ipn::NewPrefs();
    p.Persist.emplace();
    p.Persist->PrivateNodeKey = key::NewNode();
    p.Persist->NodeID = corvcfg::StableNodeID("nserve");
    p.Persist->UserProfile.LoginName = "serve@example.com";
    if (edit) edit(p);
    BackendAccess::setPrefsRecord(*b, std::move(p));
    HV_CHECK(!ServeAccess::profileID(*b).empty(), "ServeNode: profile");
    ServeAccess::setHostinfo(*b);
    if (map == Map::kNone) return;
    auto nm = std::make_shared<netmap::NetworkMap>();
    if (map != Map::kNoSelf) {
      corvcfg::Node self;
      self.ID = 1;
      self.StableID = corvcfg::StableNodeID("self");
      self.Key = key::NewNode().Public();
      self.Addresses = std::vector<netip::Prefix>{
          netip::MustParsePrefix(map == Map::kLoopback ? "127.0.0.1/32" : "100.64.0.1/32")};
      if (!serviceHosts.empty()) {
        self.CapMap.emplace()[corvcfg::nodecap::Cap("service-host")] =
            std::vector<corvcfg::RawMessage>{corvcfg::RawMessage(serviceHosts)};
      }
      nm->SelfNode = corvcfg::NodeView(std::move(self));
    }
    BackendAccess::setNetMap(*b, nm);
  }
  ~ServeNode() { b->Shutdown(); }

  std::string Key() { return "_serve/" + ServeAccess::profileID(*b); }
  // The stored text, "<absent>" when there is none.
  std::string Stored() {
    auto r = ts.store->ReadState(Key());
    return r.ok() ? *r : "<absent>";
  }

  TestSystem ts;
  std::shared_ptr<LocalBackend> b;
};

// A peer for SetServePeers: its address, and its user's login and display
// name; a tagged peer carries "tag:server".
struct ServePeer {
  int id;
  std::string ip;
  int user;
  std::string login, name;
  bool tagged = false;
};

// Gives b a map whose self node is "node.devnet.corvnet.invalid." at 100.64.0.1 and
// whose peers are `peers`, with their users' profiles.
inline void SetServePeers(LocalBackend& b, const std::vector<ServePeer>& peers) {
  auto nm = std::make_shared<netmap::NetworkMap>();
  corvcfg::Node self;
  self.ID = 1;
  self.StableID = corvcfg::StableNodeID("self");
  self.Name = "node.devnet.corvnet.invalid.";
  self.Key = key::NewNode().Public();
  self.Addresses = std::vector<netip::Prefix>{netip::MustParsePrefix("100.64.0.1/32")};
  nm->SelfNode = corvcfg::NodeView(std::move(self));
  std::vector<corvcfg::NodeView> nodes;
  nm->UserProfiles.emplace();
  for (const ServePeer& sp : peers) {
    corvcfg::Node n;
    n.ID = sp.id;
    n.StableID = corvcfg::StableNodeID("p" + std::to_string(sp.id));
    n.Key = key::NewNode().Public();
    n.User = corvcfg::UserID(sp.user);
    n.Addresses = std::vector<netip::Prefix>{netip::MustParsePrefix(sp.ip + "/32")};
    if (sp.tagged) n.Tags = std::vector<std::string>{"tag:server"};
    nodes.push_back(corvcfg::NodeView(std::move(n)));
    corvcfg::UserProfile p;
    p.ID = corvcfg::UserID(sp.user);
    p.LoginName = sp.login;
    p.DisplayName = sp.name;
    p.ProfilePicURL = "https://pics.example/" + std::to_string(sp.user);
    (*nm->UserProfiles)[p.ID] = corvcfg::UserProfileView(std::move(p));
  }
  nm->Peers = std::move(nodes);
  BackendAccess::setNetMap(b, nm);
}

// One watch session on its own task; ends when cancelled or when the
// backend ends it.
class ServeWatch {
 public:
  explicit ServeWatch(LocalBackend& b) {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    DoneChan added(0);
    task_ = Go("servewatch", [&b, ctx = ctx, added, this] {
      b.WatchNotifications(ctx, ipn::NotifyInitialState, [added] { added.Close(); },
                           [this](const std::shared_ptr<const ipn::Notify>& n) {
                             if (n->SessionID.empty()) return true;
                             MutexLock l(mu_);
                             id_ = n->SessionID;
                             return true;
                           });
      ended_.Close();
    });
    added.Recv();
    // The initial notification carries the ID; bounded against a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (SessionID().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~ServeWatch() {
    cancel_();
    task_.Join();
  }
  std::string SessionID() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return id_;
  }
  void Cancel() { cancel_(); }
  bool Ended() { return ended_.TryRecv(nullptr); }
  // Bounded against a hang.
  bool WaitEnded() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Ended()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  Mutex mu_;
  std::string id_ HV_GUARDED_BY(mu_);
  CancelFunc cancel_;
  DoneChan ended_{0};
  Task task_;
};

// Installs a packet filter that grants each source IP its capabilities
// (name to raw JSON value) on destination dst.
inline void GrantServeCaps(LocalBackend& b, const std::string& dst,
                           const std::map<std::string, std::map<std::string, std::string>>& bySrc) {
  std::vector<corvcfg::FilterRule> rules;
  for (const auto& [src, caps] : bySrc) {
    corvcfg::CapGrant grant;
    grant.Dsts = std::vector<netip::Prefix>{netip::MustParsePrefix(dst)};
    corvcfg::PeerCapMap m;
    for (const auto& [name, value] : caps) {
      m[corvcfg::peercap::Cap(name)] = std::vector<corvcfg::RawMessage>{corvcfg::RawMessage(value)};
    }
    grant.CapMap = m;
    corvcfg::FilterRule rule;
    rule.SrcIPs = std::vector<std::string>{src};
    rule.CapGrant = std::vector<corvcfg::CapGrant>{grant};
    rules.push_back(rule);
  }
  auto [matches, err] = filter::MatchesFromFilterRules(rules);
  HV_CHECK(!err, "GrantServeCaps: rules");
  HV_CHECK(b.UpdatePacketFilter(views::Slice<corvcfg::FilterRule>(
                                       std::make_shared<const std::vector<corvcfg::FilterRule>>(rules)),
                                   matches),
           "GrantServeCaps: no map");
}

}  // namespace halvern::ipnlocal::testing
