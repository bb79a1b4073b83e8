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
//
// The remote shell, remote files, messages, forwards and proxy are objects
// of their own, each with its state under its own lock; they reach the
// bridge through MeshServices. The mesh services' locks come before mu_
// (the bridge never calls them with mu_ held); the forwards' and the
// proxy's are innermost (they call nothing of the bridge with theirs held).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/sprintf.h"
#include "base/time.h"
#include "corvcfg/node.h"
#include "halvern/bridge/engine_state_files.h"
#include "halvern/bridge/deskstream_iface.h"
#include "halvern/bridge/deskstream_services.h"
#include "halvern/bridge/forward_table.h"
#include "halvern/bridge/logging.h"
#include "halvern/bridge/mesh_addr.h"
#include "halvern/bridge/mesh_server.h"
#include "halvern/bridge/mesh_services.h"
#include "halvern/bridge/tun.h"
#include "ipn/notify.h"
#include "net/connlimit/conn_limiter.h"
#include "net/connlimit/limits.h"
#include "net/netip/netip.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::ssh {
class Session;
struct ServerOptions;
}  // namespace halvern::ssh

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

class ProxyTool;
class SftpPool;
struct MeshFSLink;
struct deskStreamHost;
struct deskSession;
struct deskViewerSession;
struct deskCtlHello;
struct deskCodecCaps;
struct DeskOpened;
struct DeskPeer;
class DeskCtlWriter;
class DeskSessionHooks;
class PunchKeepalive;
class MeshExecService;
class MeshExecTerminals;
class MeshMsgService;
class MeshFSService;
class MeshFSClient;
class PortForwards;
class LocalProxy;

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
  // The desktop's proxy settings; none: DefaultProxyTool() at first use.
  std::shared_ptr<ProxyTool> proxy_tool;
  // Caps on the connections peers hold on the ingress forwards, per peer
  // address and across all of them.
  connlimit::Limits ingress_limits = connlimit::kIngress;
};

class Bridge : public std::enable_shared_from_this<Bridge>, public DeskServices, private MeshServices {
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
  // For the remote files service: the status document with type
  // "sftpTransfers" and the current transfers (sorted by id here), sent to
  // the listener when one is set; it does not advance eventSeq.
  void EmitSftpTransfers(std::vector<SftpTransferSnapshot> transfers) HV_EXCLUDES(mu_);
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
  void BackendLogKeyed(const std::string& key, std::string_view text) override;
  void BackendLogAlways(std::string_view text);
  void UserLine(std::string_view text) override HV_EXCLUDES(mu_);

  // Documents (each "[]" or "{}" when there is nothing to show).
  std::string Peers() HV_EXCLUDES(mu_);
  std::string SelfStatus() HV_EXCLUDES(mu_);
  std::string CorvnetPrefixesJSON() HV_EXCLUDES(mu_);

  // Exit node and routes; each answers a result envelope.
  std::string SetExitNode(const std::string& id) HV_EXCLUDES(mu_);
  std::string SetAdvertiseExitNode(bool on) HV_EXCLUDES(mu_);
  std::string SetAdvertiseRoutes(const std::string& routes) HV_EXCLUDES(mu_);
  std::string SetAcceptRoutes(bool on) HV_EXCLUDES(mu_);
  std::string ClearRoutePrefs() HV_EXCLUDES(mu_);

  std::string Ping(const std::string& target, int32_t timeout_ms) HV_EXCLUDES(mu_);
  std::string Logout() HV_EXCLUDES(mu_);
  std::string RebindMagicsock() HV_EXCLUDES(mu_);
  std::string NetworkChanged() HV_EXCLUDES(mu_);

  std::string CorvdropTargets() HV_EXCLUDES(mu_);
  std::string CorvdropSend(const std::string& peer_id, const std::string& path, const std::string& name)
      HV_EXCLUDES(mu_);
  std::string CorvdropIncoming() HV_EXCLUDES(mu_);
  std::string CorvdropAccept(const std::string& name, const std::string& save_path) HV_EXCLUDES(mu_);
  std::string CorvdropDelete(const std::string& name) HV_EXCLUDES(mu_);

  std::string SetSystemProxy(bool enable, const std::string& proxy_url) HV_EXCLUDES(mu_);

  void SetSystemDNS(const std::string& servers) HV_EXCLUDES(mu_);
  std::string NativeHTTP(const std::string& method, const std::string& url, const std::string& headers_json,
                         const std::string& body);

  // Port and ingress forwards; each answers a JSON document.
  std::string OpenPortForward(const std::string& host, int32_t port, int32_t requested_local_port);
  std::string ClosePortForward(const std::string& token);
  std::string ActiveForwardsJSON();
  std::string OpenIngressForward(int32_t mesh_port, int32_t local_port);
  std::string CloseIngressForward(const std::string& token);
  std::string OpenIngressUDPForward(int32_t mesh_port, int32_t local_port);
  std::string CloseIngressUDPForward(const std::string& token);

  // The local SOCKS5/HTTP proxy.
  std::string StartProxy(const std::string& mode, const std::string& listen_addr);
  std::string StopProxy();
  std::string ProxyStatus();

  // The remote shell server on mesh port 41641 (mesh_exec.cc); each answers
  // a result document.
  std::string EnableMeshExec(bool enable);
  std::string MeshExecStatus();

  // Terminals on other nodes (mesh_exec_client.cc), each answering a JSON
  // document. Read and Close take only short locks, for the UI thread.
  std::string MeshExecOpen(const std::string& host, int32_t cols, int32_t rows, int32_t timeout_ms,
                           const std::string& display_name);
  std::string MeshExecOpenV2(const std::string& options);
  std::string MeshExecWrite(int32_t session_id, const std::string& data);
  std::string MeshExecResize(int32_t session_id, int32_t cols, int32_t rows);
  std::string MeshExecRead(int32_t session_id);
  std::string MeshExecClose(int32_t session_id);
  std::string MeshExecTerminate(const std::string& options);
  void CloseAllMeshSessions();

  // One-line messages on mesh port 41642 (mesh_msg.cc): the server switch
  // and status answer result documents; the drain takes the inbox ("[]"
  // when empty).
  std::string EnableMeshMsg(bool enable);
  std::string MeshMsgStatus();
  std::string MeshMsgSend(const std::string& host, const std::string& payload, int32_t timeout_ms);
  std::string MeshMsgDrain();

  // Remote files on mesh port 41643 (mesh_fs.cc): the sharing switch (a
  // result document), its status and the write switch.
  std::string EnableMeshFS(bool enable, bool writable, const std::string& root_dir);
  std::string MeshFSStatus();
  std::string SetMeshFSWritable(bool writable);
  // Another device's remote files through pooled sessions (sftp.cc); a port
  // of 0 or less means 41643, a timeout of 0 or less 15 s. Each answers a
  // document; transfers report progress as "sftpTransfers" documents.
  std::string SftpList(const std::string& host, const std::string& remote_path, int32_t port, int32_t timeout_ms);
  std::string SftpStat(const std::string& host, const std::string& remote_path, int32_t port, int32_t timeout_ms);
  std::string SftpMkdir(const std::string& host, const std::string& remote_path, int32_t port, int32_t timeout_ms);
  std::string SftpDelete(const std::string& host, const std::string& remote_path, bool recursive, int32_t port,
                         int32_t timeout_ms);
  std::string SftpRename(const std::string& host, const std::string& old_path, const std::string& new_path,
                         int32_t port, int32_t timeout_ms);
  std::string SftpDownload(const std::string& host, const std::string& remote_path, const std::string& local_path,
                           const std::string& transfer_id, int32_t port, int32_t timeout_ms);
  std::string SftpUpload(const std::string& host, const std::string& local_path, const std::string& remote_path,
                         const std::string& transfer_id, int32_t port, int32_t timeout_ms);
  std::string SftpCancel(const std::string& transfer_id);

  // Loopback ports of this node that peers may reach through its own mesh
  // address (a list of ports as JSON, "[]" for none); kept across restarts.
  std::string SetLoopbackExposure(const std::string& ports_json) HV_EXCLUDES(mu_);
  std::string LoopbackExposureJSON() HV_EXCLUDES(mu_);

  // Desk streaming: the host application's objects (none clears one), and
  // the desk host switch answering a deskStreamJSON document.
  void SetDeskCapturer(std::shared_ptr<DeskCapturer> c) HV_EXCLUDES(mu_);
  void SetDeskHIDInjector(std::shared_ptr<DeskHIDInjector> h) HV_EXCLUDES(mu_);
  void SetDeskClipboard(std::shared_ptr<DeskClipboard> c) HV_EXCLUDES(mu_);
  void SetDeskDragExtractor(std::shared_ptr<DeskDragExtractor> d) HV_EXCLUDES(mu_);
  void SetDeskStreamSink(std::shared_ptr<DeskStreamSink> s) HV_EXCLUDES(mu_);
  void SetDeskAudioCapturer(std::shared_ptr<DeskAudioCapturer> c) HV_EXCLUDES(mu_);
  void SetDeskAudioSink(std::shared_ptr<DeskAudioSink> s) HV_EXCLUDES(mu_);
  void SetDeskLocalDrag(std::shared_ptr<DeskLocalDrag> d) HV_EXCLUDES(mu_);
  void SetDeskViewersListener(std::shared_ptr<DeskViewersListener> l) HV_EXCLUDES(mu_);
  // One encoded frame (Annex B) from the desk capturer and its deskFrameMeta
  // JSON, on the capturer's thread; the bytes are copied before it returns.
  void OnDeskFrame(std::span<const uint8_t> frame, const std::string& meta) HV_EXCLUDES(mu_);
  // One Opus packet from the audio capturer and its deskAudioMeta JSON, on
  // the capturer's thread; never blocks, and the bytes are copied.
  void OnDeskAudio(std::span<const uint8_t> packet, const std::string& meta) HV_EXCLUDES(mu_);
  // A pointer change from the capturer: a BGRA bitmap (empty: only position
  // and visibility changed) and its deskCursorMeta JSON.
  void OnDeskCursor(std::span<const uint8_t> bgra, const std::string& meta) HV_EXCLUDES(mu_);
  void SetCursorListener(std::shared_ptr<CursorListener> l) HV_EXCLUDES(mu_);
  std::string EnableDeskStream(bool enable) HV_EXCLUDES(mu_, desk_switch_mu_);
  std::string DeskStreamStatus() HV_EXCLUDES(mu_);
  // The desk host's viewers, the kick of one of them (refused for a minute
  // afterwards) and the lease that keeps this bridge's host stopped.
  std::string DeskStreamViewers() HV_EXCLUDES(mu_);
  std::string DeskStreamKick(int32_t session) HV_EXCLUDES(mu_);
  // Desk viewer (deskstream_viewer*.cc): connect to a peer's desk host
  // (each answers a JSON document), the session's input and requests, its
  // statistics, and the closes of one session, one window's or all.
  std::string DeskStreamConnect(const std::string& peer, const std::string& relay_json, bool muted);
  std::string DeskStreamConnectDirect(const std::string& peer, const std::string& relay_json, bool muted);
  std::string DeskStreamConnectForEngine(const std::string& peer, const std::string& relay_json,
                                         int64_t engine_token, bool muted);
  std::string DeskStreamConnectOpts(const std::string& peer, const std::string& relay_json, int64_t engine_token,
                                    bool muted, bool view_only, bool direct);
  std::string DeskStreamSendInput(int32_t session, const std::string& msg_json);
  std::string DeskStreamSetViewOnly(int32_t session, bool on);
  std::string DeskStreamNoteFit(int32_t session, const std::string& fit_json);
  // Clipboard sync of a viewer session (deskstream_clipboard*.cc): one
  // "ctl.clipboard" for the host, the host's content as last received
  // ({"text","img","imgHash"}, the image downloaded first), and a local
  // PNG put on the host's clipboard.
  std::string DeskStreamClipboard(int32_t session, const std::string& msg_json);
  std::string DeskStreamClipboardPoll(int32_t session);
  std::string DeskStreamClipboardImage(int32_t session, const std::string& local_path);
  // The host's pointer as the viewer session holds it, with the image when
  // known_id is another shape's (deskstream_cursor.cc).
  std::string DeskStreamCursor(int32_t session, int64_t known_id);
  // Asks this user's online devices to send a wake-on-LAN packet for mac
  // on their networks: {"ok":[names],"failed":[{"name","error"}],"tried",
  // "error"?} (deskstream_wol.cc).
  std::string WakePeer(const std::string& mac) HV_EXCLUDES(mu_);
  std::string DeskStreamStats(int32_t session);
  std::string DeskStreamClose(int32_t session);
  std::string DeskStreamCloseForEngine(int64_t engine_token);
  void CloseAllDeskStreams();
  // Desk files of a viewer session (deskstream_file.cc,
  // deskstream_dragout.cc): send local paths into the host's receive folder,
  // poll and cancel the transfers, ask the host what is being dragged out of
  // its desktop (waits up to 6 s, so not from a GUI thread), and fetch it.
  std::string DeskFileSend(int32_t session, const std::string& paths_json);
  std::string DeskFileTransfersPoll(int32_t session);
  std::string DeskFileCancel(int32_t session, const std::string& transfer_id);
  std::string DeskDragOut(int32_t session);
  std::string DeskDragStage(int32_t session, const std::string& paths_json);
  void EmitCurrentDeskViewers() HV_EXCLUDES(mu_);
  Result<std::string> DeskHostLease(bool wanted, int64_t ttl_sec) HV_EXCLUDES(mu_, desk_switch_mu_);

  // One notification applied to the bridge's state; false ends the watch.
  bool ApplyIPNNotify(const ipn::Notify& n, const std::shared_ptr<MeshServer>& srv) HV_EXCLUDES(mu_);

  // Test access.
  int CloseAllProxyConnsForTest() { return closeAllProxyConns(); }
  std::shared_ptr<PunchKeepalive> PunchForTest() HV_EXCLUDES(mu_);
  // The fallback's target for a mesh destination ("" for none), and the
  // unclaimed-flow decision.
  std::string RouteFallbackForTest(const netip::AddrPort& dst) { return routeFallback(dst); }
  bool ForwardUnclaimedForTest(const netip::AddrPort& dst) { return forwardUnclaimed(dst); }
  std::string EngineDirForTest() HV_EXCLUDES(mu_);
  DeskRegistrations DeskRegistrationsForTest() HV_EXCLUDES(mu_);
  Result<std::unique_ptr<MeshFSLink>> MeshFSDialForTest(const std::string& host, int32_t port);
  const std::shared_ptr<SftpPool>& SftpPoolForTest();
  std::pair<std::string, bool> GrantDeskFileRecvForTest(const std::string& peer, int32_t session) {
    return grantDeskFileRecv(peer, session);
  }
  void RevokeDeskFileRecvForTest(const std::string& peer, int32_t session) { revokeDeskFileRecv(peer, session); }
  // The running desk host (none when stopped), and what a frame's metadata
  // tells it about its capture.
  std::shared_ptr<deskStreamHost> DeskHostForTest() HV_EXCLUDES(mu_);
  void NoteDeskCaptureInfoForTest(const std::string& source, bool hdr) HV_EXCLUDES(mu_);

 private:
  struct Run;
  struct Snapshot;

  Snapshot SnapshotLocked() HV_REQUIRES(mu_);
  void Emit() HV_EXCLUDES(mu_);
  void DeliverPending();
  Time Now() { return clock_->Now(); }
  // Both run on detached tasks that hold the bridge weakly, so a bridge
  // dropped without Down is still destroyed (which ends its run).
  // Cancels the run, wakes its watcher and closes its server on a task of
  // its own; the close's error arrives on the returned queue.
  std::shared_ptr<Chan<Error>> EndRun(const std::shared_ptr<Run>& run) HV_EXCLUDES(mu_);
  static void RunUp(std::weak_ptr<Bridge> weak, std::shared_ptr<Run> run);
  static void WatchIPNBus(std::weak_ptr<Bridge> weak, std::shared_ptr<Run> run);
  void FinishUp(const std::shared_ptr<Run>& run, Result<std::vector<netip::Addr>> ips);
  void CaptureLoginURL(std::string url) HV_EXCLUDES(mu_);
  void ApplyPendingLoginURL() HV_EXCLUDES(mu_);
  void StartHeartbeat(std::shared_ptr<Run> run);
  void ConfigureNetnsBind(int32_t tun_fd);
  // The current run's server, started; an error text ("tunnel not running"
  // or the start's) otherwise.
  Result<std::shared_ptr<MeshServer>> StartedServer() HV_EXCLUDES(mu_);
  bool IsCurrent(const std::shared_ptr<MeshServer>& srv) HV_EXCLUDES(mu_);
  // Network-map cache (the caller holds mu_).
  std::vector<corvcfg::NodeID> SeedNetmapLocked(const ipnstate::Status& st) HV_REQUIRES(mu_);
  void UpsertPeerLocked(const corvcfg::NodeView& n) HV_REQUIRES(mu_);
  void ClearNetmapLocked() HV_REQUIRES(mu_);
  // ApplyIPNNotify's steps; the notes go to the user log once mu_ is free.
  void applyPrefsLocked(const ipn::Prefs& p, std::vector<std::string>* notes) HV_REQUIRES(mu_);
  // The exit node it cleared because it went away; "" for none.
  std::string applyPeersLocked(const ipn::Notify& n, bool seen_before, std::vector<std::string>* notes)
      HV_REQUIRES(mu_);
  void removePeersLocked(const std::vector<corvcfg::NodeID>& removed) HV_REQUIRES(mu_);
  std::string checkExitNodeLocked(const std::vector<corvcfg::NodeView>& current, bool seen_before,
                                  std::vector<std::string>* notes) HV_REQUIRES(mu_);
  void applyStateLocked(ipn::State st, std::vector<std::string>* notes) HV_REQUIRES(mu_);
  // Saves the cleared exit node and tells the engine, off this task.
  void clearLostExitNode(const std::shared_ptr<MeshServer>& srv) HV_EXCLUDES(mu_);
  void RefreshPeers(const std::shared_ptr<MeshServer>& srv, std::vector<corvcfg::NodeID> ids, uint64_t gen);
  void RefreshDNS(const std::shared_ptr<MeshServer>& srv);
  // Route preferences.
  // SetExitNode's parts: the clear, and what the engine says of a newly
  // chosen exit node, for the user log.
  void clearExitNode() HV_EXCLUDES(mu_);
  void logExitNodeStatus(const std::string& id, const ipnstate::Status& st);
  void SaveRoutePrefs(std::optional<bool> advertise_exit = std::nullopt) HV_EXCLUDES(mu_);
  void RestoreRoutePrefs(const std::shared_ptr<MeshServer>& srv, const std::string& dir);
  std::shared_ptr<ProxyTool> Proxies() HV_EXCLUDES(mu_);
  // Puts back desktop proxy settings a crashed run left behind.
  void RecoverSystemProxy();
  // UpWithTUN's work under mu_: on success *out is the new run; a server
  // whose start failed comes back in *failed, to be closed without mu_.
  Error StartLocked(std::string control_url, std::string auth_key, std::string hostname, HandedTun& tun, int32_t mtu,
                    std::shared_ptr<Run>* out, std::shared_ptr<MeshServer>* failed) HV_REQUIRES(mu_);
  void CloseSinkAfterGrace(std::shared_ptr<BackendLogSink> sink);
  // StartLocked's steps: the run's backend log file (the old one closed),
  // the engine's configuration, and the engine made and started (*srv set
  // once made, also when its start fails).
  void openRunLog(const std::string& dir, const std::string& first_line) HV_EXCLUDES(sink_mu_);
  MeshServerConfig serverConfigLocked(const std::string& hostname, const std::string& auth_key,
                                      const std::string& control_url, const std::string& dir) HV_REQUIRES(mu_);
  Error startServer(MeshServerConfig cfg, std::shared_ptr<MeshServer>* srv);

  // Desk host (deskstream.cc).
  void armDeskHostIfWanted() HV_EXCLUDES(mu_);
  void goArmDeskHost();  // armDeskHostIfWanted on a detached task
  void stopDeskStream() HV_EXCLUDES(mu_, desk_switch_mu_);
  // Stops h when it is still the running host; deskWanted stays.
  void stopDeskHost(const std::shared_ptr<deskStreamHost>& h) HV_EXCLUDES(mu_, desk_switch_mu_);
  void stopDeskHostLocked(const std::shared_ptr<deskStreamHost>& h) HV_REQUIRES(desk_switch_mu_) HV_EXCLUDES(mu_);
  void acceptDeskCtlLoop(std::shared_ptr<deskStreamHost> h) HV_EXCLUDES(mu_);
  Result<DeskPeer> authorizeDeskPeer(const Context& ctx, const netio::Addr& remote) HV_EXCLUDES(mu_);
  // Desk host sessions (deskstream_session.cc), viewer list, kick and lease
  // (deskstream_viewers.cc) and remote input (deskstream_hid.cc). They never
  // hold mu_ together with a host's mutex.
  class DeskHostSessions;
  friend std::shared_ptr<DeskSessionHooks> NewDeskSessionHooks(Bridge& b, const std::shared_ptr<deskStreamHost>& h);
  Result<DeskOpened> openDeskSession(const std::shared_ptr<deskStreamHost>& h, std::shared_ptr<DeskCtlWriter> ctl,
                                     const netip::AddrPort& video_dst, const DeskPeer& peer,
                                     const deskCtlHello& hello) HV_EXCLUDES(mu_);
  void closeDeskSession(const std::shared_ptr<deskStreamHost>& h, const std::shared_ptr<deskSession>& s)
      HV_EXCLUDES(mu_);
  // The host stop's part: every session, the video socket and capture.
  void stopDeskSessions(const std::shared_ptr<deskStreamHost>& h) HV_EXCLUDES(mu_);
  Error startDeskVideo(deskStreamHost& h, MeshServer& srv) HV_EXCLUDES(mu_);
  Error startDeskCapture(deskStreamHost& h, DeskCapturer& c, const deskCodecCaps& caps, int64_t display,
                         int64_t fps) HV_EXCLUDES(mu_);
  // A frame's capture source and HDR flag; a change is broadcast.
  void noteDeskCaptureInfo(const std::shared_ptr<deskStreamHost>& h, const std::string& source, bool hdr)
      HV_EXCLUDES(mu_);
  void broadcastDeskCaptureInfo(const std::shared_ptr<deskStreamHost>& h) HV_EXCLUDES(mu_);
  void emitDeskViewers(deskStreamHost& h) HV_EXCLUDES(mu_);
  bool deskPeerKickBlocked(deskStreamHost& h, const DeskPeer& peer) HV_EXCLUDES(mu_);
  void deskLeaseExpire() HV_EXCLUDES(mu_, desk_switch_mu_);
  void injectDeskHID(deskSession& s, std::string_view line) HV_EXCLUDES(mu_);
  void releaseDeskHID(deskSession& s, std::string_view why = "closing") HV_EXCLUDES(mu_);
  // What the desk asks of the bridge (deskstream_services.h).
  deskVideoEnv Env() override;
  TaskGroup& DeskTasks() override;
  std::shared_ptr<DeskCapturer> Capturer() override HV_EXCLUDES(mu_);
  std::shared_ptr<DeskAudioCapturer> AudioCapturer() override HV_EXCLUDES(mu_);
  std::shared_ptr<DeskClipboard> Clipboard() override HV_EXCLUDES(mu_);
  std::shared_ptr<DeskDragExtractor> DragExtractor() override HV_EXCLUDES(mu_);
  std::shared_ptr<DeskLocalDrag> LocalDrag() override HV_EXCLUDES(mu_);
  std::shared_ptr<DeskStreamSink> StreamSink() override HV_EXCLUDES(mu_);
  std::shared_ptr<DeskAudioSink> AudioSink() override HV_EXCLUDES(mu_);
  std::shared_ptr<CursorListener> CursorListen() override HV_EXCLUDES(mu_);
  Result<DeskPeer> WhoIs(const Context& ctx, const netio::Addr& remote) override HV_EXCLUDES(mu_);
  std::string PeerSource(const netio::Addr& remote) override;
  std::shared_ptr<MeshServer> Mesh() override HV_EXCLUDES(mu_);
  Result<std::unique_ptr<MeshFSLink>> RemoteFiles(const Context& ctx, const std::string& host,
                                                  int32_t timeout_ms) override HV_EXCLUDES(mu_);
  friend class DeskDisplayBridge;    // display selection (deskstream_display.h)
  friend void handleDeskHID(deskSession& s, std::string_view line);
  friend void handleDeskViewOnly(deskSession& s, std::string_view line);
  void setDeskViewOnly(deskSession& s, bool on) HV_EXCLUDES(mu_);
  // Stops the capturer unless a session started it again meanwhile.
  void stopDeskCaptureIfIdle(deskStreamHost& h) HV_EXCLUDES(mu_);

  // The local proxy's connections, when the routes change.
  int closeAllProxyConns();

  // The mesh services' part of the bridge: the engine's server, tasks,
  // clock, logs and status documents.
  std::shared_ptr<MeshServer> CurrentServer() override HV_EXCLUDES(mu_);
  MeshRun CurrentRun() override HV_EXCLUDES(mu_);
  std::pair<std::string, std::string> ExitNode() override HV_EXCLUDES(mu_);
  std::string EngineDir() override HV_EXCLUDES(mu_);
  std::shared_ptr<qvtime::Clock> Clock() override { return clock_; }
  std::shared_ptr<TaskGroup> Tasks() override { return tasks_; }
  void StatusChanged() override { Emit(); }
  void QueueTransfers(std::vector<SftpTransferSnapshot> transfers) override HV_EXCLUDES(mu_);
  void DeliverQueued() override { DeliverPending(); }
  // For the desk (MeshPeerSource, MeshFSClient::Dial and the desk inbox
  // grants of MeshFSService).
  std::string meshPeerSource(const netio::Addr& remote);
  Result<std::unique_ptr<MeshFSLink>> meshFSDial(const Context& ctx, const std::string& host, int32_t port,
                                                 int32_t timeout_ms);
  std::pair<std::string, bool> grantDeskFileRecv(const std::string& peer_id, int32_t session_id);
  void revokeDeskFileRecv(const std::string& peer_id, int32_t session_id);
  // Queues the transfer document when a listener is set; the caller delivers.
  void queueSftpTransfersLocked(std::vector<SftpTransferSnapshot> transfers) HV_REQUIRES(mu_);

  // Subnet fallback and keep-alive (subnet_router.cc, punch_keepalive.cc).
  void registerSubnetRouter(const std::shared_ptr<MeshServer>& srv);
  std::string routeFallback(const netip::AddrPort& dst) HV_EXCLUDES(mu_);
  bool forwardUnclaimed(const netip::AddrPort& dst) HV_EXCLUDES(mu_);
  void forwardToLAN(std::shared_ptr<netio::Conn> c, const std::string& target);
  void loadLoopbackExposure(const std::string& dir) HV_REQUIRES(mu_);
  void startPunch(std::shared_ptr<Run> run) HV_REQUIRES(mu_);
  friend class PunchKeepalive;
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
  bool exit_node_confirmed_ HV_GUARDED_BY(mu_) = false;
  // The exit node the bridge cleared itself because it went away; shown
  // until the user selects one or clears the preferences.
  std::string exit_node_lost_ HV_GUARDED_BY(mu_);
  std::string dns_suffix_ HV_GUARDED_BY(mu_);
  std::vector<std::string> dns_servers_ HV_GUARDED_BY(mu_);
  bool zivid_ezu_ HV_GUARDED_BY(mu_) = false;
  std::string system_dns_ HV_GUARDED_BY(mu_);
  bool system_proxy_active_ HV_GUARDED_BY(mu_) = false;
  std::shared_ptr<ProxyTool> proxy_tool_ HV_GUARDED_BY(mu_);
  // The cached network map: absent until the first seed or upsert of a run.
  std::optional<std::map<std::string, corvcfg::NodeView>> netmap_peers_ HV_GUARDED_BY(mu_);
  std::map<std::string, corvcfg::NodeID> netmap_node_ids_ HV_GUARDED_BY(mu_);
  std::vector<std::string> netmap_peer_order_ HV_GUARDED_BY(mu_);
  bool netmap_peer_view_seen_ HV_GUARDED_BY(mu_) = false;
  uint64_t netmap_gen_ HV_GUARDED_BY(mu_) = 0;

  std::vector<uint16_t> loopback_ports_ HV_GUARDED_BY(mu_);
  bool loopback_ports_loaded_ HV_GUARDED_BY(mu_) = false;
  std::shared_ptr<PunchKeepalive> punch_ HV_GUARDED_BY(mu_);
  // The mesh services, each with its own state and locks; made with the
  // bridge and ended by it.
  const std::unique_ptr<MeshExecService> mesh_exec_;
  const std::unique_ptr<MeshExecTerminals> mesh_terminals_;
  const std::unique_ptr<MeshMsgService> mesh_msg_;
  const std::unique_ptr<MeshFSService> mesh_fs_;
  const std::unique_ptr<MeshFSClient> mesh_files_;
  // Port and ingress forwards; its lock is taken inside mu_.
  const std::unique_ptr<PortForwards> forwards_;
  // The local SOCKS5/HTTP proxy; its lock is taken inside mu_.
  const std::unique_ptr<LocalProxy> proxy_;
  // Desk streaming (deskstream*.cc). The switch mutex orders starting and
  // stopping the host; it is taken before mu_.
  Mutex desk_switch_mu_;
  std::shared_ptr<deskStreamHost> desk_stream_ HV_GUARDED_BY(mu_);
  bool desk_wanted_ HV_GUARDED_BY(mu_) = false;
  bool desk_lease_active_ HV_GUARDED_BY(mu_) = false;
  bool desk_lease_wanted_ HV_GUARDED_BY(mu_) = false;
  Time desk_lease_expires_ HV_GUARDED_BY(mu_);
  std::shared_ptr<qvtime::TimerController> desk_lease_timer_ HV_GUARDED_BY(mu_);
  std::shared_ptr<DeskCapturer> desk_capturer_ HV_GUARDED_BY(mu_);
  std::shared_ptr<DeskHIDInjector> desk_hid_ HV_GUARDED_BY(mu_);
  std::shared_ptr<DeskClipboard> desk_clipboard_ HV_GUARDED_BY(mu_);
  std::shared_ptr<DeskDragExtractor> desk_drag_ HV_GUARDED_BY(mu_);
  std::shared_ptr<DeskAudioCapturer> desk_audio_capturer_ HV_GUARDED_BY(mu_);
  std::shared_ptr<DeskStreamSink> desk_sink_ HV_GUARDED_BY(mu_);
  std::shared_ptr<DeskAudioSink> desk_audio_sink_ HV_GUARDED_BY(mu_);
  std::shared_ptr<DeskLocalDrag> desk_local_drag_ HV_GUARDED_BY(mu_);
  std::shared_ptr<CursorListener> cursor_listener_ HV_GUARDED_BY(mu_);
  std::shared_ptr<DeskViewersListener> desk_viewers_listener_ HV_GUARDED_BY(mu_);
  // Desk viewer sessions, kicked marks and pending connects; the sink's
  // Start and Stop run under desk_sink_mu_.
  friend class DeskViewerBridge;
  Mutex desk_sink_mu_ HV_ACQUIRED_BEFORE(viewer_sessions_mu_);
  Mutex viewer_sessions_mu_;
  std::map<uint32_t, std::shared_ptr<deskViewerSession>> viewer_sessions_ HV_GUARDED_BY(viewer_sessions_mu_);
  std::map<uint32_t, bool> viewer_kicked_ HV_GUARDED_BY(viewer_sessions_mu_);
  Mutex desk_connects_mu_;
  uint64_t desk_connect_seq_ HV_GUARDED_BY(desk_connects_mu_) = 0;
  std::map<uint64_t, std::pair<int64_t, CancelFunc>> desk_connects_ HV_GUARDED_BY(desk_connects_mu_);
  // Accept loops, relays and handlers of forwards and the proxy; joined
  // when the bridge goes.
  std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>();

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

// The route preferences file, "route_prefs.json" of the engine state directory.
struct RoutePrefs {
  std::vector<std::string> advertise_routes;
  bool advertise_exit = false;
  bool accept_routes = false;
  std::string exit_node_id;
  bool Empty() const { return advertise_routes.empty() && !advertise_exit && !accept_routes && exit_node_id.empty(); }
};
// Whatever decodes; the rest keeps its default.
RoutePrefs ParseRoutePrefs(std::string_view text);
RoutePrefs ReadRoutePrefs(const std::string& engine_dir);
Error WriteRoutePrefs(const std::string& engine_dir, const RoutePrefs& p);
// The stored exit node; empty while the file offers this node as exit node.
std::string PersistedExitNodeID(const std::string& state_dir, const std::string& hostname);
// The prefixes to advertise: the routes (no /0 among them), then both
// default routes when advertise_exit.
Result<std::vector<netip::Prefix>> ParseAdvertiseRoutes(const std::vector<std::string>& routes, bool advertise_exit);
// Found, and whether it offers exit routes.
std::pair<bool, bool> ScanExitNodePeer(const std::vector<corvcfg::NodeView>& peers, const std::string& id);

}  // namespace halvern::bridge
