// File: ipn/ipnlocal/local_backend.h
//
// LocalBackend: the engine's central object. One per running engine; the
// embeddable server creates it with NewLocalBackend from the system
// container, starts it and shuts it down. It owns the profile manager, the
// coordination client, the state machine, the current node backend, the
// extension host and the notification bus, and wires the engine, the magic
// socket and the dialer to itself.
//
// Sources, by concern: local_backend.cc (record and construction),
// state_machine.cc, watchers.cc (the notification bus's backend side),
// shutdown.cc, backend_package.cc (process-wide registrations), start.cc
// (start, the control client's wiring, machine key, configuration file),
// control_status.cc, netmap.cc, login.cc, hostinfo.cc, backend_later.cc
// (neutral stand-ins for behaviour added later), localapi_backend.cc (the
// local API's operations, neutral until each one's behaviour lands),
// debug_ops.cc and dns_query.cc (debug actions), appc_backend.cc and
// route_learning.cc (the app connector), serve_backend.cc (serve),
// peerapi_listener_backend.cc (the peer API listeners), operator_user.cc.
// The concerns that own their state are components the backend holds:
// serveManager, webClient, exitNodeSuggester, appcHolder, peerAPIListeners,
// deadlockWatchdog, componentDebugLogging, peerWireGuardStates,
// policyOverrides, notificationBus, sshServerHolder and filterInputsRecord,
// each with a Host or inputs of what it needs.
//
// Locking. mu_ guards the record; methods named ...Locked run with it held.
// Lock order: mu_, then the node backend's lock, then the extension host's.
// Each component's lock is below mu_ or independent of it, except the
// deadlock watchdog's and the SSH server's making lock, which are above it
// and never taken with it held (each header says how).
// Extension hooks, the health tracker, the engine's setters and the
// notification path run with mu_ held and must not call back into the
// backend's locking methods: those check for it and abort with a message
// naming the method instead of deadlocking.
//
// Lifetime. The backend is held by std::shared_ptr. Every callback it hands
// out (engine hooks, bus subscriptions, timers, the control client's
// observer and pinger, tracked tasks) holds a std::weak_ptr and returns at
// once when the backend is gone. Shutdown ends it for good; it runs once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "control/controlclient/client.h"
#include "control/controlclient/options.h"
#include "control/controlclient/register.h"
#include "ipn/c2n/c2n.h"
#include "drive/drive.h"
#include "ipn/conffile/conffile.h"
#include "net/httpapi/httpapi.h"
#include "net/connlimit/conn_limiter.h"
#include "net/httpclient/message.h"
#include "net/netio/conn.h"
#include "net/netmon/change_delta.h"
#include "ipn/ipnauth/actor.h"
#include "ipn/ipnlocal/exit_suggest.h"
#include "ipn/ipnlocal/expiry.h"
#include "ipn/ipnlocal/appc_glue.h"
#include "ipn/ipnlocal/cert_hooks.h"
#include "ipn/ipnlocal/component_logging.h"
#include "ipn/ipnlocal/deadlock_watchdog.h"
#include "ipn/ipnlocal/listener_settings.h"
#include "ipn/ipnlocal/local_listener.h"
#include "ipn/ipnlocal/serve_hooks.h"
#include "ipn/ipnlocal/serve_manager.h"
#include "ipn/ipnlocal/ssh_server.h"
#include "ipn/ipnlocal/extension_host.h"
#include "ipn/ipnlocal/filter_inputs.h"
#include "ipn/ipnlocal/network_lock.h"
#include "ipn/ipnlocal/notification_bus.h"
#include "ipn/ipnlocal/peerapi_listener.h"
#include "ipn/ipnlocal/peer_wg_state.h"
#include "ipn/ipnlocal/policy_overrides.h"
#include "ipn/peerapi/server.h"
#include "ipn/ipnlocal/tcp_handler_hooks.h"
#include "ipn/ipnlocal/web_client.h"
#include "wgengine/magicsock/ring_log.h"
#include "ipn/start_options.h"
#include "syncs/atomic_value.h"
#include "types/key/machine.h"
#include "ipn/ipnlocal/node_backend.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnlocal/queued_disk_cache.h"
#include "ipn/localapi/backend.h"
#include "wgengine/netstack/netstack.h"
#include "ipn/notify.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "types/logger/logger.h"
#include "types/logid/logid.h"
#include "util/eventbus/eventbus.h"
#include "util/execqueue/execqueue.h"
#include "util/tasks/tracker.h"
#include "wgengine/engine.h"

namespace halvern::qvd {
class System;
}
namespace halvern::magicsock {
struct HomeZUZUChanged;
}
namespace halvern::usermetric {
class Gauge;
}
namespace halvern::metrics {
template <typename T>
class MultiLabelMap;
}

namespace halvern::ipnlocal {

namespace testing {
struct BackendAccess;
struct ServeAccess;
struct PrefsAccess;
struct NodeServicesAccess;
struct WebClientAccess;
}
namespace testing {
struct LifecycleAccess;
struct PeripheryAccess;
}

class LocalBackend;

// The coordination server's dial plan, shared with the control client.
class dialPlanHolder final : public controlclient::ControlDialPlanner {
 public:
  std::shared_ptr<const corvcfg::ControlDialPlan> Load() const override { return p_.Load(); }
  void Store(std::shared_ptr<const corvcfg::ControlDialPlan> plan) override { p_.Store(std::move(plan)); }
  // Drops the plan; whether there was one.
  bool Reset() { return p_.Swap(nullptr) != nullptr; }

 private:
  syncs::AtomicValue<std::shared_ptr<const corvcfg::ControlDialPlan>> p_;
};

// Login flag: state keys without the operating-system prefix (the profile
// manager gets an empty OS name).
inline constexpr controlclient::LoginFlags kLoginStateKeysWithoutOS = 8;

// The watcher-facing form of the field patches in muts, one change per node
// in first-mention order; nullopt when a mutation has no such form.
std::optional<std::vector<corvcfg::PeerChange>> ipnBusPeerChangedPatchFromNodeMutations(
    const std::vector<netmap::NodeMutation>& muts);
// Whether muts touch the suggested exit node, or bring an exit-capable peer
// online or offline.
bool mutationsAreWorthyOfRecalculatingSuggestedExitNode(const std::vector<netmap::NodeMutation>& muts,
                                                        const nodeBackend& nb,
                                                        const corvcfg::StableNodeID& suggested);

ipn::PeerWireGuardState peerWireGuardStateFromEngine(wgengine::PeerWireGuardState st);

// clock: the backend's clock; none is the standard clock.
Result<std::shared_ptr<LocalBackend>> NewLocalBackend(logger::Logf logf, const logid::PublicID& log_id,
                                                      qvd::System* sys, controlclient::LoginFlags login_flags,
                                                      std::shared_ptr<qvtime::Clock> clock = nullptr);

class LocalBackend final : public Backend,
                           public localapi::Backend,
                           public netstack::Backend,
                           public c2n::Backend,
                           public drive::Backend,
                           public std::enable_shared_from_this<LocalBackend> {
 public:
  // Receives one notification of a watch; false ends the watch. Runs on the
  // watcher's task without the backend lock. An unfiltered notification is
  // the same object for every session.
  using NotifyReceiver = std::function<bool(const std::shared_ptr<const ipn::Notify>&)>;
  // Which watch sessions a notification is for (notification_bus.h).
  using notificationTarget = ipnlocal::notificationTarget;

  ~LocalBackend() override;
  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;

  // ---- record (local_backend.cc)
  std::shared_ptr<qvtime::Clock> Clock() override { return clock_; }
  qvd::System* Sys() override { return sys_; }
  std::string CorvaneVarRoot() override { return varRoot_; }
  // Set by the embeddable server right after construction.
  void SetVarRoot(std::string dir) { varRoot_ = std::move(dir); }
  // The embeddable server's public-ingress listeners: the handler for a
  // connection from src to a port, or null. Set right after construction.
  using FunnelFlowHook = serveManager::FunnelFlowHook;
  void SetTCPHandlerForFunnelFlow(FunnelFlowHook f);
  // The caps and deadlines of the listeners peers reach. Set right after
  // construction; the defaults otherwise.
  void SetListenerSettings(const ListenerSettings& s);
  std::shared_ptr<ipnext::NodeBackend> NodeBackend() override;
  std::shared_ptr<nodeBackend> currentNode();
  ExtensionHost* extHost() const { return extHost_.get(); }
  // The control client's view of the backend, holding it weakly.
  std::shared_ptr<controlclient::Observer> controlObserver();
  std::shared_ptr<controlclient::Pinger> controlPinger();
  int64_t trackedTasksRunning() const { return goTracker_.RunningTasks(); }

  // ---- control-to-node requests (c2n_backend.cc); Clock, Prefs,
  // NetMapWithPeers, TryFlushLogs, SetComponentDebugLogging and NetMon are
  // declared with the local API operations.
  logger::Logf Logf() override { return logf_; }
  // Answers one control-to-node request; the control client's handler.
  void handleC2N(httpapi::ResponseWriter& w, const httpapi::Request& r);
  Result<std::shared_ptr<const netmap::NetworkMap>> NetmapFromMapResponseForDebug(
      const Context& ctx, const corvcfg::MapResponse& resp) override HV_EXCLUDES(mu_);
  bool HasLogFlusher() override { return false; }
  std::optional<health::State> HealthTrackerState() override;

  // ---- drive shares (drive.cc)
  Error DriveSetServerAddr(const std::string& addr) override { return driveShares_.SetServerAddr(addr); }
  Error DriveSetShare(drive::Share share) override HV_EXCLUDES(mu_) { return driveShares_.SetShare(std::move(share)); }
  Error DriveRenameShare(const std::string& oldName, const std::string& newName) override HV_EXCLUDES(mu_) {
    return driveShares_.RenameShare(oldName, newName);
  }
  Error DriveRemoveShare(const std::string& name) override HV_EXCLUDES(mu_) { return driveShares_.RemoveShare(name); }
  std::vector<drive::Share> DriveGetShares() override HV_EXCLUDES(mu_) { return driveShares_.GetShares(); }
  bool DriveSharingEnabled() override { return driveShares_.SharingEnabled(); }
  // drive::Backend
  void driveWithLock(const std::function<void()>& fn) override HV_EXCLUDES(mu_);
  std::vector<drive::Share> driveSharesLocked() override;
  Error driveStoreSharesLocked(const std::vector<drive::Share>& shares) override;
  std::shared_ptr<drive::FileSystemForRemote> driveRemoteFS() override;
  bool driveSelfHasCapOr(std::string_view cap, bool def) override;
  void driveNotifyAllWatchers(const std::vector<drive::Share>& shares) override HV_EXCLUDES(mu_);
  void driveGo(std::function<void()> fn) override;
  // With mu_ held: the network-map hook and the remote-source hook.
  void setNetMapLockedDrive() HV_REQUIRES(mu_) { driveShares_.NotifyCurrentSharesLocked(); }
  void installDriveRemoteSource();

  // ---- state machine (state_machine.cc)
  ipn::State State() HV_EXCLUDES(mu_);

  // ---- notification bus (watchers.cc)
  void WatchNotifications(const Context& ctx, ipn::NotifyWatchOpt mask, const std::function<void()>& onWatchAdded,
                          const NotifyReceiver& fn) HV_EXCLUDES(mu_);
  // actor may be null.
  void WatchNotificationsAs(const Context& ctx, std::shared_ptr<const ipnauth::Actor> actor, ipn::NotifyWatchOpt mask,
                            const std::function<void()>& onWatchAdded, const NotifyReceiver& fn) override
      HV_EXCLUDES(mu_);
  Error ResumeWatchNotifications(const Context& ctx, const std::string& sessionID) override HV_EXCLUDES(mu_);
  void SendNotify(const ipn::Notify& n) override HV_EXCLUDES(mu_);

  // ---- shutdown (shutdown.cc)
  void Shutdown() HV_EXCLUDES(mu_);

  // ---- filled in by later behaviour (backend_later.cc)
  void SwitchToBestProfile(const std::string& reason) override;
  void authReconfig() override;
  void SetControlClientStatus(controlclient::Client& c, controlclient::Status st);
  Result<ipnstate::PingResult> Ping(const Context& ctx, const netip::Addr& ip, const corvcfg::PingType& type,
                                    int size) override;
  // Through the current automatic client's direct client; "no client"
  // while there is none.
  Result<httpclient::Response> DoNoiseRequest(httpclient::Request req) override;
  std::pair<uint16_t, bool> GetPeerAPIPort(const netip::Addr& ip) override;
  bool ShouldInterceptTCPPort(uint16_t port) override;
  bool ShouldInterceptVIPServiceTCPPort(const netip::AddrPort& ap) override;
  bool ShouldHandleViaIP(const netip::Addr& ip) override;
  bool ShouldForwardToVia(const netip::Addr& ip) override;
  std::pair<netstack::TCPConnHandler, std::vector<netstack::SocketOption>> TCPHandlerForDst(
      const netip::AddrPort& src, const netip::AddrPort& dst) override;
  Error SetComponentDebugLogging(const std::string& component, Time until) override HV_EXCLUDES(mu_);

  // ---- local API operations (localapi_backend.cc)
  // Begins a deadlock check; it ends when the returned guard goes.
  localapi::DeadlockCheckDone CheckDeadlocks() override;
  void UpdateStatus(ipnstate::StatusBuilder& sb) override;
  ipn::PrefsView Prefs() override HV_EXCLUDES(mu_);
  Error MaybeClearAppConnector(const ipn::MaskedPrefs& mp) override;
  Result<ipn::PrefsView> EditPrefsAs(const ipn::MaskedPrefs& mp, const ipnauth::Actor& actor) override;
  Error CheckPrefs(const ipn::Prefs& p) override;
  bool StateStoreUnhealthy() override;
  Error ResetAuth() override;
  std::shared_ptr<const netmap::NetworkMap> NetMapNoPeers() override;
  std::optional<WhoIsResult> WhoIs(const std::string& proto, const netip::AddrPort& ipp) override;
  std::optional<WhoIsResult> WhoIsNodeKey(const key::NodePublic& k) override;
  std::optional<corvcfg::PeerCapMap> PeerCaps(const netip::Addr& src) override;
  std::optional<corvcfg::PeerCapMap> PeerCapsForIP(const netip::Addr& src, const netip::Addr& dst) override;
  std::optional<corvcfg::PeerCapMap> PeerCapsForService(const netip::Addr& src,
                                                        const corvcfg::ServiceName& service) override;
  Error SetDeviceAttrs(const Context& ctx, const corvcfg::AttrUpdate& attrs) override;
  bool IsNetstack() override;
  usermetric::Registry* UserMetricsRegistry() override;
  Error CheckIPForwarding() override;
  Error CheckUDPGROForwarding() override;
  Error SetUDPGROForwarding() override;
  void TryFlushLogs() override;
  Time GetComponentDebugLogging(const std::string& component) override;
  std::string HealthOverallError() override;
  Result<std::pair<ipn::ServeConfigView, std::string>> ServeConfigETag() override;
  Error SetServeConfig(const ipn::ServeConfig& config, const std::string& etag) override;
  std::string OperatorUserID() override;

  // ---- local API network, peer, profile and feature operations
  // (localapi_network.cc); Ping and SetUseExitNodeEnabled are declared
  // with their behaviour.
  std::optional<corvcfg::Node> PeerByID(corvcfg::NodeID id) override;
  std::optional<corvcfg::UserProfile> UserProfile(corvcfg::UserID id) override;
  Result<DialPlan> UserDialPlan(const Context& ctx, const std::string& network, const std::string& address) override;
  Result<std::shared_ptr<netio::Conn>> UserDial(const Context& ctx, const std::string& network,
                                                const std::string& address) override;
  void SetPushDeviceToken(const std::string& token) override;
  Result<OSDNSConfig> GetDNSOSConfig() override;
  Result<DNSQueryResult> QueryDNS(const Context& ctx, const std::string& name, uint16_t type) override;
  Result<apitype::ExitNodeSuggestionResponse> SuggestExitNodeResponse() override;
  Result<appctype::RouteInfo> ReadRouteInfo() override;

  // ---- network-lock operations (network_lock_ops.cc); called without mu_.
  // What the network lock needs of the backend (start.cc); takes no lock.
  NetworkLockHost networkLockHost();
  ipnstate::CorvnetLockStatus CorvnetLockStatus() override HV_EXCLUDES(mu_);
  Error CorvnetLockInit(const std::vector<qka::Key>& keys, const std::vector<std::vector<uint8_t>>& disablement_values,
                        std::span<const uint8_t> support_disablement) override HV_EXCLUDES(mu_);
  Error CorvnetLockSign(const key::NodePublic& node_key, std::span<const uint8_t> rotation_public) override
      HV_EXCLUDES(mu_);
  Error CorvnetLockModify(const std::vector<qka::Key>& add_keys, const std::vector<qka::Key>& remove_keys) override
      HV_EXCLUDES(mu_);
  Error CorvnetLockDisable(std::span<const uint8_t> secret) override HV_EXCLUDES(mu_);
  Error CorvnetLockForceLocalDisable() override HV_EXCLUDES(mu_);
  LockLog CorvnetLockLog(int max_entries) override HV_EXCLUDES(mu_);
  Result<std::vector<std::vector<uint8_t>>> CorvnetLockAffectedSigs(std::span<const uint8_t> key_id) override
      HV_EXCLUDES(mu_);
  Result<qka::AUM> CorvnetLockGenerateRecoveryAUM(const std::vector<qkatype::KeyID>& remove_keys,
                                                  const qka::AUMHash& fork_from) override HV_EXCLUDES(mu_);
  Result<qka::AUM> CorvnetLockCosignRecoveryAUM(const qka::AUM& aum) override HV_EXCLUDES(mu_);
  Error CorvnetLockSubmitRecoveryAUM(const qka::AUM& aum) override HV_EXCLUDES(mu_);
  Result<std::string> CorvnetLockWrapPreauthKey(const std::string& preauth_key, const key::NLPrivate& qka_key) override
      HV_EXCLUDES(mu_);
  qka::DeeplinkValidationResult CorvnetLockVerifySigningDeeplink(const std::string& url) override HV_EXCLUDES(mu_);

  // ---- local API debugging operations (localapi_debug.cc); SendNotify is
  // declared with the notification bus.
  Error DebugRebind() override;
  Error DebugReSTUN() override;
  Result<int> DebugFailoverZUZU() override;
  Error DebugPickNewZUZU() override;
  std::shared_ptr<const netmap::NetworkMap> NetMapWithPeers() override;
  Result<std::map<std::string, std::string>> DebugPeerDiscoKeys() override;
  Error DebugBreakZUZUConns() override;
  Error DebugRotateDiscoKey() override;
  Error DebugSetHomeless(bool homeless) override;
  Error DebugForcePreferZUZU(int region) override;
  void ClearNetmapCache(const Context& ctx) override;
  Result<std::vector<netip::Addr>> DebugPeerRelayServers() override;
  Error DebugForceNetmapUpdate() override;
  Error DebugBreakTCPConns() override;
  std::string StateDir() override;
  std::string ControlKnobsJSON() override;
  Result<std::string> PeerEndpointChangesJSON(const Context& ctx, const netip::Addr& ip) override;
  Result<std::shared_ptr<netio::Conn>> SystemDial(const Context& ctx, const std::string& network,
                                                  const std::string& address) override;
  netio::Control PeerDialControlFunc() override;
  std::shared_ptr<netmon::Monitor> NetMon() override;
  std::shared_ptr<ipnext::Extension> FindExtension(std::type_index type) override;

  // ---- start, control status, network map, login, host info
  // (start.cc, control_status.cc, netmap.cc, login.cc, hostinfo.cc)
  using ControlClientGen =
      std::function<Result<std::shared_ptr<controlclient::Client>>(const controlclient::Options& opts)>;
  Error Start(const ipn::Options& opts) override HV_EXCLUDES(mu_);
  void DisconnectControl() override HV_EXCLUDES(mu_);
  // (applied, error): false without a configuration file in use.
  std::pair<bool, Error> ReloadConfig() override HV_EXCLUDES(mu_);
  // actor may be null.
  Error StartLoginInteractiveAs(const Context& ctx, std::shared_ptr<const ipnauth::Actor> actor) override
      HV_EXCLUDES(mu_);
  Error Logout(const Context& ctx, std::shared_ptr<const ipnauth::Actor> actor) override HV_EXCLUDES(mu_);

  // ---- serve (serve_backend.cc; the component is serve_manager.h's);
  // ServeConfigETag and SetServeConfig are among the local API operations.
  // The current configuration; may hold none.
  ipn::ServeConfigView ServeConfig();
  // A public connection relayed by an ingress peer to target.
  void HandleIngressTCPConn(const corvcfg::NodeView& ingressPeer, const std::string& target,
                            const netip::AddrPort& src,
                            const std::function<std::pair<std::shared_ptr<ipn::FunnelConn>, bool>()>& getConn,
                            const std::function<void()>& sendRST);
  // Fills the backend's serve slots and routes; once per process.
  static void RegisterServe();
  // The serve component; its handlers take connections and requests.
  serveManager& Serve() { return *serve_; }
  // ---- certificates (cert.cc)
  Result<TLSCertKeyPair> GetCertPEM(const Context& ctx, const std::string& domain);
  Result<TLSCertKeyPair> GetCertPEMWithValidity(const Context& ctx, const std::string& domain,
                                                Duration min_validity) override;
  std::shared_ptr<const tlsconn::KeyPair> getACMETLSALPNCert(const ClientHelloInfo& hello);
  std::pair<std::string, bool> getACMETLSALPNProto(const ClientHelloInfo& hello);
  // Drops the foreground configuration of a watch session that ended.
  Error DeleteForegroundSession(const std::string& sessionID) HV_EXCLUDES(mu_);
  // The configured and advertised services, sorted by name.
  std::vector<corvcfg::VIPService> VIPServices() HV_EXCLUDES(mu_);
  // ---- preference edits, system policy and exit nodes
  // (prefs_edit.cc, sys_policy.cc, exit_node.cc; the suggester's state is
  // exit_suggest.h's)
  Result<ipn::PrefsView> SetUseExitNodeEnabled(const ipnauth::Actor& actor, bool enable) override
      HV_EXCLUDES(mu_);
  void RefreshExitNode() HV_EXCLUDES(mu_);
  Result<ExitNodeSuggestionResponse> SuggestExitNode() HV_EXCLUDES(mu_);
  // ---- incremental map updates (netmap_delta.cc): true when applied;
  // false makes the map session send a full map.
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts) HV_EXCLUDES(mu_);
  bool UpdatePacketFilter(views::Slice<corvcfg::FilterRule> rules, const std::vector<filtertype::Match>& matches)
      HV_EXCLUDES(mu_);
  bool UpdateUserProfiles(const std::map<corvcfg::UserID, corvcfg::UserProfileView>& profiles) HV_EXCLUDES(mu_);

  // ---- status, pings, peer WireGuard state, peer API listeners and local
  // TCP handlers (status.cc, ping.cc, peerapi_listener_backend.cc,
  // tcp_intercept.cc)
  // Serves the quad-100 information page on c.
  Error HandleQuad100Port80Conn(std::shared_ptr<netio::Conn> c) HV_EXCLUDES(mu_);
  // ---- device web client (web_client_backend.cc): the local API client
  // it uses.
  void ConfigureWebClient(std::shared_ptr<local::Client> lc);
  std::shared_ptr<local::Client> WebClientLocalClient();
  // Fills the backend's web-client slots; once per process.
  static void RegisterWebClient();
  Result<std::vector<magicsock::EndpointChange>> GetPeerEndpointChanges(const Context& ctx, const netip::Addr& ip);
  bool ShouldRunSSH() const;
  // Whether this node, as exit node, answers DNS for name on a peer's behalf.
  bool allowExitNodeDNSProxyToServeName(std::string_view name) HV_EXCLUDES(mu_);

#ifdef HALVERN_DEVELOPMENT
  // The persisted node state with its private keys; never log it.
  persist::PersistView unsanitizedPersist() HV_EXCLUDES(mu_);
#endif

  // ---- debug actions, app connector, advertised routes and the operator
  // (debug_ops.cc, dns_query.cc, appc_backend.cc, route_learning.cc,
  // operator_user.cc)
  // Lets the app connector learn routes from a DNS answer; no error
  // without one.
  Error ObserveDNSResponse(std::span<const uint8_t> res) HV_EXCLUDES(mu_);
  // Adds (removes) routes to (from) the advertised routes in one
  // preference edit as the backend itself; safe to call concurrently.
  Error AdvertiseRoute(const std::vector<netip::Prefix>& ipps) HV_EXCLUDES(mu_);
  Error UnadvertiseRoute(const std::vector<netip::Prefix>& toRemove) HV_EXCLUDES(mu_);
  // The current app connector; null when the node is none.
  std::shared_ptr<appcConnector> AppConnector() HV_EXCLUDES(mu_);
  bool OfferingAppConnector() HV_EXCLUDES(mu_);
  // Whether the prefs advertise both default routes.
  bool OfferingExitNode() HV_EXCLUDES(mu_);
  // The prefs' operator account; empty without one.
  std::string OperatorUserName() HV_EXCLUDES(mu_);

  // ---- lifecycle: profile operations and side requests
  // (profile_ops.cc, side_requests.cc)
  ipn::LoginProfile CurrentProfile() override HV_EXCLUDES(mu_);
  // The current local user's profiles (all when the user is empty).
  std::vector<ipn::LoginProfile> ListProfiles() override HV_EXCLUDES(mu_);
  Error NewProfile() override HV_EXCLUDES(mu_);
  Error SwitchProfile(const ipn::ProfileID& id) override HV_EXCLUDES(mu_);
  Error DeleteProfile(const ipn::ProfileID& id) override HV_EXCLUDES(mu_);
  // Asks the coordination server to publish a TXT record.
  Error SetDNS(const Context& ctx, const std::string& name, const std::string& value) override HV_EXCLUDES(mu_);
  Error SetExpirySooner(const Context& ctx, Time expiry) override HV_EXCLUDES(mu_);
  // The current node backend's relay map; none before a map.
  std::shared_ptr<const corvcfg::ZUZUMap> ZUZUMap() override;
  // Development builds only: writes one state-store key.
  Error SetDevStateStore(const std::string& key, const std::string& value) override HV_EXCLUDES(mu_);

 private:
  friend struct testing::BackendAccess;
  friend struct testing::ServeAccess;
  friend struct testing::NodeServicesAccess;
  friend Result<std::shared_ptr<LocalBackend>> NewLocalBackend(logger::Logf, const logid::PublicID&, qvd::System*,
                                                               controlclient::LoginFlags,
                                                               std::shared_ptr<qvtime::Clock>);
  class observerProxy;
  class netLogSource;

  LocalBackend() = default;
  Error init(logger::Logf logf, const logid::PublicID& log_id, qvd::System* sys,
             controlclient::LoginFlags login_flags, std::shared_ptr<qvtime::Clock> clock);
  // Undoes what a failed init() made; the container's parts stay.
  void abandonConstruction();
  void wireEngineLocked() HV_REQUIRES(mu_);
  void subscribe();
  // Aborts when the calling task holds mu_ (a hook calling back).
  void checkNotReentered(const char* method) const;
  // Runs fn on a tracked task if the backend is still alive then.
  void goTracked(std::function<void(LocalBackend&)> fn);

  // state_machine.cc
  ipn::State nextStateLocked() HV_REQUIRES(mu_);
  void enterStateLocked(ipn::State newState) HV_REQUIRES(mu_);
  void setStateLocked(ipn::State s) HV_REQUIRES(mu_);
  void stateMachineLocked() HV_REQUIRES(mu_);
  void stopEngineAndWaitLocked() HV_REQUIRES(mu_);
  void setWgengineStatus(const wgengine::Status* s, const Error& err) HV_EXCLUDES(mu_);
  void setWgengineStatusLocked(const wgengine::Status& s) HV_REQUIRES(mu_);
  ipn::EngineStatus parseWgStatusLocked(const wgengine::Status& s) HV_REQUIRES(mu_);
  bool hasNodeKeyLocked() HV_REQUIRES(mu_);
  ipn::PrefsView currentPrefsLocked() HV_REQUIRES(mu_);

  // watchers.cc
  void sendTo(const ipn::Notify& n, const notificationTarget& t) HV_EXCLUDES(mu_);
  void sendToLocked(const ipn::Notify& n, const notificationTarget& t) HV_REQUIRES(mu_);
  std::shared_ptr<ipn::Notify> buildInitialNotifyLocked(std::shared_ptr<ipnstate::StatusBuilder> sb,
                                                        watchSession& sess) HV_REQUIRES(mu_);
  void pollRequestEngineStatus(const Context& ctx);
  void onClientVersion(const corvcfg::ClientVersion& v) HV_EXCLUDES(mu_);
  void onCorvnetDefaultAutoUpdate(bool value) HV_EXCLUDES(mu_);

  void setFilter(std::shared_ptr<const filter::Filter> f);

  // backend_later.cc: neutral stand-ins, each replaced by its behaviour.
  Error initPrefsFromConfigLocked(const conffile::Config& conf) HV_REQUIRES(mu_);
  Result<std::function<void()>> registerSysPolicyWatch();
  void setTCPPortsInterceptedLocked(const std::vector<uint16_t>& ports) HV_REQUIRES(mu_);
  void linkChange(const netmon::ChangeDelta& delta) HV_EXCLUDES(mu_);
  void linkChangeLocked(const netmon::ChangeDelta& delta) HV_REQUIRES(mu_);
  void refreshInterfaceState() HV_EXCLUDES(mu_);
  void onHealthChange(const health::Change& c) HV_EXCLUDES(mu_);
  void setNetInfo(const corvcfg::NetInfo& ni) HV_EXCLUDES(mu_);
  void setPortlistServices(const std::vector<corvcfg::Service>& services) HV_EXCLUDES(mu_);
  void onPeerWireGuardState(wgengine::PeerWireGuardState st, const key::NodePublic& k);
  std::optional<std::string> lookupPeerWireGuardString(std::string_view s);
  void pauseOrResumeControlClientLocked() HV_REQUIRES(mu_);
  void closePeerAPIListenersLocked() HV_REQUIRES(mu_);
  void authReconfigLocked() HV_REQUIRES(mu_);
  Error editPrefsAsSelfLocked(const ipn::MaskedPrefs& mp) HV_REQUIRES(mu_);

  // start.cc
  Error startLocked(const std::string& frontendLogID, const ipn::Prefs* updatePrefs, std::string authKey)
      HV_REQUIRES(mu_);
  void setControlClientLocked(std::shared_ptr<controlclient::Client> cc) HV_REQUIRES(mu_);
  std::shared_ptr<controlclient::Client> resetControlClientLocked() HV_REQUIRES(mu_);
  bool shouldPauseControlClientLocked(const ipn::PrefsView& prefs) HV_REQUIRES(mu_);
  std::function<Result<key::MachinePrivate>()> createGetMachinePrivateKeyFunc();
  Error initMachineKeyLocked() HV_REQUIRES(mu_);
  Error clearMachineKeyLocked() HV_REQUIRES(mu_);
  Error setConfigLocked(const conffile::Config& conf) HV_REQUIRES(mu_);
  void setStaticEndpointsFromConfigLocked(const conffile::Config& conf) HV_REQUIRES(mu_);
  std::string stateEncrypted();
  NetworkLock& qkaLocked() HV_REQUIRES(mu_);
  Error editPrefsLocked(const ipnauth::Actor* actor, const ipn::MaskedPrefs& mp) HV_REQUIRES(mu_);
  Error checkPrefsLocked(const ipn::Prefs& p) HV_REQUIRES(mu_);
  bool reconcilePrefsLocked(ipn::Prefs& p) HV_REQUIRES(mu_);
  CacheProfile cacheProfileLocked() HV_REQUIRES(mu_);
  // The disk cache, made on first use.
  QueuedDiskCache& diskCacheLocked() HV_REQUIRES(mu_);
  void discardDiskCacheLocked() HV_REQUIRES(mu_);

  // control_status.cc
  // False when the status was dropped: it came from a replaced client, or it
  // was superseded while mu_ was released for the network-lock sync.
  bool setControlClientStatusLocked(controlclient::Client* c, const controlclient::Status& st) HV_REQUIRES(mu_);
  // Runs the network-lock sync for nm with mu_ released; false when, on
  // taking mu_ back, client c, node backend nb or the profile was replaced,
  // or a status later than epoch began.
  bool syncNetworkLockLocked(NetworkLock& qka, controlclient::Client* c, uint32_t epoch,
                             const std::shared_ptr<nodeBackend>& nb, const netmap::NetworkMap& nm,
                             const ipn::PrefsView& prefs) HV_REQUIRES(mu_);
  void handleNetmapExpiry(controlclient::Client* c, uint32_t epoch, Duration d,
                          const controlclient::Status& st) HV_EXCLUDES(mu_);

  // netmap.cc
  void setNetMapLocked(std::shared_ptr<const netmap::NetworkMap> nm) HV_REQUIRES(mu_);

  // login.cc
  void setAuthURLLocked(const std::string& url) HV_REQUIRES(mu_);
  void popBrowserAuthNowLocked(const std::string& url, bool keyExpired, std::shared_ptr<const ipnauth::Actor> r)
      HV_REQUIRES(mu_);
  bool validPopBrowserURLLocked(const std::string& url) HV_REQUIRES(mu_);
  void tellClientToBrowseToURL(const std::string& url) HV_EXCLUDES(mu_);
  void tellRecipientToBrowseToURLLocked(const std::string& url, const notificationTarget& t) HV_REQUIRES(mu_);
  void resetDialPlan();
  Error resetForProfileChangeLocked() HV_REQUIRES(mu_);

  // reconfig.cc, router_config.cc, packet_filter.cc
  void setDataPlanePeerRoutes();
  router::Config routerConfigLocked(const wgcfg::Config& cfg, const ipn::Prefs& prefs,
                                    const netmap::NetworkMap* nm) HV_REQUIRES(mu_);
  // prefs may be invalid (shields up).
  void updateFilterLocked(const ipn::PrefsView& prefs) HV_REQUIRES(mu_);
  bool srcIPHasCapForFilter(const netip::Addr& src, const corvcfg::nodecap::Cap& cap);

  // hostinfo.cc
  void applyPrefsToHostinfoLocked(corvcfg::Hostinfo& hi, const ipn::PrefsView& prefs) HV_REQUIRES(mu_);
  corvcfg::Hostinfo hostInfoWithServicesLocked() HV_REQUIRES(mu_);
  void doSetHostinfoFilterServicesLocked() HV_REQUIRES(mu_);
  void doSetHostinfoFilterServices() HV_EXCLUDES(mu_);

  // serve_backend.cc
  std::shared_ptr<serveManager> newServeManager();
  Error setServeConfigLocked(const ipn::ServeConfig* config, const std::string& etag) HV_REQUIRES(mu_);
  void reloadServeConfigLocked(const ipn::PrefsView& prefs) HV_REQUIRES(mu_);
  // Starts or stops the certificate refresh loop (cert.cc).
  void updateCertRefreshLoopLocked() HV_REQUIRES(mu_);
  std::vector<uint16_t> serveSetTCPPortsInterceptedFromNetmapAndPrefsLocked(const ipn::PrefsView& prefs)
      HV_REQUIRES(mu_);
  void closeServeListenersLocked() HV_REQUIRES(mu_);
  void handleC2NVIPServicesGet(httpapi::ResponseWriter& w, const httpapi::Request& r);
  void setTCPPortsInterceptedFromNetmapAndPrefsLocked(const ipn::PrefsView& prefs) HV_REQUIRES(mu_);
  // prefs_edit.cc
  friend struct testing::PrefsAccess;
  Result<ipn::PrefsView> editPrefsLocked(const ipnauth::Actor& actor, const ipn::MaskedPrefs& mp) HV_REQUIRES(mu_);
  Error checkEditPrefsAccessLocked(const ipnauth::Actor& actor, const ipn::PrefsView& prefs,
                                   const ipn::MaskedPrefs& mp) HV_REQUIRES(mu_);
  bool changeDisablesExitNodeLocked(const ipn::PrefsView& prefs, const ipn::MaskedPrefs& mp) HV_REQUIRES(mu_);
  void onEditPrefsLocked(const ipn::MaskedPrefs& mp, const ipn::PrefsView& oldPrefs,
                         const ipn::PrefsView& newPrefs) HV_REQUIRES(mu_);
  void startReconnectTimerLocked(Duration d) HV_REQUIRES(mu_);
  ipn::PrefsView setPrefsLocked(ipn::Prefs newp) HV_REQUIRES(mu_);
  void setAtomicValuesFromPrefsLocked(const ipn::PrefsView& p) HV_REQUIRES(mu_);
  void resetAlwaysOnOverrideLocked() HV_REQUIRES(mu_);
  std::string sshOnButUnusableHealthCheckMessageLocked() HV_REQUIRES(mu_);
  bool isDefaultServerLocked() HV_REQUIRES(mu_);
  Error checkProfileNameLocked(const ipn::Prefs& p) HV_REQUIRES(mu_);
  Error checkSSHPrefsLocked(const ipn::Prefs& p) HV_REQUIRES(mu_);
  Error checkExitNodePrefsLocked(const ipn::Prefs& p) HV_REQUIRES(mu_);
  Error checkAutoUpdatePrefsLocked(const ipn::Prefs& p) HV_REQUIRES(mu_);
  // sys_policy.cc
  bool applySysPolicyLocked(ipn::Prefs& p) HV_REQUIRES(mu_);
  bool applyExitNodeSysPolicyLocked(ipn::Prefs& p) HV_REQUIRES(mu_);
  std::pair<ipn::PrefsView, bool> reconcilePrefs() HV_EXCLUDES(mu_);
  void sysPolicyChanged(const policyclient::PolicyChange& change) HV_EXCLUDES(mu_);
  void sysPolicyChangedForSession(const std::shared_ptr<watchSession>& sess) HV_EXCLUDES(mu_);
  // exit_node.cc
  bool resolveExitNodeInPrefsLocked(ipn::Prefs& p) HV_REQUIRES(mu_);
  bool resolveAutoExitNodeLocked(ipn::Prefs& p) HV_REQUIRES(mu_);
  bool resolveExitNodeIPLocked(ipn::Prefs& p) HV_REQUIRES(mu_);
  bool resolveExitNodeLocked() HV_REQUIRES(mu_);
  void refreshExitNodeLocked() HV_REQUIRES(mu_);
  // Suggests through exitSuggester_ and tells every client of a change.
  Result<ExitNodeSuggestionResponse> suggestExitNodeLocked() HV_REQUIRES(mu_);

  // status.cc, ping.cc, peerapi_listener_backend.cc, tcp_intercept.cc
  void updateStatusLocked(ipnstate::StatusBuilder& sb) HV_REQUIRES(mu_);
  // nm: the current map with its current peers.
  void populatePeerStatusLocked(ipnstate::StatusBuilder& sb, const netmap::NetworkMap& nm) HV_REQUIRES(mu_);
  // The peer and its peer API base URL.
  Result<std::pair<corvcfg::NodeView, std::string>> pingPeerAPI(const Context& ctx, const netip::Addr& ip);
  void handlePeerWireGuardState(ipn::PeerWireGuardState st, Time t, const key::NodePublic& k) HV_EXCLUDES(mu_);
  void initPeerAPIListenerLocked() HV_REQUIRES(mu_);
  void handleQuad100Port80Conn(httpapi::ResponseWriter& w, const httpapi::Request& r) HV_EXCLUDES(mu_);
  Error handleDriveConn(std::shared_ptr<netio::Conn> c);
  Error handleSSHConn(std::shared_ptr<netio::Conn> c) HV_EXCLUDES(mu_);
  Result<std::shared_ptr<SSHServer>> sshServerOrInit() HV_EXCLUDES(mu_);
  void handlePeerAPIConn(const netip::AddrPort& src, const netip::AddrPort& dst, std::shared_ptr<netio::Conn> c)
      HV_EXCLUDES(mu_);
  bool isLocalIP(const netip::Addr& ip);
  void setWebClientAtomicBoolLocked(const set::Set<corvcfg::nodecap::Cap>& caps) HV_REQUIRES(mu_);
  // ---- lifecycle: link reactions, deadlock watchdog, profiles, side
  // requests and paths (link_change.cc, deadlock_watchdog_backend.cc,
  // profile_ops.cc, side_requests.cc)
  friend struct testing::LifecycleAccess;
  void onHomeZUZUUpdate(const magicsock::HomeZUZUChanged& c) HV_EXCLUDES(mu_);
  void onHomeZUZUUpdateLocked(const magicsock::HomeZUZUChanged& c) HV_REQUIRES(mu_);
  void logoutEphemeralOnShutdown() HV_EXCLUDES(mu_);
  std::shared_ptr<deadlockWatchdog> newDeadlockWatchdog();
  void probeLocks() HV_EXCLUDES(mu_);
  void probeLocalBackendLock() HV_EXCLUDES(mu_);
  // The state root: varRoot, else the shared application directory.
  std::string stateRoot() const;
  // Empty without a state root; "invalid profile ID %q" for an ID not of
  // the form the profile manager makes.
  Result<std::string> profileDataPathLocked(const ipn::ProfileID& id, const std::vector<std::string>& elems)
      HV_REQUIRES(mu_);
  Result<std::string> profileMkdirAllLocked(const ipn::ProfileID& id, const std::vector<std::string>& elems)
      HV_REQUIRES(mu_);
  void updateSELinuxHealthWarning();
  void updateWarnSync(const ipn::PrefsView& prefs);
  void updateNoSNATExitNodeWarning(const ipn::PrefsView& prefs);

  // ---- the record; fields set in init() are read freely afterwards
  Context ctx_;
  CancelCauseFunc ctxCancel_;
  logger::Logf logf_;
  ListenerSettings listenerSettings_;
  logger::Logf keyLogf_;
  logger::Logf statsLogf_;
  qvd::System* sys_ = nullptr;
  std::string goos_;
  std::string profileGOOS_;  // the OS name the profile manager was given
  std::shared_ptr<eventbus::Client> eventClient_;
  health::Tracker health_;
  policyclient::Client* polc_ = nullptr;
  struct {
    std::shared_ptr<usermetric::Gauge> advertisedRoutes;
    std::shared_ptr<usermetric::Gauge> approvedRoutes;
    std::shared_ptr<metrics::MultiLabelMap<serveServiceLabel>> serveBytesInbound;
    std::shared_ptr<metrics::MultiLabelMap<serveServiceLabel>> serveBytesOutbound;
  } metrics_;
  std::shared_ptr<wgengine::Engine> e_;
  std::shared_ptr<ipn::StateStore> store_;
  std::shared_ptr<qvdial::Dialer> dialer_;
  logid::PublicID backendLogID_;
  std::function<void()> unregisterSysPolicyWatch_;
  std::string varRoot_;
  std::shared_ptr<expiryManager> em_;
  std::once_flag shutdownOnce_;
  std::shared_ptr<qvtime::Clock> clock_;
  std::atomic<uint32_t> numClientStatusCalls_{0};
  std::atomic<bool> ignoreControlClientUpdates_{true};
  std::shared_ptr<ExtensionHost> extHost_;
  controlclient::LoginFlags loginFlags_ = 0;
  execqueue::ExecQueue peerWGStateQueue_;
  syncs::AtomicValue<std::shared_ptr<nodeBackend>> currentNodeAtomic_;

  mutable Mutex mu_;
  bool shutdownCalled_ HV_GUARDED_BY(mu_) = false;
  std::unique_ptr<ProfileManager> pm_ HV_GUARDED_BY(mu_);
  std::shared_ptr<controlclient::Client> cc_ HV_GUARDED_BY(mu_);
  ipn::State state_ HV_GUARDED_BY(mu_) = ipn::State::NoState;
  bool blocked_ HV_GUARDED_BY(mu_) = false;
  bool keyExpired_ HV_GUARDED_BY(mu_) = false;
  std::string authURL_ HV_GUARDED_BY(mu_);
  Time authURLTime_ HV_GUARDED_BY(mu_);
  std::shared_ptr<const ipnauth::Actor> authActor_ HV_GUARDED_BY(mu_);
  netmon::StatePtr interfaceState_ HV_GUARDED_BY(mu_);
  ipn::EngineStatus engineStatus_ HV_GUARDED_BY(mu_);
  std::vector<corvcfg::Endpoint> endpoints_ HV_GUARDED_BY(mu_);
  Time lastStatusTime_ HV_GUARDED_BY(mu_);
  // The watch sessions and the last client version (notification_bus.h);
  // made in init(), sent to with mu_ held, its lock is below.
  std::unique_ptr<notificationBus> watchers_;
  // Recorded and read with mu_ held (peer_wg_state.h); its lock is below.
  peerWireGuardStates peerWG_;
  std::shared_ptr<corvcfg::Hostinfo> hostinfo_ HV_GUARDED_BY(mu_);

  // start, control status, network map, login, host info
  ControlClientGen ccGen_ HV_GUARDED_BY(mu_);
  key::MachinePrivate machinePrivKey_ HV_GUARDED_BY(mu_);
  syncs::AtomicValue<std::shared_ptr<const key::MachinePrivate>> machineKeyCache_;
  std::shared_ptr<const conffile::Config> conf_ HV_GUARDED_BY(mu_);
  std::shared_ptr<qvtime::TimerController> nmExpiryTimer_ HV_GUARDED_BY(mu_);
  bool capCorvnetLock_ HV_GUARDED_BY(mu_) = false;
  std::string activeLogin_ HV_GUARDED_BY(mu_);
  int64_t driveGen_ HV_GUARDED_BY(mu_) = 0;
  std::unique_ptr<QueuedDiskCache> diskCache_ HV_GUARDED_BY(mu_);
  std::unique_ptr<NetworkLock> qka_ HV_GUARDED_BY(mu_);
  bool haveEndpoints_ HV_GUARDED_BY(mu_) = false;  // an engine status set endpoints_
  bool egg_ HV_GUARDED_BY(mu_) = false;
  bool refreshAutoExitNode_ HV_GUARDED_BY(mu_) = false;
  syncs::AtomicValue<std::string> pushDeviceToken_;

  // engine reconfiguration and packet filter
  std::atomic<bool> existsPendingAuthReconfig_{false};
  // Replaced with mu_ held (filter_inputs.h); its lock is below.
  filterInputsRecord filterInputs_;
  const std::shared_ptr<dialPlanHolder> dialPlan_ = std::make_shared<dialPlanHolder>();

  // serve (serve_manager.h); made in init(), its lock is below mu_.
  std::shared_ptr<serveManager> serve_;
  // preference edits, system policy and exit nodes
  // Changed with mu_ held (policy_overrides.h); its lock is below.
  policyOverrides policyOverrides_;
  // Written under mu_, read by connection handlers without it.
  std::atomic<bool> sshAtomicBool_{false};
  syncs::AtomicValue<std::shared_ptr<const std::function<bool(const netip::Addr&)>>> containsViaIPFuncAtomic_;
  // Made in init(); its locks are below mu_.
  std::unique_ptr<exitNodeSuggester> exitSuggester_;

  // status, pings, peer API listeners and local TCP handlers
  // The peer API listeners (peerapi_listener.h); made in init(), their lock
  // is below mu_.
  std::unique_ptr<peerAPIListeners> peerAPI_;
  std::unique_ptr<peerAPIListeners> newPeerAPIListeners();
  // Never null after construction.
  syncs::AtomicValue<std::shared_ptr<const std::function<bool(uint16_t)>>> shouldInterceptTCPPortAtomic_;
  // device web client (web_client.h); made in init().
  friend struct testing::WebClientAccess;
  std::shared_ptr<webClient> webClient_;
  std::shared_ptr<webClient> newWebClient();
  // Opens the web client's listeners on the current map's addresses.
  void updateWebClientListenersLocked() HV_REQUIRES(mu_);
  // The SSH server (ssh_server.h); its making lock is above mu_, its record
  // lock below.
  sshServerHolder sshServer_;
  // A debug packet capture in progress; its hook is in the engine.
  syncs::AtomicValue<std::shared_ptr<packet::CaptureSink>> debugSink_;
  // The deadlock watchdog (deadlock_watchdog.h); made in init(), its lock
  // is above mu_ and never taken with it held.
  std::shared_ptr<deadlockWatchdog> deadlock_;
  // Test seam: runs after each home-relay update, with mu_ held.
  syncs::AtomicValue<std::shared_ptr<const std::function<void(const magicsock::HomeZUZUChanged&)>>>
      homeZUZUUpdateTestHook_;

  // debug actions, app connector, advertised routes
  friend struct testing::PeripheryAccess;
  // Made in init() (component_logging.h); its lock is independent of mu_.
  std::shared_ptr<componentDebugLogging> componentLogging_;
  // Its lock is below mu_.
  appcHolder appc_{newAppcConnector};
  void subscribeAppConnector();
  void reconfigAppConnectorLocked(const corvcfg::NodeView& self, const ipn::PrefsView& prefs) HV_REQUIRES(mu_);
  void readvertiseAppConnectorRoutes() HV_EXCLUDES(mu_);
  void onAppConnectorRouteUpdate(const appctype::RouteUpdate& ru);
  void onAppConnectorStoreRoutes(const appctype::RouteInfo& ri) HV_EXCLUDES(mu_);
  Error storeRouteInfo(const appctype::RouteInfo& ri) HV_EXCLUDES(mu_);
  Result<appctype::RouteInfo> readRouteInfoLocked() HV_REQUIRES(mu_);
  Error editAdvertisedRoutes(const std::function<std::optional<std::vector<netip::Prefix>>(
                                 const std::vector<netip::Prefix>& current, Error& err)>& edit) HV_EXCLUDES(mu_);

  drive::Shares driveShares_{*this};

  // Last: destroyed first, so its tasks end before the fields they read.
  tasks::Tracker goTracker_;
};

}  // namespace halvern::ipnlocal
