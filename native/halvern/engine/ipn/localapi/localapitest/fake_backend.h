// File: ipn/localapi/localapitest/fake_backend.h
//
// A scripted backend for local API tests: every call is recorded by name,
// failures are scripted per operation, and notifications are fed to the
// current watchers through Publish.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ipn/localapi/backend.h"

namespace halvern::localapitest {

class FakeBackend : public localapi::Backend {
 public:
  // ---- script
  // The error that the named operation returns from now on.
  void FailWith(const std::string& op, Error err);
  std::function<void(ipnstate::StatusBuilder&)> status_fn;
  ipn::Prefs prefs = ipn::NewPrefs();
  std::pair<bool, Error> reload_result;
  std::shared_ptr<const netmap::NetworkMap> netmap;
  std::function<Result<httpclient::Response>(httpclient::Request)> noise_fn;
  // Who-is answers by address ("100.64.0.1:0" for port 0) and by node key.
  std::map<netip::AddrPort, WhoIsResult> whois_by_addr;
  std::map<std::string, WhoIsResult> whois_by_key;
  bool netstack = true;
  usermetric::Registry user_metrics;
  std::vector<corvcfg::AttrUpdate> device_attrs;
  // Granted to every source.
  corvcfg::PeerCapMap caps;
  std::string health_error;
  bool state_store_unhealthy = false;
  // The options of each successful Start.
  std::vector<ipn::Options> starts;
  std::string operator_user_id;
  // Sent to each new watch whose mask asks for the initial state.
  ipn::Notify initial;
  // The serve configuration held; its tag is computed from its JSON.
  std::shared_ptr<ipn::ServeConfig> serve_config;

  // ---- observe
  std::vector<std::string> Calls() const;
  int InFlight() const { return in_flight_.load(); }
  int DeadlockChecks() const { return deadlock_checks_.load(); }
  std::vector<ipn::MaskedPrefs> Edits() const;
  // Waits until n watches are registered (10 s hang guard); false on
  // timeout.
  bool WaitWatchers(size_t n);
  size_t Watchers() const;
  // Hands n to every current watch and waits until each took it.
  void Publish(const ipn::Notify& n);
  // Ends every current watch once its queue is empty, as the backend does
  // when it drops a watcher.
  void EndWatches();
  std::map<std::string, Time> debug_logging;

  // ---- Backend
  std::function<void()> CheckDeadlocks() override;
  void UpdateStatus(ipnstate::StatusBuilder& sb) override;
  ipn::PrefsView Prefs() override;
  Error MaybeClearAppConnector(const ipn::MaskedPrefs& mp) override;
  Result<ipn::PrefsView> EditPrefsAs(const ipn::MaskedPrefs& mp, const ipnauth::Actor& actor) override;
  Error CheckPrefs(const ipn::Prefs& p) override;
  bool StateStoreUnhealthy() override { return state_store_unhealthy; }
  Error Start(const ipn::Options& opts) override;
  Error StartLoginInteractiveAs(const Context& ctx, std::shared_ptr<const ipnauth::Actor> actor) override;
  Error Logout(const Context& ctx, std::shared_ptr<const ipnauth::Actor> actor) override;
  Error ResetAuth() override;
  std::pair<bool, Error> ReloadConfig() override;
  void DisconnectControl() override;
  void WatchNotificationsAs(const Context& ctx, std::shared_ptr<const ipnauth::Actor> actor, ipn::NotifyWatchOpt mask,
                            const std::function<void()>& onWatchAdded, const NotifyReceiver& fn) override;
  Error ResumeWatchNotifications(const Context& ctx, const std::string& sessionID) override;
  Result<httpclient::Response> DoNoiseRequest(httpclient::Request req) override;
  std::shared_ptr<const netmap::NetworkMap> NetMapNoPeers() override;
  std::optional<WhoIsResult> WhoIs(const std::string& proto, const netip::AddrPort& ipp) override;
  std::optional<WhoIsResult> WhoIsNodeKey(const key::NodePublic& k) override;
  std::optional<corvcfg::PeerCapMap> PeerCaps(const netip::Addr& src) override;
  std::optional<corvcfg::PeerCapMap> PeerCapsForIP(const netip::Addr& src, const netip::Addr& dst) override;
  std::optional<corvcfg::PeerCapMap> PeerCapsForService(const netip::Addr& src,
                                                        const corvcfg::ServiceName& service) override;
  Error SetDeviceAttrs(const Context& ctx, const corvcfg::AttrUpdate& attrs) override;
  bool IsNetstack() override { return netstack; }
  usermetric::Registry* UserMetricsRegistry() override { return &user_metrics; }
  Error CheckIPForwarding() override;
  Error CheckUDPGROForwarding() override;
  Error SetUDPGROForwarding() override;
  void TryFlushLogs() override;
  Time GetComponentDebugLogging(const std::string& component) override;
  void SetComponentDebugLogging(const std::string& component, Time until) override;
  std::string HealthOverallError() override;
  Result<std::pair<ipn::ServeConfigView, std::string>> ServeConfigETag() override;
  Error SetServeConfig(const ipn::ServeConfig& config, const std::string& etag) override;
  std::string OperatorUserID() override;

  // The tag of a configuration: SHA-256 of its JSON, 64 hex digits.
  static std::string ETagOf(const ipn::ServeConfig* config);

 private:
  struct Watch {
    std::deque<std::shared_ptr<const ipn::Notify>> queue;
    // A notification taken and not yet handed back by the receiver.
    bool busy = false;
    bool ended = false;
  };
  Error Record(const std::string& op);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::map<std::string, Error> fail_;
  std::vector<ipn::MaskedPrefs> edits_;
  std::vector<std::shared_ptr<Watch>> watches_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> deadlock_checks_{0};
};

}  // namespace halvern::localapitest
