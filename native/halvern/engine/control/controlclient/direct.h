// File: control/controlclient/direct.h
//
// `Direct`: the single-request client of the coordination server. It holds
// what this node says about itself (persisted identity, host description,
// network conditions, endpoints, discovery key, network-lock head), what it
// learnt of the server (its keys), one HTTPS client and the Noise client.
// It has no loop of its own: the automatic client owns one and drives it.
//
// The setters only record: a changed value reaches the server with the
// next map request.
//
// Threading: every method may be called from any task. `mu_` guards every
// mutable field and is never held across network I/O or a wait; only Close
// holds it while it closes the bus client and the Noise client.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "control/controlclient/noise_client.h"
#include "control/controlclient/options.h"
#include "control/controlclient/register.h"
#include "control/controlclient/settings.h"
#include "control/controlclient/sign.h"
#include "control/controlclient/updaters.h"
#include "corvcfg/hostinfo.h"
#include "corvcfg/map.h"
#include "corvcfg/messages.h"
#include "net/dnscache/resolver.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/netmap/netmap.h"
#include "types/persist/persist.h"
#include "util/singleflight/singleflight.h"

namespace halvern::controlclient {

class Direct;

// Builds a Direct. Errors, checked in this order:
// "controlclient.New: no server URL specified", "controlclient.New: no
// GetMachinePrivateKey specified", "controlclient.New: no Dialer
// specified", "controlclient.New: Dialer has nil NetMon". A missing Bus is
// fatal.
Result<std::shared_ptr<Direct>> NewDirect(const Options& opts);

// The host of the default coordination service (the build setting
// HALVERN_DEFAULT_CONTROL_URL).
const std::string& defaultControlHost();
// Whether server_url names the default coordination service (its host
// appears in the URL), which a tainted client must not reach.
bool namesDefaultControlHost(std::string_view server_url);

class Direct {
 public:
  ~Direct();
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  // Closes the bus client and the Noise client; a failing Noise close is
  // returned at once and the Noise client kept. Otherwise the Noise client
  // is dropped (the next request makes a new one) and idle HTTPS
  // connections are closed.
  Error Close() HV_EXCLUDES(mu_);

  // Each returns whether the stored value changed. The host description is
  // stored without its NetInfo, so a change there alone is no change.
  bool SetHostinfo(const corvcfg::Hostinfo& hi) HV_EXCLUDES(mu_);
  bool SetNetInfo(const corvcfg::NetInfo& ni) HV_EXCLUDES(mu_);
  bool SetQKAHead(const std::string& head) HV_EXCLUDES(mu_);
  void SetDiscoPublicKey(const key::DiscoPublic& k) HV_EXCLUDES(mu_);
  bool SetIPForwardingBroken(bool broken) HV_EXCLUDES(mu_);
  // Order matters: the same endpoints in another order are a change.
  bool SetEndpoints(const std::vector<corvcfg::Endpoint>& eps) HV_EXCLUDES(mu_);

  persist::PersistView GetPersist() HV_EXCLUDES(mu_);
  int64_t controlClientID() const { return control_client_id_; }
  // The server URL is the default service's while QV_PANIC_IF_HIT_MAIN_CONTROL
  // is on: requests to it stop the process.
  bool panicOnUse() const { return panic_on_use_; }

  // Fetches the server's keys unless a legacy key is known already, and
  // stores both. A failed fetch over a connection that an intercepting
  // filter answered raises the Screen Time warning; any other outcome
  // clears it.
  Error fetchServerKeys(const Context& ctx) HV_EXCLUDES(mu_);
  // The server's keys as stored: legacy, then Noise.
  std::pair<key::MachinePublic, key::MachinePublic> serverKeys() HV_EXCLUDES(mu_);

  // The Noise client, created on first use; concurrent first callers share
  // one creation and its result. Fails with "zero serverNoiseKey" before
  // the server's Noise key is known, and with the machine key source's
  // error. Nothing is dialled until its first request.
  Result<std::shared_ptr<NoiseClient>> getNoiseClient() HV_EXCLUDES(mu_);

  // Registration (register.cc). Each is one exchange on "/machine/register",
  // repeated once with a fresh node key when the server asks for one.
  // TryLogin: the auth URL the user must visit, empty when logged in.
  Result<std::string> TryLogin(const Context& ctx, LoginFlags flags) HV_EXCLUDES(mu_);
  // Follows up the auth URL the user was sent to; returns a new one or "".
  Result<std::string> WaitLoginURL(const Context& ctx, const std::string& url) HV_EXCLUDES(mu_);
  // Asks the server to expire the node key, then forgets the persisted
  // identity whatever the outcome.
  Error TryLogout(const Context& ctx) HV_EXCLUDES(mu_);
  Error SetExpirySooner(const Context& ctx, Time expiry) HV_EXCLUDES(mu_);

  // The map long poll: every map the server sends goes to `nu` until the
  // context ends or the stream fails.
  Error PollNetMap(const Context& ctx, NetmapUpdater& nu) HV_EXCLUDES(mu_);
  // A lite update: reports this node's state and reads nothing back.
  Error SendUpdate(const Context& ctx) HV_EXCLUDES(mu_);

  // Publishes a DNS record through the server (for certificate challenges).
  Error SetDNS(const Context& ctx, const corvcfg::SetDNSRequest& req) HV_EXCLUDES(mu_);
  // Sends req over the Noise channel as it is; the caller closes the body.
  Result<httpclient::Response> DoNoiseRequest(httpclient::Request req) HV_EXCLUDES(mu_);
  // Sets device attributes of this node; fails with errNoNodeKey (nothing
  // sent) without a node key.
  Error SetDeviceAttrs(const Context& ctx, const corvcfg::AttrUpdate& attrs) HV_EXCLUDES(mu_);

  // Carries out the server's debug orders; an interrupted sleep returns the
  // context's error.
  Error handleDebugMessage(const Context& ctx, const corvcfg::Debug& debug);
  // Whether the ping request is new (its URL differs from the last one).
  bool isUniquePingRequest(const corvcfg::PingRequest* pr) HV_EXCLUDES(mu_);
  // Answers pr on the shared background workers, in a job that holds
  // shared ownership of what it uses (the HTTP client, the pinger, the
  // handler, the request); only the choice of client happens on the
  // caller's task.
  void answerPing(std::shared_ptr<const corvcfg::PingRequest> pr) HV_EXCLUDES(mu_);

  // Called with a map session's decompression count when it ends.
  void SetMapSessionDoneHookForTest(std::function<void(int64_t ztd_decodes)> f) HV_EXCLUDES(mu_);

 private:
  struct loginOpt {
    LoginFlags Flags = LoginDefault;
    bool Regen = false;
    std::string URL;
    bool Logout = false;
    std::optional<Time> Expiry;
    wire::Bytes OldNodeKeySignature;
  };
  struct loginResult {
    bool mustRegen = false;
    std::string newURL;
    wire::Bytes nks;
    Error err;
  };
  // Holds mu_ only to copy state, store fetched server keys and store the
  // result; two may run at once.
  loginResult doLogin(const Context& ctx, const loginOpt& opt) HV_EXCLUDES(mu_);
  Result<std::string> doLoginOrRegen(const Context& ctx, loginOpt opt) HV_EXCLUDES(mu_);

  friend Result<std::shared_ptr<Direct>> NewDirect(const Options& opts);
  explicit Direct(const Options& opts);

  // One map request (map_request.cc): a long poll when streaming, with
  // every map going to nu; else a lite update (nu absent).
  Error sendMapRequest(const Context& ctx, bool is_streaming, NetmapUpdater* nu) HV_EXCLUDES(mu_);
  // A self node change seen by a map request that started with
  // *request_persist.
  void onSelfNodeChanged(const netmap::NetworkMap& nm, persist::PersistView* request_persist) HV_EXCLUDES(mu_);
  Error setDNSNoise(const Context& ctx, const corvcfg::SetDNSRequest& req) HV_EXCLUDES(mu_);

  // A deep copy of the host description with the current NetInfo.
  corvcfg::Hostinfo hostInfoLocked() const HV_REQUIRES(mu_);
  bool newEndpoints(const std::vector<corvcfg::Endpoint>& eps) HV_EXCLUDES(mu_);

  // Set once, by NewDirect.
  std::shared_ptr<httpclient::Transport> httpc_;
  std::shared_ptr<std::atomic<bool>> intercepted_dial_;  // none with a test HTTPS client
  std::shared_ptr<qvdial::Dialer> dialer_;
  std::shared_ptr<dnscache::Resolver> dns_cache_;
  std::shared_ptr<controlknobs::Knobs> control_knobs_;
  std::string server_url_;
  std::shared_ptr<qvtime::Clock> clock_;
  logger::Logf logf_;
  std::shared_ptr<netmon::Monitor> net_mon_;
  health::Tracker health_;
  std::shared_ptr<const tlsconn::CertPool> extra_root_cas_;
  std::shared_ptr<eventbus::Client> bus_client_;
  std::shared_ptr<eventbus::Publisher<corvcfg::ClientVersion>> client_version_pub_;
  std::shared_ptr<eventbus::Publisher<AutoUpdate>> auto_update_pub_;
  std::shared_ptr<eventbus::Publisher<ControlTime>> control_time_pub_;
  std::function<Result<key::MachinePrivate>()> get_machine_priv_key_;
  std::vector<std::string> debug_flags_;
  std::shared_ptr<Pinger> pinger_;
  std::function<void(const std::string&)> pop_browser_;
  std::shared_ptr<policyclient::Client> polc_;
  httpapi::Handler c2n_handler_;
  bool panic_on_use_ = false;
  std::shared_ptr<ControlDialPlanner> dial_plan_;
  IdentityStoreOpener open_identity_store_;
  int64_t control_client_id_ = 0;

  Mutex mu_;
  key::MachinePublic server_legacy_key_ HV_GUARDED_BY(mu_);
  key::MachinePublic server_noise_key_ HV_GUARDED_BY(mu_);
  key::DiscoPublic disco_pub_key_ HV_GUARDED_BY(mu_);
  bool ip_forward_broken_ HV_GUARDED_BY(mu_) = false;
  singleflight::Group<int, std::shared_ptr<NoiseClient>> sf_group_;  // its own lock
  std::shared_ptr<NoiseClient> noise_client_ HV_GUARDED_BY(mu_);
  persist::PersistView persist_ HV_GUARDED_BY(mu_);
  std::string auth_key_ HV_GUARDED_BY(mu_);
  key::NodePrivate trying_new_key_ HV_GUARDED_BY(mu_);
  Time expiry_ HV_GUARDED_BY(mu_);
  corvcfg::Hostinfo hostinfo_ HV_GUARDED_BY(mu_);
  wire::Ref<corvcfg::NetInfo> netinfo_ HV_GUARDED_BY(mu_);
  std::vector<corvcfg::Endpoint> endpoints_ HV_GUARDED_BY(mu_);
  std::string qka_head_ HV_GUARDED_BY(mu_);
  std::string last_ping_url_ HV_GUARDED_BY(mu_);
  std::string connection_handle_for_test_ HV_GUARDED_BY(mu_);
  std::function<void(int64_t)> map_session_done_for_test_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::controlclient
