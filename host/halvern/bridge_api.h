// File: host/halvern/bridge_api.h
//
// `BridgeApi`: the engine framework's bridge as the app host uses it, one
// operation per message the host sends. Texts are UTF-8; every operation that
// answers a document answers its JSON text, which the host passes on
// unchanged. Every operation may block (the bridge waits for its engine), so
// none is called on the GUI thread. `BridgeLibrary`: the entry points that
// need no bridge, and the making of one.
//
// Listeners are called from the bridge's threads, one document at a time per
// listener.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "halvern/bridge/capi/halvern_desk.h"

namespace velmora::core {

using TextListener = std::function<void(std::string_view)>;

class BridgeApi {
 public:
  virtual ~BridgeApi() = default;

  // Engine lifecycle and state.
  virtual halvern::Error UpWithTUN(const std::string& control_url, const std::string& auth_key,
                                   const std::string& hostname, int32_t tun_fd, int32_t mtu) = 0;
  virtual halvern::Error Down() = 0;
  virtual std::string Status() = 0;
  virtual std::string Version() = 0;
  virtual std::string TunName() = 0;
  virtual std::string CorvnetPrefixesJSON() = 0;
  virtual std::string RebindMagicsock() = 0;
  // Replaces the status listener (none removes it), then emits the current
  // status to it.
  virtual void SetListener(TextListener listener) = 0;
  virtual void SetCursorListener(TextListener listener) = 0;
  virtual void SetDeskViewersListener(TextListener listener) = 0;

  // Peers, routes and account.
  virtual std::string Peers() = 0;
  virtual std::string Ping(const std::string& peer, int32_t timeout_ms) = 0;
  virtual std::string WakePeer(const std::string& mac) = 0;
  virtual std::string SelfStatus() = 0;
  virtual std::string SetExitNode(const std::string& id) = 0;
  virtual std::string SetAdvertiseExitNode(bool on) = 0;
  virtual std::string SetAdvertiseRoutes(const std::string& routes) = 0;
  virtual std::string SetAcceptRoutes(bool on) = 0;
  virtual std::string Logout() = 0;
  virtual std::string ClearRoutePrefs() = 0;
  virtual std::string Logs(int64_t after) = 0;

  // Forwards and the local proxy.
  virtual std::string OpenPortForward(const std::string& host, int32_t port, int32_t requested_local_port) = 0;
  virtual std::string ClosePortForward(const std::string& token) = 0;
  virtual std::string ActiveForwardsJSON() = 0;
  virtual std::string OpenIngressForward(int32_t mesh_port, int32_t local_port) = 0;
  virtual std::string CloseIngressForward(const std::string& token) = 0;
  virtual std::string StartProxy(const std::string& mode, const std::string& listen_addr) = 0;
  virtual std::string StopProxy() = 0;
  virtual std::string ProxyStatus() = 0;
  virtual std::string SetSystemProxy(bool enable, const std::string& proxy_url) = 0;

  // Corvdrop.
  virtual std::string CorvdropTargets() = 0;
  virtual std::string CorvdropSend(const std::string& peer_id, const std::string& file_path,
                                   const std::string& file_name) = 0;
  virtual std::string CorvdropIncoming() = 0;
  virtual std::string CorvdropAccept(const std::string& name, const std::string& save_path) = 0;
  virtual std::string CorvdropDelete(const std::string& name) = 0;

  // Remote files.
  virtual std::string SftpList(const std::string& peer, const std::string& remote_path, int32_t port,
                               int32_t timeout_ms) = 0;
  virtual std::string SftpStat(const std::string& peer, const std::string& remote_path, int32_t port,
                               int32_t timeout_ms) = 0;
  virtual std::string SftpDownload(const std::string& peer, const std::string& remote_path,
                                   const std::string& local_path, const std::string& transfer_id, int32_t port,
                                   int32_t timeout_ms) = 0;
  virtual std::string SftpUpload(const std::string& peer, const std::string& local_path,
                                 const std::string& remote_path, const std::string& transfer_id, int32_t port,
                                 int32_t timeout_ms) = 0;
  virtual std::string SftpCancel(const std::string& transfer_id) = 0;
  virtual std::string SftpDelete(const std::string& peer, const std::string& remote_path, bool recursive, int32_t port,
                                 int32_t timeout_ms) = 0;
  virtual std::string SftpMkdir(const std::string& peer, const std::string& remote_path, int32_t port,
                                int32_t timeout_ms) = 0;
  virtual std::string SftpRename(const std::string& peer, const std::string& old_path, const std::string& new_path,
                                 int32_t port, int32_t timeout_ms) = 0;
  virtual std::string EnableMeshFS(bool enable, bool writable, const std::string& root_dir) = 0;
  virtual std::string MeshFSStatus() = 0;
  virtual std::string SetMeshFSWritable(bool writable) = 0;

  // Remote shell.
  virtual std::string EnableMeshExec(bool enable) = 0;
  virtual std::string MeshExecStatus() = 0;
  virtual std::string MeshExecOpen(const std::string& peer, int32_t cols, int32_t rows, int32_t timeout_ms,
                                   const std::string& display_name) = 0;
  virtual std::string MeshExecOpenV2(const std::string& options_json) = 0;
  virtual std::string MeshExecWrite(int32_t session, const std::string& data_base64) = 0;
  virtual std::string MeshExecResize(int32_t session, int32_t cols, int32_t rows) = 0;
  virtual std::string MeshExecRead(int32_t session) = 0;
  virtual std::string MeshExecClose(int32_t session) = 0;
  virtual std::string MeshExecTerminate(const std::string& options_json) = 0;

  // Messages.
  virtual std::string EnableMeshMsg(bool enable) = 0;
  virtual std::string MeshMsgSend(const std::string& peer, const std::string& json_payload, int32_t timeout_ms) = 0;
  virtual std::string MeshMsgDrain() = 0;

  // Desk media: each setter hands the bridge one object's table (the bridge
  // calls its release when it lets go of it), replacing the earlier one.
  virtual void SetDeskCapturer(const HalvernDeskCapturer& capturer) = 0;
  virtual void SetDeskHIDInjector(const HalvernDeskHIDInjector& injector) = 0;
  virtual void SetDeskClipboard(const HalvernDeskClipboard& clipboard) = 0;
  virtual void SetDeskStreamSink(const HalvernDeskStreamSink& sink) = 0;
  virtual void SetDeskAudioSink(const HalvernDeskAudioSink& sink) = 0;
  virtual void SetDeskAudioCapturer(const HalvernDeskAudioCapturer& capturer) = 0;
  // What the capturers produce; the bytes are copied before they return.
  virtual void OnDeskFrame(std::span<const uint8_t> frame, const std::string& meta) = 0;
  virtual void OnDeskCursor(std::span<const uint8_t> pixels, const std::string& meta) = 0;
  virtual void OnDeskAudio(std::span<const uint8_t> packet, const std::string& meta) = 0;

  // Desk host.
  virtual std::string EnableDeskStream(bool enable) = 0;
  virtual std::string DeskStreamStatus() = 0;
  virtual std::string DeskStreamViewers() = 0;
  virtual std::string DeskStreamKick(int32_t session) = 0;

  // Desk viewer.
  virtual std::string DeskStreamConnectForEngine(const std::string& peer, const std::string& relay_json,
                                                 int64_t engine_token, bool muted) = 0;
  virtual std::string DeskStreamConnectOpts(const std::string& peer, const std::string& relay_json,
                                            int64_t engine_token, bool muted, bool view_only, bool direct) = 0;
  virtual std::string DeskStreamCloseForEngine(int64_t engine_token) = 0;
  virtual std::string DeskStreamClose(int32_t session) = 0;
  virtual std::string DeskStreamSetViewOnly(int32_t session, bool on) = 0;
  virtual std::string DeskStreamSendInput(int32_t session, const std::string& msg_json) = 0;
  virtual std::string DeskStreamNoteFit(int32_t session, const std::string& fit_json) = 0;
  virtual std::string DeskStreamClipboard(int32_t session, const std::string& msg_json) = 0;
  virtual std::string DeskStreamClipboardPoll(int32_t session) = 0;
  virtual std::string DeskStreamClipboardImage(int32_t session, const std::string& local_path) = 0;
  virtual std::string DeskFileSend(int32_t session, const std::string& paths_json) = 0;
  virtual std::string DeskFileTransfersPoll(int32_t session) = 0;
  virtual std::string DeskFileCancel(int32_t session, const std::string& transfer_id) = 0;
  virtual std::string DeskDragOut(int32_t session) = 0;
  virtual std::string DeskDragStage(int32_t session, const std::string& paths_json) = 0;
  virtual std::string DeskStreamStats(int32_t session) = 0;
  virtual std::string DeskStreamCursor(int32_t session, int64_t known_id) = 0;
};

class BridgeLibrary {
 public:
  virtual ~BridgeLibrary() = default;
  // A new bridge over state_dir, or null when none could be made.
  virtual std::unique_ptr<BridgeApi> NewBridge(const std::string& state_dir) = 0;
  // The cached own mesh addresses {"ipv4","ipv6"}, read without an engine.
  virtual std::string CachedIPsJSON(const std::string& state_dir, const std::string& hostname) = 0;
};

}  // namespace velmora::core
