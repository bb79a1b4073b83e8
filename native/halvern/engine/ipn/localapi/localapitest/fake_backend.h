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

#include "base/sprintf.h"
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
  localapi::DeadlockCheckDone CheckDeadlocks() override;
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
  Error SetComponentDebugLogging(const std::string& component, Time until) override;
  std::string HealthOverallError() override;
  Result<std::pair<ipn::ServeConfigView, std::string>> ServeConfigETag() override;
  Error SetServeConfig(const ipn::ServeConfig& config, const std::string& etag) override;
  std::string OperatorUserID() override;

  // ---- network, peers, profiles and features
  std::shared_ptr<const corvcfg::ZUZUMap> zuzu_map;
  std::map<int64_t, corvcfg::Node> peers;
  std::map<int64_t, corvcfg::UserProfile> users;
  // (name, value) of each SetDNS; the expiry of each SetExpirySooner.
  std::vector<std::pair<std::string, std::string>> set_dns;
  std::vector<Time> expiries;
  // Answers Ping; none answers an empty result.
  std::function<Result<ipnstate::PingResult>(const Context&, const netip::Addr&, const corvcfg::PingType&, int)>
      ping_fn;
  // Answer UserDialPlan and UserDial; none fails with "no dialer".
  std::function<Result<DialPlan>(const Context&, const std::string&, const std::string&)> dial_plan_fn;
  std::function<Result<std::shared_ptr<netio::Conn>>(const Context&, const std::string&, const std::string&)>
      user_dial_fn;
  std::string push_device_token;
  std::vector<ipn::LoginProfile> profiles;
  ipn::LoginProfile current_profile;
  Result<OSDNSConfig> os_dns_config = Errorf("getting OS base config is not supported");
  // (name, type) of each QueryDNS, and its answer.
  std::vector<std::pair<std::string, uint16_t>> dns_queries;
  DNSQueryResult dns_answer;
  apitype::ExitNodeSuggestionResponse suggestion;
  // None: nothing stored.
  std::optional<appctype::RouteInfo> route_info;

  Error SetDNS(const Context& ctx, const std::string& name, const std::string& value) override;
  std::shared_ptr<const corvcfg::ZUZUMap> ZUZUMap() override;
  std::optional<corvcfg::Node> PeerByID(corvcfg::NodeID id) override;
  std::optional<corvcfg::UserProfile> UserProfile(corvcfg::UserID id) override;
  Error SetExpirySooner(const Context& ctx, Time expiry) override;
  Result<ipnstate::PingResult> Ping(const Context& ctx, const netip::Addr& ip, const corvcfg::PingType& type,
                                    int size) override;
  Result<DialPlan> UserDialPlan(const Context& ctx, const std::string& network, const std::string& address) override;
  Result<std::shared_ptr<netio::Conn>> UserDial(const Context& ctx, const std::string& network,
                                                const std::string& address) override;
  void SetPushDeviceToken(const std::string& token) override;
  Result<ipn::PrefsView> SetUseExitNodeEnabled(const ipnauth::Actor& actor, bool enable) override;
  std::vector<ipn::LoginProfile> ListProfiles() override;
  Error NewProfile() override;
  ipn::LoginProfile CurrentProfile() override;
  Error SwitchProfile(const ipn::ProfileID& id) override;
  Error DeleteProfile(const ipn::ProfileID& id) override;
  Result<OSDNSConfig> GetDNSOSConfig() override;
  Result<DNSQueryResult> QueryDNS(const Context& ctx, const std::string& name, uint16_t type) override;
  Result<apitype::ExitNodeSuggestionResponse> SuggestExitNodeResponse() override;
  Result<appctype::RouteInfo> ReadRouteInfo() override;

  // ---- debugging
  std::vector<ipn::Notify> notifies;
  int failover_region = 0;
  std::shared_ptr<const netmap::NetworkMap> netmap_with_peers;
  std::map<std::string, std::string> disco_keys;
  std::vector<netip::Addr> relay_servers;
  std::vector<int> forced_regions;
  std::string state_dir;
  std::string knobs_json = "{}";
  std::map<std::string, std::string> state_store;
  Result<std::string> endpoint_changes = std::string("[]");
  // Answer SystemDial; none fails with "no dialer".
  std::function<Result<std::shared_ptr<netio::Conn>>(const Context&, const std::string&, const std::string&)>
      system_dial_fn;
  netio::Control peer_dial_control;

  void SendNotify(const ipn::Notify& n) override;
  Error DebugRebind() override { return Record("DebugRebind"); }
  Error DebugReSTUN() override { return Record("DebugReSTUN"); }
  Result<int> DebugFailoverZUZU() override;
  Error DebugPickNewZUZU() override { return Record("DebugPickNewZUZU"); }
  std::shared_ptr<const netmap::NetworkMap> NetMapWithPeers() override;
  Result<std::map<std::string, std::string>> DebugPeerDiscoKeys() override;
  Error DebugBreakZUZUConns() override { return Record("DebugBreakZUZUConns"); }
  Error DebugRotateDiscoKey() override { return Record("DebugRotateDiscoKey"); }
  Error DebugSetHomeless(bool homeless) override { return Record(Sprintf("DebugSetHomeless(%v)", homeless)); }
  Error DebugForcePreferZUZU(int region) override;
  void ClearNetmapCache(const Context&) override { (void)Record("ClearNetmapCache"); }
  Result<std::vector<netip::Addr>> DebugPeerRelayServers() override;
  Error DebugForceNetmapUpdate() override { return Record("DebugForceNetmapUpdate"); }
  Error DebugBreakTCPConns() override;
  std::string StateDir() override;
  std::string ControlKnobsJSON() override;
  Error SetDevStateStore(const std::string& key, const std::string& value) override;
  Result<std::string> PeerEndpointChangesJSON(const Context& ctx, const netip::Addr& ip) override;
  Result<std::shared_ptr<netio::Conn>> SystemDial(const Context& ctx, const std::string& network,
                                                  const std::string& address) override;
  netio::Control PeerDialControlFunc() override { return peer_dial_control; }
  std::shared_ptr<netmon::Monitor> net_mon;
  std::shared_ptr<netmon::Monitor> NetMon() override { return net_mon; }

  // ---- network lock (fake_backend_lock.cc)
  // What the lock operations were last called with.
  struct LockCalls {
    std::vector<qka::Key> init_keys;
    std::vector<std::vector<uint8_t>> init_disablement;
    std::vector<uint8_t> init_support;
    key::NodePublic sign_key;
    std::vector<uint8_t> sign_rotation;
    std::vector<qka::Key> modify_add;
    std::vector<qka::Key> modify_remove;
    std::vector<uint8_t> disable_secret;
    int log_limit = 0;
    std::vector<uint8_t> affected_key_id;
    std::vector<qkatype::KeyID> recovery_keys;
    qka::AUMHash recovery_fork;
    std::optional<qka::AUM> cosigned;
    std::optional<qka::AUM> submitted;
    std::string wrap_preauth;
    key::NLPublic wrap_key;
    std::string deeplink_url;
  };
  LockCalls Lock() const;
  // Replaces the status, as a synchronisation does; safe while requests run.
  void SetLockStatus(ipnstate::CorvnetLockStatus st);
  // Answers, scripted before requests run. The log answers its first limit
  // entries; co-signing appends lock_cosign_sig; wrapping answers
  // "<key>--QLfake-<lock public key>".
  std::vector<ipnstate::CorvnetLockUpdate> lock_log;
  std::vector<std::vector<uint8_t>> lock_affected_sigs;
  qka::AUM lock_recovery_aum;
  qkatype::Signature lock_cosign_sig{.KeyID = {7, 7}, .Signature = {9}};
  qka::DeeplinkValidationResult lock_deeplink;

  ipnstate::CorvnetLockStatus CorvnetLockStatus() override;
  Error CorvnetLockInit(const std::vector<qka::Key>& keys, const std::vector<std::vector<uint8_t>>& disablement_values,
                        std::span<const uint8_t> support_disablement) override;
  Error CorvnetLockSign(const key::NodePublic& node_key, std::span<const uint8_t> rotation_public) override;
  Error CorvnetLockModify(const std::vector<qka::Key>& add, const std::vector<qka::Key>& remove) override;
  Error CorvnetLockDisable(std::span<const uint8_t> secret) override;
  Error CorvnetLockForceLocalDisable() override;
  LockLog CorvnetLockLog(int max_entries) override;
  Result<std::vector<std::vector<uint8_t>>> CorvnetLockAffectedSigs(std::span<const uint8_t> key_id) override;
  Result<qka::AUM> CorvnetLockGenerateRecoveryAUM(const std::vector<qkatype::KeyID>& remove_keys,
                                                  const qka::AUMHash& fork_from) override;
  Result<qka::AUM> CorvnetLockCosignRecoveryAUM(const qka::AUM& aum) override;
  Error CorvnetLockSubmitRecoveryAUM(const qka::AUM& aum) override;
  Result<std::string> CorvnetLockWrapPreauthKey(const std::string& preauth_key, const key::NLPrivate& qka_key) override;
  qka::DeeplinkValidationResult CorvnetLockVerifySigningDeeplink(const std::string& url) override;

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
  LockCalls lock_calls_;
  ipnstate::CorvnetLockStatus lock_status_;
};

}  // namespace halvern::localapitest
