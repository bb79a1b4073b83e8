// File: halvern/bridge/bridge.h
//
// `Bridge`: the root object a host creates once per process. It starts and
// stops the mesh engine (with or without a TUN device), turns the engine's
// notifications into its own state, reports that state as status documents
// to the host's listener, and keeps the logs the host reads.
//
//   auto b = std::make_shared<Bridge>("/var/lib/app", BridgeOptions{});
//   b->SetListener(listener);
//   if (Error err = b->UpWithTUN(url, "", "", kTUNFdUserspace, 0)) ...
//   b->Down();
//
// Every method may be called from any thread. `mu_` is held only for short
// field updates and across the engine start in UpWithTUN; the listener is
// never called with it held. Documents reach the listener in eventSeq order,
// one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/sprintf.h"
#include "base/time.h"
#include "halvern/bridge/logging.h"
#include "halvern/bridge/mesh_server.h"
#include "ipn/notify.h"
#include "net/netip/netip.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/context.h"

namespace halvern::bridge {

inline constexpr std::string_view kVersion = "halvern/0.3.0";
inline constexpr int32_t kTUNFdNative = -2;
inline constexpr int32_t kTUNFdPacketFlow = -3;
inline constexpr int32_t kTUNFdUserspace = -1;

class StatusListener {
 public:
  virtual ~StatusListener() = default;
  virtual void OnStatus(const std::string& doc) = 0;
};

struct BridgeOptions {
  std::shared_ptr<qvtime::Clock> clock;  // none: the system clock
  MeshServerFactory new_server;          // none: every start fails
  Duration close_timeout = std::chrono::seconds(8);
  Duration grace = std::chrono::seconds(30);
  Duration previous_close_wait = std::chrono::seconds(30);
  Duration heartbeat = std::chrono::seconds(3);  // 0: no crash watchdog
  // The operating system's host name; none: gethostname.
  std::function<std::string()> os_hostname;
  // Process-wide effects of the first start: standard error into
  // "crash.log", and HOME/XDG_CACHE_HOME/TMPDIR when unset.
  bool arm_crash_capture = true;
  bool set_env = true;
  // Where the user config directory is; none: $XDG_CONFIG_HOME or ~/.config.
  std::function<Result<std::string>()> user_config_dir;
};

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  explicit Bridge(std::string state_dir, BridgeOptions opts = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void SetListener(std::shared_ptr<StatusListener> l) HV_EXCLUDES(mu_);
  // No packet-flow device exists on this platform; the flag only picks the
  // error text of the packet-flow mode.
  void SetPacketFlow(bool set) HV_EXCLUDES(mu_);
  // PEM roots the engine trusts beside the system's, for the next start.
  void SetExtraRootCAs(std::string pem) HV_EXCLUDES(mu_);
  static std::string Version() { return std::string(kVersion); }

  Error UpWithTUN(std::string control_url, std::string auth_key, std::string hostname, int32_t tun_fd,
                  int32_t mtu) HV_EXCLUDES(mu_);
  Error Up(std::string control_url, std::string auth_key, std::string hostname) {
    return UpWithTUN(std::move(control_url), std::move(auth_key), std::move(hostname), kTUNFdUserspace, 0);
  }
  Error Down() HV_EXCLUDES(mu_);

  std::string Status() HV_EXCLUDES(mu_);
  std::string TunName() HV_EXCLUDES(mu_);
  std::string Logs(int64_t after) { return logs_.SnapshotJSON(after); }
  void OnDeskCapturerLog(std::string key, std::string_view line);

  // Log functions (the engine gets BackendLine as Logf, UserLine as UserLogf).
  template <typename... A>
  void backendLogf(std::string_view format, const A&... a) {
    BackendLogKeyed(std::string(format), Sprintf(format, a...));
  }
  template <typename... A>
  void userLogf(std::string_view format, const A&... a) {
    UserLine(Sprintf(format, a...));
  }
  void BackendLogKeyed(const std::string& key, std::string_view text);
  void BackendLogAlways(std::string_view text);
  void UserLine(std::string_view text) HV_EXCLUDES(mu_);

  // One notification applied to the bridge's state; false ends the watch.
  bool ApplyIPNNotify(const ipn::Notify& n, const std::shared_ptr<MeshServer>& srv) HV_EXCLUDES(mu_);

  // Test access.
  LogThrottle& ThrottleForTest() { return throttle_; }
  std::string EngineDirForTest() HV_EXCLUDES(mu_);

 private:
  struct Run;
  struct Snapshot;

  Snapshot SnapshotLocked() HV_REQUIRES(mu_);
  void Emit() HV_EXCLUDES(mu_);
  void DeliverPending();
  Time Now() { return clock_->Now(); }
  void RunUp(std::shared_ptr<Run> run);
  void WatchIPNBus(std::shared_ptr<Run> run);
  void CaptureLoginURL(std::string url) HV_EXCLUDES(mu_);
  void ApplyPendingLoginURL() HV_EXCLUDES(mu_);
  void StartHeartbeat(std::shared_ptr<Run> run);
  void ConfigureNetnsBind(int32_t tun_fd);
  // UpWithTUN's work under mu_: on success *out is the new run; a server
  // whose start failed comes back in *failed, to be closed without mu_.
  Error StartLocked(std::string control_url, std::string auth_key, std::string hostname, int32_t tun_fd, int32_t mtu,
                    std::shared_ptr<Run>* out, std::shared_ptr<MeshServer>* failed) HV_REQUIRES(mu_);
  void CloseSinkAfterGrace(std::shared_ptr<BackendLogSink> sink);
  std::shared_ptr<BackendLogSink> Sink() HV_EXCLUDES(sink_mu_);

  const std::string state_dir_;
  const BridgeOptions opts_;
  std::shared_ptr<qvtime::Clock> clock_;
  LogRing logs_;
  LogThrottle throttle_;
  Mutex sink_mu_;
  std::shared_ptr<BackendLogSink> sink_ HV_GUARDED_BY(sink_mu_);

  Mutex mu_;
  std::shared_ptr<StatusListener> listener_ HV_GUARDED_BY(mu_);
  bool packet_flow_ HV_GUARDED_BY(mu_) = false;
  std::string extra_root_cas_ HV_GUARDED_BY(mu_);
  Time started_at_ HV_GUARDED_BY(mu_);
  std::shared_ptr<Run> run_ HV_GUARDED_BY(mu_);
  // A run whose close outlived Down; the next start waits for it.
  std::shared_ptr<Run> closing_ HV_GUARDED_BY(mu_);
  std::string state_ HV_GUARDED_BY(mu_) = "Stopped";
  std::string control_url_ HV_GUARDED_BY(mu_);
  std::string auth_key_ HV_GUARDED_BY(mu_);
  std::string hostname_ HV_GUARDED_BY(mu_);
  std::string login_url_ HV_GUARDED_BY(mu_);
  std::string corv_ipv4_ HV_GUARDED_BY(mu_);
  std::string corv_ipv6_ HV_GUARDED_BY(mu_);
  std::string last_error_ HV_GUARDED_BY(mu_);
  int64_t event_seq_ HV_GUARDED_BY(mu_) = 0;
  std::vector<std::string> advertise_routes_ HV_GUARDED_BY(mu_);
  bool advertise_exit_ HV_GUARDED_BY(mu_) = false;
  std::string exit_node_id_ HV_GUARDED_BY(mu_);
  std::string exit_node_auto_cleared_ HV_GUARDED_BY(mu_);
  bool accept_routes_ HV_GUARDED_BY(mu_) = false;
  std::vector<netip::Prefix> corvnet_prefixes_ HV_GUARDED_BY(mu_);

  // Ordered delivery: documents queue here under mu_, and one caller at a
  // time hands them to the listener outside every lock.
  Mutex deliver_mu_;
  std::deque<std::pair<std::shared_ptr<StatusListener>, std::string>> outbox_ HV_GUARDED_BY(deliver_mu_);
  bool delivering_ HV_GUARDED_BY(deliver_mu_) = false;

  // A login URL logged while UpWithTUN holds mu_ across the start waits here.
  Mutex login_mu_;
  std::optional<std::string> pending_login_url_ HV_GUARDED_BY(login_mu_);
  std::atomic<bool> starting_{false};
};

// The engine state directory: state_dir + "/state", or the user config
// directory's "velmora/state" when state_dir is empty.
Result<std::string> ResolveStateDir(const std::string& state_dir,
                                    const std::function<Result<std::string>()>& user_config_dir = {});
// {"ipv4":..,"ipv6":..} from "velmora.cache.json"; both keys always present.
std::string CachedIPsJSON(const std::string& state_dir);
std::pair<std::string, std::string> ReadCache(const std::string& engine_dir);
Error WriteCache(const std::string& engine_dir, const std::string& ipv4, const std::string& ipv6);
std::string PersistedProfileHostname(const std::string& engine_dir);
std::string DefaultHostname(const std::function<std::string()>& os_hostname, Time now);

}  // namespace halvern::bridge
