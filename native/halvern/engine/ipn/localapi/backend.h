// File: ipn/localapi/backend.h
//
// The backend operations that local API routes call, and nothing more: the
// local backend implements them; tests use localapitest::FakeBackend.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>
#include <utility>

#include "drive/drive.h"
#include "base/error.h"
#include "base/result.h"
#include "corvcfg/hostinfo.h"
#include "corvcfg/ids.h"
#include "corvcfg/messages.h"
#include "corvcfg/map.h"
#include "corvcfg/node.h"
#include "corvcfg/zuzu.h"
#include "ipn/ipnauth/actor.h"
#include "ipn/cert_pair.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/login_profile.h"
#include "ipn/notify.h"
#include "ipn/prefs.h"
#include "ipn/serve.h"
#include "ipn/start_options.h"
#include "net/httpclient/message.h"
#include "net/netio/conn.h"
#include "net/netio/socket.h"
#include "net/netip/netip.h"
#include "net/netmon/monitor.h"
#include "qka/aum.h"
#include "qka/authority.h"
#include "qka/key.h"
#include "runtime/context.h"
#include "types/apitype/apitype.h"
#include "types/appctype/appctype.h"
#include "types/dnstype/dnstype.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "types/qkatype/qkatype.h"
#include "types/netmap/netmap.h"
#include "util/usermetric/usermetric.h"

namespace halvern::ipnext {
class Extension;
}  // namespace halvern::ipnext

namespace halvern::localapi {

// A serve configuration was written against a tag that is no longer
// current.
const Error& ErrETagMismatch();

// Ends one deadlock check exactly once: when destroyed, unless moved from.
class DeadlockCheckDone {
 public:
  DeadlockCheckDone() = default;
  explicit DeadlockCheckDone(std::function<void()> done) : done_(std::move(done)) {}
  DeadlockCheckDone(DeadlockCheckDone&& o) noexcept : done_(std::exchange(o.done_, nullptr)) {}
  DeadlockCheckDone& operator=(DeadlockCheckDone&& o) noexcept {
    if (this != &o) {
      Done();
      done_ = std::exchange(o.done_, nullptr);
    }
    return *this;
  }
  DeadlockCheckDone(const DeadlockCheckDone&) = delete;
  DeadlockCheckDone& operator=(const DeadlockCheckDone&) = delete;
  ~DeadlockCheckDone() { Done(); }
  // Ends the check now; later calls do nothing.
  void Done() {
    if (auto f = std::exchange(done_, nullptr)) f();
  }

 private:
  std::function<void()> done_;
};

class Backend {
 public:
  // A node and its owner.
  struct WhoIsResult {
    corvcfg::NodeView node;
    corvcfg::UserProfileView profile;
  };
  // Lock updates, newest first, and the error that ended the reading early;
  // the updates read before it are kept.
  struct LockLog {
    std::vector<ipnstate::CorvnetLockUpdate> entries;
    Error err;
  };

  // Receives one notification of a watch; false ends the watch.
  using NotifyReceiver = std::function<bool(const std::shared_ptr<const ipn::Notify>&)>;

  virtual ~Backend() = default;

  // Counts a request in flight until the returned guard goes.
  virtual DeadlockCheckDone CheckDeadlocks() = 0;
  virtual void UpdateStatus(ipnstate::StatusBuilder& sb) = 0;
  // The current preferences without private keys.
  virtual ipn::PrefsView Prefs() = 0;
  virtual Error MaybeClearAppConnector(const ipn::MaskedPrefs& mp) = 0;
  virtual Result<ipn::PrefsView> EditPrefsAs(const ipn::MaskedPrefs& mp, const ipnauth::Actor& actor) = 0;
  // The reason the preferences are not acceptable, or none.
  virtual Error CheckPrefs(const ipn::Prefs& p) = 0;
  // Whether the state store's health warning is raised.
  virtual bool StateStoreUnhealthy() = 0;
  virtual Error Start(const ipn::Options& opts) = 0;
  // actor may be null.
  virtual Error StartLoginInteractiveAs(const Context& ctx, std::shared_ptr<const ipnauth::Actor> actor) = 0;
  virtual Error Logout(const Context& ctx, std::shared_ptr<const ipnauth::Actor> actor) = 0;
  virtual Error ResetAuth() = 0;
  // (whether a configuration file was applied, the failure).
  virtual std::pair<bool, Error> ReloadConfig() = 0;
  virtual void DisconnectControl() = 0;
  // actor may be null. Returns when the watch ends.
  virtual void WatchNotificationsAs(const Context& ctx, std::shared_ptr<const ipnauth::Actor> actor,
                                    ipn::NotifyWatchOpt mask, const std::function<void()>& onWatchAdded,
                                    const NotifyReceiver& fn) = 0;
  virtual Error ResumeWatchNotifications(const Context& ctx, const std::string& sessionID) = 0;
  // The owner of an address (proto "tcp", "udp" or empty); none when
  // unknown.
  virtual std::optional<WhoIsResult> WhoIs(const std::string& proto, const netip::AddrPort& ipp) = 0;
  virtual std::optional<WhoIsResult> WhoIsNodeKey(const key::NodePublic& k) = 0;
  // Capabilities the packet filter grants src (none without a filter).
  virtual std::optional<corvcfg::PeerCapMap> PeerCaps(const netip::Addr& src) = 0;
  virtual std::optional<corvcfg::PeerCapMap> PeerCapsForIP(const netip::Addr& src, const netip::Addr& dst) = 0;
  virtual std::optional<corvcfg::PeerCapMap> PeerCapsForService(const netip::Addr& src,
                                                                const corvcfg::ServiceName& service) = 0;
  virtual Result<httpclient::Response> DoNoiseRequest(httpclient::Request req) = 0;
  // None before the first network map.
  virtual std::shared_ptr<const netmap::NetworkMap> NetMapNoPeers() = 0;
  // Sends device attributes to the coordination server; "not running"
  // without a coordination client.
  virtual Error SetDeviceAttrs(const Context& ctx, const corvcfg::AttrUpdate& attrs) = 0;
  // The engine runs on its userspace TCP/IP stack alone.
  virtual bool IsNetstack() = 0;
  // The user-facing metrics; none when there is no registry.
  virtual usermetric::Registry* UserMetricsRegistry() = 0;
  virtual Error CheckIPForwarding() = 0;
  virtual Error CheckUDPGROForwarding() = 0;
  virtual Error SetUDPGROForwarding() = 0;
  virtual void TryFlushLogs() = 0;
  // The zero time when the component's verbose logging is off.
  virtual Time GetComponentDebugLogging(const std::string& component) = 0;
  // "unknown component %q" for a component without a switch.
  virtual Error SetComponentDebugLogging(const std::string& component, Time until) = 0;
  // The overall health error text, empty when healthy.
  virtual std::string HealthOverallError() = 0;
  // (configuration, its tag).
  virtual Result<std::pair<ipn::ServeConfigView, std::string>> ServeConfigETag() = 0;
  virtual Error SetServeConfig(const ipn::ServeConfig& config, const std::string& etag) = 0;
  virtual std::string OperatorUserID() = 0;
  // A pair for domain valid at least min_validity (0: any valid pair),
  // issued when needed; an error that reports its own HTTP status (a rate
  // limit) keeps it.
  virtual Result<ipn::TLSCertKeyPair> GetCertPEMWithValidity(const Context& ctx, const std::string& domain,
                                                             Duration min_validity) {
    (void)ctx, (void)domain, (void)min_validity;
    return Error::New("cert support not compiled in this build");
  }

  // ---- network, peers, profiles and features
  struct DialPlan {
    netip::AddrPort addr;
    // False: the caller dials the address itself, outside the mesh.
    bool through_mesh = false;
  };
  struct OSDNSConfig {
    std::vector<netip::Addr> Nameservers;
    // Fully qualified, with the trailing dot.
    std::vector<std::string> SearchDomains;
    std::vector<std::string> MatchDomains;
  };
  struct DNSQueryResult {
    std::vector<uint8_t> response;
    std::vector<dnstype::Resolver> resolvers;
  };
  virtual Error SetDNS(const Context& ctx, const std::string& name, const std::string& value) = 0;
  // None without a relay map.
  virtual std::shared_ptr<const corvcfg::ZUZUMap> ZUZUMap() = 0;
  virtual std::optional<corvcfg::Node> PeerByID(corvcfg::NodeID id) = 0;
  virtual std::optional<corvcfg::UserProfile> UserProfile(corvcfg::UserID id) = 0;
  virtual Error SetExpirySooner(const Context& ctx, Time expiry) = 0;
  virtual Result<ipnstate::PingResult> Ping(const Context& ctx, const netip::Addr& ip, const corvcfg::PingType& type,
                                            int size) = 0;
  virtual Result<DialPlan> UserDialPlan(const Context& ctx, const std::string& network,
                                        const std::string& address) = 0;
  virtual Result<std::shared_ptr<netio::Conn>> UserDial(const Context& ctx, const std::string& network,
                                                        const std::string& address) = 0;
  virtual void SetPushDeviceToken(const std::string& token) = 0;
  virtual Result<ipn::PrefsView> SetUseExitNodeEnabled(const ipnauth::Actor& actor, bool enable) = 0;
  // The current local user's profiles.
  virtual std::vector<ipn::LoginProfile> ListProfiles() = 0;
  virtual Error NewProfile() = 0;
  virtual ipn::LoginProfile CurrentProfile() = 0;
  virtual Error SwitchProfile(const ipn::ProfileID& id) = 0;
  // An unknown ID is no error.
  virtual Error DeleteProfile(const ipn::ProfileID& id) = 0;
  virtual Result<OSDNSConfig> GetDNSOSConfig() = 0;
  virtual Result<DNSQueryResult> QueryDNS(const Context& ctx, const std::string& name, uint16_t type) = 0;
  virtual Result<apitype::ExitNodeSuggestionResponse> SuggestExitNodeResponse() = 0;
  // ErrStateNotExist when nothing was stored.
  virtual Result<appctype::RouteInfo> ReadRouteInfo() = 0;

  // ---- debugging
  // Sends n to every watcher of the notification bus.
  virtual void SendNotify(const ipn::Notify& n) = 0;
  virtual Error DebugRebind() = 0;
  virtual Error DebugReSTUN() = 0;
  // The new home relay region.
  virtual Result<int> DebugFailoverZUZU() = 0;
  virtual Error DebugPickNewZUZU() = 0;
  // None before the first network map.
  virtual std::shared_ptr<const netmap::NetworkMap> NetMapWithPeers() = 0;
  // Each peer's node key to its discovery key, in their text forms.
  virtual Result<std::map<std::string, std::string>> DebugPeerDiscoKeys() = 0;
  virtual Error DebugBreakZUZUConns() = 0;
  virtual Error DebugRotateDiscoKey() = 0;
  virtual Error DebugSetHomeless(bool homeless) = 0;
  virtual Error DebugForcePreferZUZU(int region) = 0;
  virtual void ClearNetmapCache(const Context& ctx) = 0;
  // In address order.
  virtual Result<std::vector<netip::Addr>> DebugPeerRelayServers() = 0;
  virtual Error DebugForceNetmapUpdate() = 0;
  // Through the engine's TCP connection breaker, which refuses outside
  // development builds; "TCP connection breaking not available on this
  // platform" without one.
  virtual Error DebugBreakTCPConns() = 0;
  // The state directory, or the shared application directory without one.
  virtual std::string StateDir() = 0;
  // The control knobs as one JSON object.
  virtual std::string ControlKnobsJSON() = 0;
  virtual Error SetDevStateStore(const std::string& key, const std::string& value) = 0;
  // The peer transport's recorded endpoint changes of the peer owning ip, as
  // JSON.
  virtual Result<std::string> PeerEndpointChangesJSON(const Context& ctx, const netip::Addr& ip) = 0;
  virtual Result<std::shared_ptr<netio::Conn>> SystemDial(const Context& ctx, const std::string& network,
                                                          const std::string& address) = 0;
  // The socket hook for dials to peers; none when the platform gives none.
  virtual netio::Control PeerDialControlFunc() = 0;
  // The network monitor; none when the engine has none.
  virtual std::shared_ptr<netmon::Monitor> NetMon() = 0;
  // The active extension of that concrete type; none without one.
  virtual std::shared_ptr<ipnext::Extension> FindExtension(std::type_index) { return nullptr; }

  // ---- network lock
  // Never fails.
  virtual ipnstate::CorvnetLockStatus CorvnetLockStatus() = 0;
  // support_disablement may be empty.
  virtual Error CorvnetLockInit(const std::vector<qka::Key>& keys,
                                const std::vector<std::vector<uint8_t>>& disablement_values,
                                std::span<const uint8_t> support_disablement) = 0;
  // rotation_public may be empty.
  virtual Error CorvnetLockSign(const key::NodePublic& node_key, std::span<const uint8_t> rotation_public) = 0;
  virtual Error CorvnetLockModify(const std::vector<qka::Key>& add_keys, const std::vector<qka::Key>& remove_keys) = 0;
  virtual Error CorvnetLockDisable(std::span<const uint8_t> secret) = 0;
  virtual Error CorvnetLockForceLocalDisable() = 0;
  // At most max_entries updates.
  virtual LockLog CorvnetLockLog(int max_entries) = 0;
  // The serialised node-key signatures made by the trusted key key_id.
  virtual Result<std::vector<std::vector<uint8_t>>> CorvnetLockAffectedSigs(std::span<const uint8_t> key_id) = 0;
  // fork_from all zero: the authority chooses the fork point.
  virtual Result<qka::AUM> CorvnetLockGenerateRecoveryAUM(const std::vector<qkatype::KeyID>& remove_keys,
                                                          const qka::AUMHash& fork_from) = 0;
  virtual Result<qka::AUM> CorvnetLockCosignRecoveryAUM(const qka::AUM& aum) = 0;
  virtual Error CorvnetLockSubmitRecoveryAUM(const qka::AUM& aum) = 0;
  // The wrapped key holds a private key: the caller wipes it after use.
  virtual Result<std::string> CorvnetLockWrapPreauthKey(const std::string& preauth_key,
                                                       const key::NLPrivate& qka_key) = 0;
  // Never fails: problems are reported inside the result.
  virtual qka::DeeplinkValidationResult CorvnetLockVerifySigningDeeplink(const std::string& url) = 0;

  // ---- drive shares; without a drive component sharing is off.
  virtual Error DriveSetServerAddr(const std::string&) { return drive::ErrDriveNotEnabled(); }
  virtual bool DriveSharingEnabled() { return false; }
  virtual std::vector<drive::Share> DriveGetShares() { return {}; }
  virtual Error DriveSetShare(drive::Share) { return drive::ErrDriveNotEnabled(); }
  virtual Error DriveRenameShare(const std::string&, const std::string&) { return drive::ErrDriveNotEnabled(); }
  virtual Error DriveRemoveShare(const std::string&) { return drive::ErrDriveNotEnabled(); }
};

}  // namespace halvern::localapi
