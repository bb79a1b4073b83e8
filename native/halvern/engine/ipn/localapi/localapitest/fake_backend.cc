/*
 * Plays the backend for a Handler under test, answering from public fields and callbacks that the
 * test fills in. An operation typically passes its name to Record, which logs it and returns any
 * error scripted through FailWith, and then takes mu_ again to read or change the fake's state.
 * Since mu_ is not recursive, Record must be called without it. Watches run on their callers'
 * threads: Publish puts notifications in their queues, and cv_ signals arrivals, deliveries and
 * endings in both directions.
 */
#include "ipn/localapi/localapitest/fake_backend.h"

#include <openssl/sha.h>

#include <chrono>

#include "base/sprintf.h"
#include "types/wire/codec.h"

namespace halvern::localapitest {

// The key must equal the text the operation gives to Record, arguments included: "Start" for
// Start, but "SwitchProfile(p1)" for that one profile. A second call for the same op replaces the
// error, and an empty Error lets the operation succeed again.
void FakeBackend::FailWith(const std::string& op, Error err) {
  std::lock_guard lk(mu_);
  fail_[op] = std::move(err);
}

std::vector<std::string> FakeBackend::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<ipn::MaskedPrefs> FakeBackend::Edits() const {
  std::lock_guard lk(mu_);
  return edits_;
}

// Logs before looking up the failure, so Calls also shows operations that were made to fail.
// Callers that cast the result to void are recorded but ignore a scripted error.
Error FakeBackend::Record(const std::string& op) {
  std::lock_guard lk(mu_);
  calls_.push_back(op);
  auto it = fail_.find(op);
  return it == fail_.end() ? Error() : it->second;
}

size_t FakeBackend::Watchers() const {
  std::lock_guard lk(mu_);
  return watches_.size();
}

bool FakeBackend::WaitWatchers(size_t n) {
  std::unique_lock lk(mu_);
  // True as soon as at least n watches exist, at once for n = 0. The wait releases mu_, which a
  // new watch needs in order to register.
  return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return watches_.size() >= n; });
}

void FakeBackend::Publish(const ipn::Notify& n) {
  // All queues share this one copy, so the caller's n need not outlive the call.
  auto shared = std::make_shared<const ipn::Notify>(n);
  std::unique_lock lk(mu_);
  for (const auto& w : watches_) w->queue.push_back(shared);
  cv_.notify_all();
  // Each watch has written and flushed it (or ended) before this returns.
  cv_.wait_for(lk, std::chrono::seconds(10), [&] {
    for (const auto& w : watches_) {
      // An empty queue is not enough: a notification already taken may still be in its receiver,
      // which busy shows. For the same reason a Publish made from inside a receiver would wait on
      // itself until the timeout.
      if (!w->queue.empty() || w->busy) return false;
    }
    return true;
  });
}

void FakeBackend::EndWatches() {
  std::lock_guard lk(mu_);
  // Marks only the watches present now; their loops still deliver what is queued before they stop.
  for (const auto& w : watches_) w->ended = true;
  cv_.notify_all();
}

localapi::DeadlockCheckDone FakeBackend::CheckDeadlocks() {
  deadlock_checks_.fetch_add(1);
  in_flight_.fetch_add(1);
  // The callback holds this, so the fake must outlive the returned object. InFlight counts the
  // checks still open, while DeadlockChecks keeps the total.
  return localapi::DeadlockCheckDone([this] { in_flight_.fetch_sub(1); });
}

void FakeBackend::UpdateStatus(ipnstate::StatusBuilder& sb) {
  (void)Record("UpdateStatus");
  // Runs without mu_, so the callback may itself call methods of this fake.
  if (status_fn) status_fn(sb);
}

ipn::PrefsView FakeBackend::Prefs() {
  std::lock_guard lk(mu_);
  // Appended directly because mu_ is already held and Record would lock it again. FailWith
  // therefore has no effect here.
  calls_.push_back("Prefs");
  return ipn::PrefsView(std::make_shared<const ipn::Prefs>(prefs));
}

Error FakeBackend::MaybeClearAppConnector(const ipn::MaskedPrefs&) { return Record("MaybeClearAppConnector"); }

Result<ipn::PrefsView> FakeBackend::EditPrefsAs(const ipn::MaskedPrefs& mp, const ipnauth::Actor&) {
  // A scripted failure returns before the edit is logged or applied, so Edits and prefs show
  // successful edits only.
  if (Error err = Record("EditPrefsAs")) return err;
  std::lock_guard lk(mu_);
  edits_.push_back(mp);
  ipn::ApplyEdits(&prefs, mp);
  return ipn::PrefsView(std::make_shared<const ipn::Prefs>(prefs));
}

Error FakeBackend::CheckPrefs(const ipn::Prefs&) { return Record("CheckPrefs"); }
Error FakeBackend::Start(const ipn::Options& opts) {
  if (Error err = Record("Start")) return err;
  std::lock_guard lk(mu_);
  starts.push_back(opts);
  return Error();
}
Error FakeBackend::StartLoginInteractiveAs(const Context&, std::shared_ptr<const ipnauth::Actor>) {
  return Record("StartLoginInteractiveAs");
}
Error FakeBackend::Logout(const Context&, std::shared_ptr<const ipnauth::Actor>) { return Record("Logout"); }
Error FakeBackend::ResetAuth() { return Record("ResetAuth"); }

std::pair<bool, Error> FakeBackend::ReloadConfig() {
  (void)Record("ReloadConfig");
  // The outcome comes from this field alone; an error scripted through FailWith is dropped.
  return reload_result;
}

void FakeBackend::DisconnectControl() { (void)Record("DisconnectControl"); }

void FakeBackend::WatchNotificationsAs(const Context& ctx, std::shared_ptr<const ipnauth::Actor>,
                                       ipn::NotifyWatchOpt mask, const std::function<void()>& onWatchAdded,
                                       const NotifyReceiver& fn) {
  (void)Record("WatchNotificationsAs");
  auto w = std::make_shared<Watch>();
  {
    std::lock_guard lk(mu_);
    // Queued under the same lock that makes the watch visible, so the initial state comes before
    // anything from Publish.
    if (mask.Has(ipn::NotifyInitialState)) w->queue.push_back(std::make_shared<const ipn::Notify>(initial));
    watches_.push_back(w);
  }
  cv_.notify_all();
  // The watch is already registered here, so a Publish from another thread after this callback
  // reaches it. mu_ is free, so the callback may query the fake.
  onWatchAdded();
  for (;;) {
    std::shared_ptr<const ipn::Notify> n;
    {
      std::unique_lock lk(mu_);
      // Polls the context: a callback on its end could outlive this fake.
      while (!ctx.IsDone() && w->queue.empty() && !w->ended) cv_.wait_for(lk, std::chrono::milliseconds(5));
      // A finished context stops the watch even with notifications queued. An ended watch stops
      // only once its queue is empty: with two left, it delivers both and then breaks.
      if (ctx.IsDone() || w->queue.empty()) break;
      n = w->queue.front();
      w->queue.pop_front();
      // Set under the same lock as the pop, so Publish cannot see an empty queue and an idle watch
      // while the notification is still undelivered.
      w->busy = true;
    }
    // Called without mu_, so a slow receiver does not block other users of the fake.
    const bool more = fn(n);
    std::lock_guard lk(mu_);
    w->busy = false;
    cv_.notify_all();
    // Leaving the loop body releases its lock, which lets the cleanup below lock mu_ again.
    if (!more) break;
  }
  std::lock_guard lk(mu_);
  // Removal and the "WatchEnded" entry share one lock, so a test that sees the watch gone also
  // finds the entry. The notify lets a waiting Publish stop counting this watch.
  std::erase(watches_, w);
  calls_.push_back("WatchEnded");
  cv_.notify_all();
}

Error FakeBackend::ResumeWatchNotifications(const Context&, const std::string& sessionID) {
  (void)Record("ResumeWatchNotifications");
  // Fails for every session, whatever FailWith holds.
  return Errorf("no IPN bus watch session %q", sessionID);
}

Result<httpclient::Response> FakeBackend::DoNoiseRequest(httpclient::Request req) {
  if (Error err = Record("DoNoiseRequest")) return err;
  if (noise_fn) return noise_fn(std::move(req));
  return Errorf("no client");
}

std::shared_ptr<const netmap::NetworkMap> FakeBackend::NetMapNoPeers() {
  std::lock_guard lk(mu_);
  return netmap;
}

std::optional<FakeBackend::WhoIsResult> FakeBackend::WhoIs(const std::string& proto, const netip::AddrPort& ipp) {
  (void)Record(Sprintf("WhoIs(%q, %v)", proto, ipp));
  auto it = whois_by_addr.find(ipp);
  if (it == whois_by_addr.end()) return std::nullopt;
  return it->second;
}

std::optional<FakeBackend::WhoIsResult> FakeBackend::WhoIsNodeKey(const key::NodePublic& k) {
  (void)Record("WhoIsNodeKey");
  auto it = whois_by_key.find(k.String());
  if (it == whois_by_key.end()) return std::nullopt;
  return it->second;
}

std::optional<corvcfg::PeerCapMap> FakeBackend::PeerCaps(const netip::Addr& src) {
  (void)Record(Sprintf("PeerCaps(%v)", src));
  // The source affects the log entry only. The result always holds a map, perhaps an empty one,
  // and is never nullopt.
  return caps;
}
std::optional<corvcfg::PeerCapMap> FakeBackend::PeerCapsForIP(const netip::Addr& src, const netip::Addr& dst) {
  (void)Record(Sprintf("PeerCapsForIP(%v, %v)", src, dst));
  return caps;
}
std::optional<corvcfg::PeerCapMap> FakeBackend::PeerCapsForService(const netip::Addr& src,
                                                                   const corvcfg::ServiceName& service) {
  (void)Record(Sprintf("PeerCapsForService(%v, %v)", src, service));
  return caps;
}

Error FakeBackend::SetDeviceAttrs(const Context&, const corvcfg::AttrUpdate& attrs) {
  if (Error err = Record("SetDeviceAttrs")) return err;
  std::lock_guard lk(mu_);
  device_attrs.push_back(attrs);
  return Error();
}

Error FakeBackend::CheckIPForwarding() { return Record("CheckIPForwarding"); }
Error FakeBackend::CheckUDPGROForwarding() { return Record("CheckUDPGROForwarding"); }
Error FakeBackend::SetUDPGROForwarding() { return Record("SetUDPGROForwarding"); }
void FakeBackend::TryFlushLogs() { (void)Record("TryFlushLogs"); }

Time FakeBackend::GetComponentDebugLogging(const std::string& component) {
  std::lock_guard lk(mu_);
  auto it = debug_logging.find(component);
  // A component that was never set, or was switched off, gives the zero Time.
  return it == debug_logging.end() ? Time() : it->second;
}

Error FakeBackend::SetComponentDebugLogging(const std::string& component, Time until) {
  std::lock_guard lk(mu_);
  // The log tells on from off, as in "DebugLoggingOn:dns", while a failure is scripted under the
  // plain method name. The entry is written even when the call then fails.
  calls_.push_back(until.IsZero() ? "DebugLoggingOff:" + component : "DebugLoggingOn:" + component);
  if (auto it = fail_.find("SetComponentDebugLogging"); it != fail_.end()) return it->second;
  if (until.IsZero()) {
    debug_logging.erase(component);
  } else {
    debug_logging[component] = until;
  }
  return Error();
}

std::string FakeBackend::HealthOverallError() { return health_error; }
std::string FakeBackend::OperatorUserID() { return operator_user_id; }

std::string FakeBackend::ETagOf(const ipn::ServeConfig* config) {
  std::string js = "null";
  // Without a configuration the text "null" is hashed, so that state has a tag of its own for
  // SetServeConfig to compare.
  if (config != nullptr) js = *wire::Marshal(*config);
  uint8_t sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(js.data()), js.size(), sum);
  std::string hex;
  // Two digits for each of the 32 bytes, keeping leading zeros: 10 becomes "0a".
  for (uint8_t b : sum) hex += Sprintf("%02x", b);
  return hex;
}

Result<std::pair<ipn::ServeConfigView, std::string>> FakeBackend::ServeConfigETag() {
  if (Error err = Record("ServeConfigETag")) return err;
  std::lock_guard lk(mu_);
  // Configuration and tag are read under one lock, so the tag belongs to the configuration
  // returned with it.
  return std::pair{ipn::ServeConfigView(serve_config), ETagOf(serve_config.get())};
}

Error FakeBackend::SetServeConfig(const ipn::ServeConfig& config, const std::string& etag) {
  if (Error err = Record("SetServeConfig")) return err;
  std::lock_guard lk(mu_);
  // An empty etag skips the comparison and overwrites unconditionally. The check and the store
  // share one lock, so when two writers hold the same tag and the first changes the content, the
  // second gets the mismatch error.
  if (!etag.empty() && etag != ETagOf(serve_config.get())) return localapi::ErrETagMismatch();
  // Installs a new object instead of changing the old one, which earlier readers may still share.
  serve_config = std::make_shared<ipn::ServeConfig>(config);
  return Error();
}

Error FakeBackend::SetDNS(const Context&, const std::string& name, const std::string& value) {
  if (Error err = Record("SetDNS")) return err;
  std::lock_guard lk(mu_);
  set_dns.emplace_back(name, value);
  return Error();
}

std::shared_ptr<const corvcfg::ZUZUMap> FakeBackend::ZUZUMap() {
  std::lock_guard lk(mu_);
  return zuzu_map;
}

std::optional<corvcfg::Node> FakeBackend::PeerByID(corvcfg::NodeID id) {
  std::lock_guard lk(mu_);
  auto it = peers.find(id.value());
  if (it == peers.end()) return std::nullopt;
  return it->second;
}

std::optional<corvcfg::UserProfile> FakeBackend::UserProfile(corvcfg::UserID id) {
  std::lock_guard lk(mu_);
  auto it = users.find(id.value());
  if (it == users.end()) return std::nullopt;
  return it->second;
}

Error FakeBackend::SetExpirySooner(const Context&, Time expiry) {
  if (Error err = Record("SetExpirySooner")) return err;
  std::lock_guard lk(mu_);
  expiries.push_back(expiry);
  return Error();
}

Result<ipnstate::PingResult> FakeBackend::Ping(const Context& ctx, const netip::Addr& ip,
                                               const corvcfg::PingType& type, int size) {
  // The arguments are part of the recorded text, so scripting a failure needs the address, type
  // and size formatted the same way.
  if (Error err = Record(Sprintf("Ping(%v, %v, %v)", ip, type, size))) return err;
  if (ping_fn) return ping_fn(ctx, ip, type, size);
  return ipnstate::PingResult();
}

Result<FakeBackend::DialPlan> FakeBackend::UserDialPlan(const Context& ctx, const std::string& network,
                                                        const std::string& address) {
  if (Error err = Record(Sprintf("UserDialPlan(%v, %v)", network, address))) return err;
  if (dial_plan_fn) return dial_plan_fn(ctx, network, address);
  return Errorf("no dialer");
}

Result<std::shared_ptr<netio::Conn>> FakeBackend::UserDial(const Context& ctx, const std::string& network,
                                                           const std::string& address) {
  if (Error err = Record(Sprintf("UserDial(%v, %v)", network, address))) return err;
  if (user_dial_fn) return user_dial_fn(ctx, network, address);
  return Errorf("no dialer");
}

void FakeBackend::SetPushDeviceToken(const std::string& token) {
  std::lock_guard lk(mu_);
  calls_.push_back("SetPushDeviceToken");
  push_device_token = token;
}

Result<ipn::PrefsView> FakeBackend::SetUseExitNodeEnabled(const ipnauth::Actor&, bool enable) {
  if (Error err = Record(Sprintf("SetUseExitNodeEnabled(%v)", enable))) return err;
  std::lock_guard lk(mu_);
  // Returns prefs unchanged; the enable value shows only in the call log.
  return ipn::PrefsView(std::make_shared<const ipn::Prefs>(prefs));
}

std::vector<ipn::LoginProfile> FakeBackend::ListProfiles() {
  std::lock_guard lk(mu_);
  return profiles;
}

Error FakeBackend::NewProfile() { return Record("NewProfile"); }

ipn::LoginProfile FakeBackend::CurrentProfile() {
  std::lock_guard lk(mu_);
  return current_profile;
}

Error FakeBackend::SwitchProfile(const ipn::ProfileID& id) { return Record("SwitchProfile(" + id + ")"); }

Error FakeBackend::DeleteProfile(const ipn::ProfileID& id) {
  if (Error err = Record("DeleteProfile(" + id + ")")) return err;
  std::lock_guard lk(mu_);
  // Deleting an unknown ID succeeds and removes nothing. current_profile stays as it was, even if
  // it has this ID.
  std::erase_if(profiles, [&](const ipn::LoginProfile& p) { return p.ID == id; });
  return Error();
}

Result<FakeBackend::OSDNSConfig> FakeBackend::GetDNSOSConfig() {
  std::lock_guard lk(mu_);
  return os_dns_config;
}

Result<FakeBackend::DNSQueryResult> FakeBackend::QueryDNS(const Context&, const std::string& name, uint16_t type) {
  if (Error err = Record("QueryDNS")) return err;
  std::lock_guard lk(mu_);
  dns_queries.emplace_back(name, type);
  // The same scripted answer serves every name and type; dns_queries keeps what was asked.
  return dns_answer;
}

Result<apitype::ExitNodeSuggestionResponse> FakeBackend::SuggestExitNodeResponse() {
  if (Error err = Record("SuggestExitNode")) return err;
  std::lock_guard lk(mu_);
  return suggestion;
}

Result<appctype::RouteInfo> FakeBackend::ReadRouteInfo() {
  if (Error err = Record("ReadRouteInfo")) return err;
  std::lock_guard lk(mu_);
  // A scripted failure takes precedence over this "nothing stored" error.
  if (!route_info) return ipn::ErrStateNotExist();
  return *route_info;
}

void FakeBackend::SendNotify(const ipn::Notify& n) {
  std::lock_guard lk(mu_);
  calls_.push_back("SendNotify");
  notifies.push_back(n);
}

Result<int> FakeBackend::DebugFailoverZUZU() {
  if (Error err = Record("DebugFailoverZUZU")) return err;
  std::lock_guard lk(mu_);
  return failover_region;
}

std::shared_ptr<const netmap::NetworkMap> FakeBackend::NetMapWithPeers() {
  std::lock_guard lk(mu_);
  return netmap_with_peers;
}

Result<std::map<std::string, std::string>> FakeBackend::DebugPeerDiscoKeys() {
  if (Error err = Record("DebugPeerDiscoKeys")) return err;
  std::lock_guard lk(mu_);
  return disco_keys;
}

Error FakeBackend::DebugForcePreferZUZU(int region) {
  if (Error err = Record("DebugForcePreferZUZU")) return err;
  std::lock_guard lk(mu_);
  forced_regions.push_back(region);
  return Error();
}

Result<std::vector<netip::Addr>> FakeBackend::DebugPeerRelayServers() {
  if (Error err = Record("DebugPeerRelayServers")) return err;
  std::lock_guard lk(mu_);
  return relay_servers;
}

Error FakeBackend::DebugBreakTCPConns() {
  if (Error err = Record("DebugBreakTCPConns")) return err;
  // Fails even with nothing scripted; FailWith can only substitute another error.
  return Errorf("TCP connection breaking not available on this platform");
}

std::string FakeBackend::StateDir() {
  std::lock_guard lk(mu_);
  return state_dir;
}

std::string FakeBackend::ControlKnobsJSON() {
  std::lock_guard lk(mu_);
  return knobs_json;
}

Error FakeBackend::SetDevStateStore(const std::string& key, const std::string& value) {
  if (Error err = Record("SetDevStateStore")) return err;
  std::lock_guard lk(mu_);
  state_store[key] = value;
  return Error();
}

Result<std::string> FakeBackend::PeerEndpointChangesJSON(const Context&, const netip::Addr& ip) {
  (void)Record(Sprintf("PeerEndpointChangesJSON(%v)", ip));
  std::lock_guard lk(mu_);
  // Errors are scripted through endpoint_changes, which can hold one, because the result of Record
  // is dropped here.
  return endpoint_changes;
}

Result<std::shared_ptr<netio::Conn>> FakeBackend::SystemDial(const Context& ctx, const std::string& network,
                                                             const std::string& address) {
  if (Error err = Record(Sprintf("SystemDial(%v, %v)", network, address))) return err;
  // The dial callback runs without mu_, so it may block or call back into the fake.
  if (system_dial_fn) return system_dial_fn(ctx, network, address);
  return Errorf("no dialer");
}

}  // namespace halvern::localapitest
