// Test support for preference edits, system policy and exit nodes: a backend
// over a map-backed policy client with a recording coordination client, a
// synchronous record of every notification, and access to the backend's
// record for the parts these tests drive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/check.h"
#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "ipn/ipnlocal/node_backend_test_util.h"
#include "util/syspolicy/policyclient/policyclient_test_util.h"

namespace halvern::ipnlocal::testing {

struct PrefsAccess {
  static ipn::PrefsView setPrefs(LocalBackend& b, ipn::Prefs p) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    return b.setPrefsLocked(std::move(p));
  }
  static bool reconcile(LocalBackend& b, ipn::Prefs& p) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    return b.reconcilePrefsLocked(p);
  }
  static bool overrideAlwaysOn(LocalBackend& b) { return b.policyOverrides_.AlwaysOnOverridden(); }
  static bool reconnectArmed(LocalBackend& b) { return b.policyOverrides_.ReconnectArmed(); }
  static corvcfg::StableNodeID lastSuggested(LocalBackend& b) { return b.exitSuggester_->Last(); }
  static void setLastSuggested(LocalBackend& b, corvcfg::StableNodeID id) { b.exitSuggester_->SetLast(std::move(id)); }
  static void setConf(LocalBackend& b, std::shared_ptr<const conffile::Config> c) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.conf_ = std::move(c);
  }
  static std::string sshWarning(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    return b.sshOnButUnusableHealthCheckMessageLocked();
  }
  static bool sshAtomic(LocalBackend& b) { return b.sshAtomicBool_.load(); }
  static bool viaContains(LocalBackend& b, const netip::Addr& a) {
    auto f = b.containsViaIPFuncAtomic_.Load();
    return f && (*f)(a);
  }
  // Switches the profile manager to a fresh profile (as a profile change
  // would, without the rest of it).
  static void switchToNewProfile(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    HV_CHECK(b.pm_->SwitchToProfile(ipn::LoginProfileView()).ok(), "switch profile");
  }
  static std::string profileID(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    return b.pm_->CurrentProfile()->ID;
  }
};

// A backend over a map-backed policy client, a FakeControlClient, and a
// record of every notification as sent (keys stripped).
class PrefsFixture {
 public:
  explicit PrefsFixture(const std::function<void(TestSystem&)>& setup = {}) {
    ts.sys->Set(polc);
    if (setup) setup(ts);
    auto r = ts.NewBackend();
    HV_CHECK(r.ok(), "PrefsFixture: backend");
    b = *r;
    BackendAccess::setControlClient(*b, cc);
    b->extHost()->Hooks().MutateNotifyLocked.Add([this](ipn::Notify& n) {
      MutexLock l(mu_);
      notes_.push_back(n);
    });
  }
  ~PrefsFixture() { b->Shutdown(); }
  PrefsFixture(const PrefsFixture&) = delete;
  PrefsFixture& operator=(const PrefsFixture&) = delete;

  // Health notifications are left out: they follow health changes (from
  // setting up a map, say) on the bus's schedule, not the call under test.
  std::vector<ipn::Notify> Notes() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    std::vector<ipn::Notify> out;
    for (const ipn::Notify& n : notes_) {
      if (!n.Health) out.push_back(n);
    }
    return out;
  }
  size_t PrefsNotes() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    size_t n = 0;
    for (const auto& x : notes_) n += x.Prefs.Valid();
    return n;
  }
  // Forgets the notifications so far, once the backend's side tasks that may
  // still send one (a new map's share list) have ended.
  void ClearNotes() HV_EXCLUDES(mu_) {
    for (int i = 0; i < 3000 && b->trackedTasksRunning() > 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    MutexLock l(mu_);
    notes_.clear();
  }
  ipn::PrefsView Prefs() { return BackendAccess::prefs(*b); }
  // Stores p as the profile's prefs without consequences.
  void Seed(ipn::Prefs p) { BackendAccess::setPrefsRecord(*b, std::move(p)); }
  std::string Log() {
    std::string all;
    for (const auto& l : ts.log->Events()) all += l + "\n";
    return all;
  }

  std::shared_ptr<policyclient::testing::MapClient> polc = std::make_shared<policyclient::testing::MapClient>();
  TestSystem ts;
  std::shared_ptr<FakeControlClient> cc = std::make_shared<FakeControlClient>(ts.log);
  std::shared_ptr<LocalBackend> b;

 private:
  Mutex mu_;
  std::vector<ipn::Notify> notes_ HV_GUARDED_BY(mu_);
};

// A peer offering itself as exit node: both default routes, the
// "suggest-exit-node" capability, optionally a location and home region.
inline corvcfg::Node ExitPeer(int64_t id, std::optional<int> priority = std::nullopt, int homeRegion = 0,
                              double lat = 0, double lon = 0) {
  corvcfg::Node n = TestNode(id, "exit" + std::to_string(id) + ".corvnet.test.",
                             {"100.64.0." + std::to_string(id) + "/32"}, {"0.0.0.0/0", "::/0"});
  n.CapMap = corvcfg::NodeCapMap{{corvcfg::nodecap::Cap("suggest-exit-node"), {}}};
  n.HomeZUZU = corvcfg::ZUZURegionID(homeRegion);
  if (priority) {
    corvcfg::Hostinfo hi;
    corvcfg::Location loc;
    loc.Priority = *priority;
    loc.Latitude = lat;
    loc.Longitude = lon;
    hi.Location = loc;
    n.Hostinfo = corvcfg::HostinfoView(std::move(hi));
  }
  return n;
}

// A self node, with the "traffic-steering" capability when asked.
inline corvcfg::Node ExitSelf(bool trafficSteering) {
  corvcfg::Node self = TestNode(1, "self.corvnet.test.", {"100.64.0.1/32"});
  self.MachineAuthorized = true;
  if (trafficSteering) self.CapMap = corvcfg::NodeCapMap{{corvcfg::nodecap::Cap("traffic-steering"), {}}};
  return self;
}

// A map of ExitSelf and peers, its capabilities gathered as the map
// session gathers them.
inline std::shared_ptr<netmap::NetworkMap> ExitNetMap(bool trafficSteering, std::vector<corvcfg::Node> peers) {
  auto nm = TestNetMap(ExitSelf(trafficSteering), std::move(peers));
  if (trafficSteering) nm->AllCaps.Add(corvcfg::nodecap::Cap("traffic-steering"));
  return nm;
}

}  // namespace halvern::ipnlocal::testing
