// Test support for the backend's debug actions, app-connector glue and
// route learning (tests only): access to the record, and a recording app
// connector.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "ipn/ipnlocal/appc_glue.h"
#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "ipn/ipnlocal/local_backend.h"

namespace halvern::ipnlocal {
namespace testing {

struct PeripheryAccess {
  static void setHostinfo(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.hostinfo_ = std::make_shared<corvcfg::Hostinfo>();
  }
  static opt::Bool hostinfoAppConnector(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    return b.hostinfo_ ? b.hostinfo_->AppConnector : opt::Bool();
  }
  static void setAppConnectorFactory(LocalBackend& b, appcConnectorFactory f) { b.appc_.SetFactory(std::move(f)); }
  static void reconfigAppConnector(LocalBackend& b, const corvcfg::NodeView& self) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    b.reconfigAppConnectorLocked(self, b.currentPrefsLocked());
  }
  static Error storeRouteInfo(LocalBackend& b, const appctype::RouteInfo& ri) { return b.storeRouteInfo(ri); }
  static void readvertise(LocalBackend& b) { b.readvertiseAppConnectorRoutes(); }
  static Error waitAppcTask(LocalBackend& b) {
    auto [ctx, cancel] = WithTimeout(Background(), 30 * kSecond);
    Error err = b.appc_.WaitQueue(ctx);
    cancel();
    return err;
  }
  static std::string profileKey(LocalBackend& b) HV_NO_THREAD_SAFETY_ANALYSIS {
    MutexLock l(b.mu_);
    return b.pm_->CurrentProfile()->Key;
  }
};

}  // namespace testing

namespace testing {

// An app connector that records what the backend asks of it.
class RecordingConnector final : public appcConnector {
 public:
  RecordingConnector(appcConnectorConfig cfg, std::shared_ptr<EventLog> log)
      : cfg_(std::move(cfg)), log_(std::move(log)) {}
  void Close() override { log_->Add("appc: Close"); }
  bool hasStoredRoutes() const override { return cfg_.hasStoredRoutes; }
  void UpdateDomainsAndRoutes(std::vector<std::string> domains, std::vector<netip::Prefix> routes) override
      HV_EXCLUDES(mu_) {
    log_->Add("appc: UpdateDomainsAndRoutes");
    MutexLock l(mu_);
    domains_ = std::move(domains);
    routes_ = std::move(routes);
  }
  std::optional<std::map<std::string, std::vector<netip::Addr>>> DomainRoutes() override HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return domainRoutes_;
  }
  Error ObserveDNSResponse(std::span<const uint8_t>) override {
    log_->Add("appc: ObserveDNSResponse");
    return Error();
  }
  Error ClearRoutes() override {
    log_->Add("appc: ClearRoutes");
    return Error();
  }

  const appcConnectorConfig& config() const { return cfg_; }
  std::vector<std::string> domains() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return domains_;
  }
  std::vector<netip::Prefix> routes() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return routes_;
  }
  void setDomainRoutes(std::map<std::string, std::vector<netip::Addr>> m) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    domainRoutes_ = std::move(m);
  }

 private:
  const appcConnectorConfig cfg_;
  const std::shared_ptr<EventLog> log_;
  Mutex mu_;
  std::vector<std::string> domains_ HV_GUARDED_BY(mu_);
  std::vector<netip::Prefix> routes_ HV_GUARDED_BY(mu_);
  std::optional<std::map<std::string, std::vector<netip::Addr>>> domainRoutes_ HV_GUARDED_BY(mu_);
};

// Installs a factory on b that makes RecordingConnectors and keeps them.
class ConnectorFactory {
 public:
  ConnectorFactory(LocalBackend& b, std::shared_ptr<EventLog> log) : log_(std::move(log)) {
    PeripheryAccess::setAppConnectorFactory(b, [this](appcConnectorConfig cfg) {
      auto c = std::make_shared<RecordingConnector>(std::move(cfg), log_);
      MutexLock l(mu_);
      made_.push_back(c);
      return c;
    });
  }
  std::vector<std::shared_ptr<RecordingConnector>> made() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return made_;
  }

 private:
  const std::shared_ptr<EventLog> log_;
  Mutex mu_;
  std::vector<std::shared_ptr<RecordingConnector>> made_ HV_GUARDED_BY(mu_);
};

}  // namespace testing
}  // namespace halvern::ipnlocal
