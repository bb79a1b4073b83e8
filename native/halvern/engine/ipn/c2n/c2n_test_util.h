// File: ipn/c2n/c2n_test_util.h
//
// A control-to-node backend for tests: fixed answers, recorded calls.
#pragma once

#include <string>
#include <vector>

#include "base/mutex.h"
#include "ipn/c2n/c2n.h"
#include "qvtime/fake_clock.h"

namespace halvern::c2n {

class FakeC2NBackend : public Backend {
 public:
  logger::Logf Logf() override {
    return logger::FromLines([this](std::string_view line) {
      MutexLock l(mu);
      logs.emplace_back(line);
    });
  }
  std::shared_ptr<qvtime::Clock> Clock() override { return clock; }
  ipn::PrefsView Prefs() override { return prefs; }
  std::shared_ptr<const netmap::NetworkMap> NetMapWithPeers() override { return nm; }
  Result<std::shared_ptr<const netmap::NetworkMap>> NetmapFromMapResponseForDebug(
      const Context&, const corvcfg::MapResponse& resp) override {
    if (!resp.Node) return Error::New("MapResponse lacks Node");
    auto m = std::make_shared<netmap::NetworkMap>();
    m->SelfNode = corvcfg::NodeView(std::make_shared<const corvcfg::Node>(*resp.Node));
    if (resp.Peers) {
      m->Peers.emplace();
      for (const auto& p : *resp.Peers) {
        if (p) m->Peers->push_back(corvcfg::NodeView(std::make_shared<const corvcfg::Node>(*p)));
      }
    }
    return std::shared_ptr<const netmap::NetworkMap>(m);
  }
  bool HasLogFlusher() override { return false; }
  void TryFlushLogs() override {}
  Error SetComponentDebugLogging(const std::string& component, Time until) override {
    MutexLock l(mu);
    componentCalls.emplace_back(component, until);
    if (component != "magicsock") return Errorf("unknown component %q", component);
    return Error();
  }
  std::optional<health::State> HealthTrackerState() override { return std::nullopt; }
  std::shared_ptr<netmon::Monitor> NetMon() override { return nullptr; }

  std::vector<std::string> Logs() {
    MutexLock l(mu);
    return logs;
  }

  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  ipn::PrefsView prefs;
  std::shared_ptr<const netmap::NetworkMap> nm;
  Mutex mu;
  std::vector<std::string> logs HV_GUARDED_BY(mu);
  std::vector<std::pair<std::string, Time>> componentCalls HV_GUARDED_BY(mu);
};

}  // namespace halvern::c2n
