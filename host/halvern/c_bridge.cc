#include "host/halvern/c_bridge.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <utility>

#include "halvern/bridge/capi/halvern.h"
#include "host/halvern/no_bridge.h"

namespace velmora::core {
namespace {

// Takes a text the C interface returned; null reads as empty.
std::string Take(char* s) {
  if (s == nullptr) return {};
  std::string out(s);
  HalvernFree(s);
  return out;
}

halvern::Error TakeError(bool ok, char* err) {
  std::string msg = Take(err);
  if (ok) return {};
  return halvern::Error::New(msg.empty() ? "bridge call failed" : msg);
}

// A listener handed to the C interface, freed when the bridge lets go of it.
HalvernStatusListener ToCListener(TextListener fn) {
  HalvernStatusListener l{};
  l.ctx = new TextListener(std::move(fn));
  l.on_status = [](void* ctx, const char* doc) { (*static_cast<TextListener*>(ctx))(doc != nullptr ? doc : ""); };
  l.release = [](void* ctx) { delete static_cast<TextListener*>(ctx); };
  return l;
}

// A cursor or viewer-list listener (C structs of that shape), freed when
// the bridge lets go of it.
template <typename CListener, void (*CListener::*On)(void*, const char*)>
CListener ToCDocListener(TextListener fn) {
  CListener l{};
  l.ctx = new TextListener(std::move(fn));
  l.*On = [](void* ctx, const char* doc) { (*static_cast<TextListener*>(ctx))(doc != nullptr ? doc : ""); };
  l.release = [](void* ctx) { delete static_cast<TextListener*>(ctx); };
  return l;
}

class CBridge final : public BridgeApi {
 public:
  explicit CBridge(HalvernBridge* b) : b_(b) {}

  halvern::Error UpWithTUN(const std::string& control_url, const std::string& auth_key, const std::string& hostname,
                           int32_t tun_fd, int32_t mtu) override {
    char* err = nullptr;
    bool ok = HalvernBridgeUpWithTUN(b_, control_url.c_str(), auth_key.c_str(), hostname.c_str(), tun_fd, mtu, &err);
    return TakeError(ok, err);
  }
  halvern::Error Down() override {
    char* err = nullptr;
    bool ok = HalvernBridgeDown(b_, &err);
    return TakeError(ok, err);
  }
  std::string Status() override { return Take(HalvernBridgeStatus(b_)); }
  std::string Version() override { return Take(HalvernBridgeVersion(b_)); }
  std::string TunName() override { return Take(HalvernBridgeTunName(b_)); }
  std::string CorvnetPrefixesJSON() override { return Take(HalvernBridgeCorvnetPrefixesJSON(b_)); }
  std::string RebindMagicsock() override { return Take(HalvernBridgeRebindMagicsock(b_)); }
  void SetListener(TextListener listener) override {
    if (!listener) {
      HalvernBridgeSetListener(b_, nullptr);
      return;
    }
    HalvernStatusListener l = ToCListener(std::move(listener));
    HalvernBridgeSetListener(b_, &l);
  }
  void SetCursorListener(TextListener listener) override {
    if (!listener) {
      HalvernBridgeSetCursorListener(b_, nullptr);
      return;
    }
    auto l = ToCDocListener<HalvernCursorListener, &HalvernCursorListener::on_cursor>(std::move(listener));
    HalvernBridgeSetCursorListener(b_, &l);
  }
  void SetDeskViewersListener(TextListener listener) override {
    if (!listener) {
      HalvernBridgeSetDeskViewersListener(b_, nullptr);
      return;
    }
    auto l = ToCDocListener<HalvernDeskViewersListener, &HalvernDeskViewersListener::on_desk_viewers>(
        std::move(listener));
    HalvernBridgeSetDeskViewersListener(b_, &l);
  }

  std::string Peers() override { return Take(HalvernBridgePeers(b_)); }
  std::string Ping(const std::string& peer, int32_t timeout_ms) override {
    return Take(HalvernBridgePing(b_, peer.c_str(), timeout_ms));
  }
  std::string WakePeer(const std::string& mac) override { return Take(HalvernBridgeWakePeer(b_, mac.c_str())); }
  std::string SelfStatus() override { return Take(HalvernBridgeSelfStatus(b_)); }
  std::string SetExitNode(const std::string& id) override { return Take(HalvernBridgeSetExitNode(b_, id.c_str())); }
  std::string SetAdvertiseExitNode(bool on) override { return Take(HalvernBridgeSetAdvertiseExitNode(b_, on)); }
  std::string SetAdvertiseRoutes(const std::string& routes) override {
    return Take(HalvernBridgeSetAdvertiseRoutes(b_, routes.c_str()));
  }
  std::string SetAcceptRoutes(bool on) override { return Take(HalvernBridgeSetAcceptRoutes(b_, on)); }
  std::string Logout() override { return Take(HalvernBridgeLogout(b_)); }
  std::string ClearRoutePrefs() override { return Take(HalvernBridgeClearRoutePrefs(b_)); }
  std::string Logs(int64_t after) override { return Take(HalvernBridgeLogs(b_, after)); }

  std::string OpenPortForward(const std::string& host, int32_t port, int32_t requested_local_port) override {
    return Take(HalvernBridgeOpenPortForward(b_, host.c_str(), port, requested_local_port));
  }
  std::string ClosePortForward(const std::string& token) override {
    return Take(HalvernBridgeClosePortForward(b_, token.c_str()));
  }
  std::string ActiveForwardsJSON() override { return Take(HalvernBridgeActiveForwardsJSON(b_)); }
  std::string OpenIngressForward(int32_t mesh_port, int32_t local_port) override {
    return Take(HalvernBridgeOpenIngressForward(b_, mesh_port, local_port));
  }
  std::string CloseIngressForward(const std::string& token) override {
    return Take(HalvernBridgeCloseIngressForward(b_, token.c_str()));
  }
  std::string StartProxy(const std::string& mode, const std::string& listen_addr) override {
    return Take(HalvernBridgeStartProxy(b_, mode.c_str(), listen_addr.c_str()));
  }
  std::string StopProxy() override { return Take(HalvernBridgeStopProxy(b_)); }
  std::string ProxyStatus() override { return Take(HalvernBridgeProxyStatus(b_)); }
  std::string SetSystemProxy(bool enable, const std::string& proxy_url) override {
    return Take(HalvernBridgeSetSystemProxy(b_, enable, proxy_url.c_str()));
  }

  std::string CorvdropTargets() override { return Take(HalvernBridgeCorvdropTargets(b_)); }
  std::string CorvdropSend(const std::string& peer_id, const std::string& file_path,
                           const std::string& file_name) override {
    return Take(HalvernBridgeCorvdropSend(b_, peer_id.c_str(), file_path.c_str(), file_name.c_str()));
  }
  std::string CorvdropIncoming() override { return Take(HalvernBridgeCorvdropIncoming(b_)); }
  std::string CorvdropAccept(const std::string& name, const std::string& save_path) override {
    return Take(HalvernBridgeCorvdropAccept(b_, name.c_str(), save_path.c_str()));
  }
  std::string CorvdropDelete(const std::string& name) override {
    return Take(HalvernBridgeCorvdropDelete(b_, name.c_str()));
  }

  std::string SftpList(const std::string& host, const std::string& path, int32_t port, int32_t timeout_ms) override {
    return Take(HalvernBridgeSftpList(b_, host.c_str(), path.c_str(), port, timeout_ms));
  }
  std::string SftpStat(const std::string& host, const std::string& path, int32_t port, int32_t timeout_ms) override {
    return Take(HalvernBridgeSftpStat(b_, host.c_str(), path.c_str(), port, timeout_ms));
  }
  std::string SftpDownload(const std::string& host, const std::string& remote_path, const std::string& local_path,
                           const std::string& transfer_id, int32_t port, int32_t timeout_ms) override {
    return Take(HalvernBridgeSftpDownload(b_, host.c_str(), remote_path.c_str(), local_path.c_str(),
                                          transfer_id.c_str(), port, timeout_ms));
  }
  std::string SftpUpload(const std::string& host, const std::string& local_path, const std::string& remote_path,
                         const std::string& transfer_id, int32_t port, int32_t timeout_ms) override {
    return Take(HalvernBridgeSftpUpload(b_, host.c_str(), local_path.c_str(), remote_path.c_str(), transfer_id.c_str(),
                                        port, timeout_ms));
  }
  std::string SftpCancel(const std::string& transfer_id) override {
    return Take(HalvernBridgeSftpCancel(b_, transfer_id.c_str()));
  }
  std::string SftpDelete(const std::string& host, const std::string& path, bool recursive, int32_t port,
                         int32_t timeout_ms) override {
    return Take(HalvernBridgeSftpDelete(b_, host.c_str(), path.c_str(), recursive, port, timeout_ms));
  }
  std::string SftpMkdir(const std::string& host, const std::string& path, int32_t port, int32_t timeout_ms) override {
    return Take(HalvernBridgeSftpMkdir(b_, host.c_str(), path.c_str(), port, timeout_ms));
  }
  std::string SftpRename(const std::string& host, const std::string& old_path, const std::string& new_path,
                         int32_t port, int32_t timeout_ms) override {
    return Take(HalvernBridgeSftpRename(b_, host.c_str(), old_path.c_str(), new_path.c_str(), port, timeout_ms));
  }
  std::string EnableMeshFS(bool enable, bool writable, const std::string& root_dir) override {
    return Take(HalvernBridgeEnableMeshFS(b_, enable, writable, root_dir.c_str()));
  }
  std::string MeshFSStatus() override { return Take(HalvernBridgeMeshFSStatus(b_)); }
  std::string SetMeshFSWritable(bool writable) override { return Take(HalvernBridgeSetMeshFSWritable(b_, writable)); }

  std::string EnableMeshExec(bool enable) override { return Take(HalvernBridgeEnableMeshExec(b_, enable)); }
  std::string MeshExecStatus() override { return Take(HalvernBridgeMeshExecStatus(b_)); }
  std::string MeshExecOpen(const std::string& peer, int32_t cols, int32_t rows, int32_t timeout_ms,
                           const std::string& display_name) override {
    return Take(HalvernBridgeMeshExecOpen(b_, peer.c_str(), cols, rows, timeout_ms, display_name.c_str()));
  }
  std::string MeshExecOpenV2(const std::string& options_json) override {
    return Take(HalvernBridgeMeshExecOpenV2(b_, options_json.c_str()));
  }
  std::string MeshExecWrite(int32_t session, const std::string& data_base64) override {
    return Take(HalvernBridgeMeshExecWrite(b_, session, data_base64.c_str()));
  }
  std::string MeshExecResize(int32_t session, int32_t cols, int32_t rows) override {
    return Take(HalvernBridgeMeshExecResize(b_, session, cols, rows));
  }
  std::string MeshExecRead(int32_t session) override { return Take(HalvernBridgeMeshExecRead(b_, session)); }
  std::string MeshExecClose(int32_t session) override { return Take(HalvernBridgeMeshExecClose(b_, session)); }
  std::string MeshExecTerminate(const std::string& options_json) override {
    return Take(HalvernBridgeMeshExecTerminate(b_, options_json.c_str()));
  }

  std::string EnableMeshMsg(bool enable) override { return Take(HalvernBridgeEnableMeshMsg(b_, enable)); }
  std::string MeshMsgSend(const std::string& peer, const std::string& json_payload, int32_t timeout_ms) override {
    return Take(HalvernBridgeMeshMsgSend(b_, peer.c_str(), json_payload.c_str(), timeout_ms));
  }
  std::string MeshMsgDrain() override { return Take(HalvernBridgeMeshMsgDrain(b_)); }

  void SetDeskCapturer(const HalvernDeskCapturer& c) override { HalvernBridgeSetDeskCapturer(b_, &c); }
  void SetDeskHIDInjector(const HalvernDeskHIDInjector& h) override { HalvernBridgeSetDeskHIDInjector(b_, &h); }
  void SetDeskClipboard(const HalvernDeskClipboard& c) override { HalvernBridgeSetDeskClipboard(b_, &c); }
  void SetDeskStreamSink(const HalvernDeskStreamSink& s) override { HalvernBridgeSetDeskStreamSink(b_, &s); }
  void SetDeskAudioSink(const HalvernDeskAudioSink& s) override { HalvernBridgeSetDeskAudioSink(b_, &s); }
  void SetDeskAudioCapturer(const HalvernDeskAudioCapturer& c) override {
    HalvernBridgeSetDeskAudioCapturer(b_, &c);
  }
  void OnDeskFrame(std::span<const uint8_t> frame, const std::string& meta) override {
    HalvernBridgeOnDeskFrame(b_, frame.data(), frame.size(), meta.c_str());
  }
  void OnDeskCursor(std::span<const uint8_t> bgra, const std::string& meta) override {
    HalvernBridgeOnDeskCursor(b_, bgra.data(), bgra.size(), meta.c_str());
  }
  void OnDeskAudio(std::span<const uint8_t> packet, const std::string& meta) override {
    HalvernBridgeOnDeskAudio(b_, packet.data(), packet.size(), meta.c_str());
  }

  std::string EnableDeskStream(bool enable) override { return Take(HalvernBridgeEnableDeskStream(b_, enable)); }
  std::string DeskStreamStatus() override { return Take(HalvernBridgeDeskStreamStatus(b_)); }
  std::string DeskStreamViewers() override { return Take(HalvernBridgeDeskStreamViewers(b_)); }
  std::string DeskStreamKick(int32_t session) override { return Take(HalvernBridgeDeskStreamKick(b_, session)); }
  std::string DeskStreamConnectForEngine(const std::string& peer, const std::string& relay_json, int64_t engine_token,
                                         bool muted) override {
    return Take(HalvernBridgeDeskStreamConnectForEngine(b_, peer.c_str(), relay_json.c_str(), engine_token, muted));
  }
  std::string DeskStreamConnectOpts(const std::string& peer, const std::string& relay_json, int64_t engine_token,
                                    bool muted, bool view_only, bool direct) override {
    return Take(HalvernBridgeDeskStreamConnectOpts(b_, peer.c_str(), relay_json.c_str(), engine_token, muted,
                                                   view_only, direct));
  }
  std::string DeskStreamCloseForEngine(int64_t engine_token) override {
    return Take(HalvernBridgeDeskStreamCloseForEngine(b_, engine_token));
  }
  std::string DeskStreamClose(int32_t session) override { return Take(HalvernBridgeDeskStreamClose(b_, session)); }
  std::string DeskStreamSetViewOnly(int32_t session, bool on) override {
    return Take(HalvernBridgeDeskStreamSetViewOnly(b_, session, on));
  }
  std::string DeskStreamSendInput(int32_t session, const std::string& msg_json) override {
    return Take(HalvernBridgeDeskStreamSendInput(b_, session, msg_json.c_str()));
  }
  std::string DeskStreamNoteFit(int32_t session, const std::string& fit_json) override {
    return Take(HalvernBridgeDeskStreamNoteFit(b_, session, fit_json.c_str()));
  }
  std::string DeskStreamClipboard(int32_t session, const std::string& msg_json) override {
    return Take(HalvernBridgeDeskStreamClipboard(b_, session, msg_json.c_str()));
  }
  std::string DeskStreamClipboardPoll(int32_t session) override {
    return Take(HalvernBridgeDeskStreamClipboardPoll(b_, session));
  }
  std::string DeskStreamClipboardImage(int32_t session, const std::string& local_path) override {
    return Take(HalvernBridgeDeskStreamClipboardImage(b_, session, local_path.c_str()));
  }
  std::string DeskFileSend(int32_t session, const std::string& paths_json) override {
    return Take(HalvernBridgeDeskFileSend(b_, session, paths_json.c_str()));
  }
  std::string DeskFileTransfersPoll(int32_t session) override {
    return Take(HalvernBridgeDeskFileTransfersPoll(b_, session));
  }
  std::string DeskFileCancel(int32_t session, const std::string& transfer_id) override {
    return Take(HalvernBridgeDeskFileCancel(b_, session, transfer_id.c_str()));
  }
  std::string DeskDragOut(int32_t session) override { return Take(HalvernBridgeDeskDragOut(b_, session)); }
  std::string DeskDragStage(int32_t session, const std::string& paths_json) override {
    return Take(HalvernBridgeDeskDragStage(b_, session, paths_json.c_str()));
  }
  std::string DeskStreamStats(int32_t session) override { return Take(HalvernBridgeDeskStreamStats(b_, session)); }
  std::string DeskStreamCursor(int32_t session, int64_t known_id) override {
    return Take(HalvernBridgeDeskStreamCursor(b_, session, known_id));
  }

 private:
  HalvernBridge* const b_;  // never destroyed, as the C interface has it
};

class CBridgeLibrary final : public BridgeLibrary {
 public:
  std::unique_ptr<BridgeApi> NewBridge(const std::string& state_dir) override {
    HalvernBridge* b = HalvernNewBridge(state_dir.c_str());
    if (b == nullptr) return nullptr;
    return std::make_unique<CBridge>(b);
  }
  std::string CachedIPsJSON(const std::string& state_dir, const std::string& hostname) override {
    return Take(HalvernCachedIPsJSON(state_dir.c_str(), hostname.c_str()));
  }
};

}  // namespace

std::unique_ptr<BridgeLibrary> NewCBridgeLibrary() { return std::make_unique<CBridgeLibrary>(); }

}  // namespace velmora::core
