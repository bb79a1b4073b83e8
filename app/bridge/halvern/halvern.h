// File: app/bridge/halvern/halvern.h
//
// `Halvern`: a window's client of the engine plugin. Every operation sends
// one call on "velmora/halvern" and turns the reply into a typed result by
// one of the reply kinds (reply_kinds.h); the streams are views of the
// window's one subscription to "velmora/halvern/events" (event_wire.h).
//
//   Halvern::instance(0).status(this, [this](Result<TunnelStatus> s) { ... });
//
// Every operation takes a context object and a completion. The completion
// runs exactly once, later, on the GUI thread, or never once the context has
// been destroyed (a null context never stops it). Failures are values
// (errors.h); nothing throws. The client caches no reply and never retries.
//
// One instance per window engine token, made on first use and released with
// its window; instances share nothing. GUI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/halvern/desk_records.h"
#include "app/bridge/halvern/event_wire.h"
#include "app/bridge/halvern/files_shell_records.h"
#include "app/bridge/halvern/network_records.h"
#include "app/bridge/halvern/records.h"
#include "app/bridge/halvern/reply_kinds.h"
#include "base/result.h"
#include "host/channel/channel_host.h"

namespace velmora::bridge {

template <typename T>
using Done = std::function<void(halvern::Result<T>)>;
using DoneError = std::function<void(halvern::Error)>;
// For the operations that ignore every failure.
using Then = std::function<void()>;
using MaybeText = std::optional<std::string>;
// Time limits are sent as whole milliseconds, truncated.
using Timeout = std::chrono::duration<double>;

template <typename T>
using StreamHandler = std::function<void(halvern::Result<T>)>;

struct MeshExecOpenRequest {
  std::string host;
  int64_t cols = 80;
  int64_t rows = 24;
  Timeout timeout = std::chrono::seconds(15);
  std::string displayName;
  // Non-empty: resume that session (after, restore go with it).
  std::string resumeToken;
  int64_t after = 0;
  bool restore = false;
};

class Halvern {
 public:
  // The process's channel host and the coordination URL that `up` sends.
  // Releases every instance made before.
  static void Attach(std::shared_ptr<channel::ChannelHost> host, std::string control_url);
  // The instance of the window engine with that token, made on first use.
  static Halvern& instance(int64_t token);
  // Called when the window closes. Replies still on their way to a closed
  // window are dropped, so those calls never complete; a call made on a
  // closed window completes with the channel error "embedded_error". The
  // instance's subscriptions end quietly, and a later use makes a new one.
  static void Release(int64_t token);

  int64_t token() const { return token_; }
  // The coordination URL that `up` sends.
  const std::string& controlUrl() const { return control_url_; }

  // Lifecycle and status.
  void up(std::string authKey, std::string hostname, bool useSystemTun, QObject* ctx, DoneError done);
  void down(QObject* ctx, DoneError done);
  void status(QObject* ctx, Done<TunnelStatus> done);
  void selfStatus(QObject* ctx, Done<SelfStatus> done);
  void peers(QObject* ctx, Done<std::vector<PeerInfo>> done);
  void logout(QObject* ctx, Done<MaybeText> done);
  void deviceId(QObject* ctx, Done<std::string> done);
  void deviceName(QObject* ctx, Done<std::string> done);
  void performUpdate(std::string stagingAppPath, QObject* ctx, DoneError done);
  // Status documents; one that is not a JSON object is an error, and the
  // stream goes on.
  Subscription statusStream(StreamHandler<TunnelStatus> handler);

  // Network and features (network_ops.cc).
  void setAdvertiseRoutes(std::string routes, QObject* ctx, Done<MaybeText> done);
  void setAcceptRoutes(bool enable, QObject* ctx, Done<MaybeText> done);
  void setAdvertiseExitNode(bool enable, QObject* ctx, Done<std::optional<BridgeError>> done);
  void setExitNode(std::string nodeID, QObject* ctx, Done<std::optional<BridgeError>> done);
  void clearRoutePrefs(QObject* ctx, Done<MaybeText> done);
  void startProxy(std::string mode, std::string listenAddr, QObject* ctx, Done<ProxyStatus> done);
  void stopProxy(QObject* ctx, Done<ProxyStatus> done);
  void proxyStatus(QObject* ctx, Done<ProxyStatus> done);
  void setSystemProxy(bool enable, std::string proxyUrl, QObject* ctx, Done<ProxySystemProxyResult> done);
  void openPortForward(std::string host, int64_t port, std::optional<int64_t> localPort, QObject* ctx,
                       Done<PortForward> done);
  void closePortForward(std::string token, QObject* ctx, DoneError done);
  void openIngressForward(int64_t qvnetPort, int64_t localPort, QObject* ctx, Done<std::string> done);
  void closeIngressForward(std::string token, QObject* ctx, Done<std::string> done);
  void activeForwards(QObject* ctx, Done<ActiveForwardsSnapshot> done);
  void ping(std::string target, std::optional<Timeout> timeout, QObject* ctx, Done<PingResult> done);
  void wakePeer(std::string mac, QObject* ctx, Done<WakePeerResult> done);
  void meshMsgSend(std::string host, std::string jsonPayload, QObject* ctx, Done<MeshMsgResult> done);
  void meshMsgDrain(QObject* ctx, Done<std::vector<MeshMsgDrainItem>> done);
  void corvdropSend(std::string peerID, std::string filePath, std::string fileName, QObject* ctx, Done<MaybeText> done);
  void corvdropIncoming(QObject* ctx, Done<std::vector<CorvdropIncoming>> done);
  void corvdropAccept(std::string name, std::string savePath, QObject* ctx, Done<MaybeText> done);
  void corvdropDelete(std::string name, QObject* ctx, Done<MaybeText> done);
  void macosAccessibilityStatus(QObject* ctx, Done<MacAccessibilityStatus> done);

  // Remote desktop (desk_ops.cc).
  void setDeskStreamEnabled(bool enable, QObject* ctx, Done<DeskStreamStatus> done);
  void deskStreamStatus(QObject* ctx, Done<DeskStreamStatus> done);
  void deskStreamViewers(QObject* ctx, Done<DeskViewersSnapshot> done);
  void deskStreamKick(int64_t sessionId, QObject* ctx, Done<bool> done);
  Subscription deskViewersStream(StreamHandler<DeskViewersSnapshot> handler);
  // An empty relayJSON is not sent.
  void deskStreamConnect(std::string peerID, std::string relayJSON, int64_t engineToken, bool muted, bool viewOnly,
                         QObject* ctx, Done<DeskStreamSession> done);
  void deskStreamClose(int64_t sessionId, QObject* ctx, DoneError done);
  void deskStreamSendInput(int64_t sessionId, std::string msgJSON, QObject* ctx, Done<bool> done);
  void deskStreamSetQuality(int64_t sessionId, std::string tier, QObject* ctx, Done<bool> done);
  void deskStreamSetMute(int64_t sessionId, bool muted, QObject* ctx, Done<bool> done);
  // False on a channel error.
  void deskStreamSetViewOnly(int64_t sessionId, bool on, QObject* ctx, Done<bool> done);
  void deskStreamStats(int64_t sessionId, QObject* ctx, Done<DeskStreamStats> done);
  void deskStreamCursor(int64_t sessionId, int64_t knownId, QObject* ctx, Done<DeskStreamCursor> done);
  Subscription cursorStream(StreamHandler<DeskStreamCursor> handler);
  // The PNG of the last decoded frame; none on a channel error ("noFrame").
  void deskStreamGrabFrame(int64_t sessionId, QObject* ctx, Done<std::optional<channel::Bytes>> done);
  void deskStreamNoteFit(int64_t sessionId, std::string fitJSON, QObject* ctx, Then done);
  void deskStreamClipboard(int64_t sessionId, std::string msgJSON, QObject* ctx, Done<bool> done);
  void deskStreamClipboardPoll(int64_t sessionId, QObject* ctx, Done<DeskClipboardPoll> done);
  void deskStreamClipboardImage(int64_t sessionId, std::string localPath, QObject* ctx, Done<bool> done);
  // Never fail: none and false stand for every failure.
  void readLocalClipboardImage(QObject* ctx, Done<std::optional<LocalClipboardImage>> done);
  void setLocalClipboardImage(std::string path, QObject* ctx, Done<bool> done);
  void deskFileSend(int64_t sessionId, std::string pathsJSON, QObject* ctx, Done<DeskFileSendResult> done);
  void deskDragStage(int64_t sessionId, std::string pathsJSON, QObject* ctx, Done<DeskFileSendResult> done);
  void deskDragOut(int64_t sessionId, QObject* ctx, Done<DeskDragOutResult> done);
  void deskFileTransfersPoll(int64_t sessionId, QObject* ctx, Done<std::vector<DeskFileTransfer>> done);
  void deskFileCancel(int64_t sessionId, std::string transferId, QObject* ctx, Done<bool> done);
  void attachDeskEngine(int64_t token, QObject* ctx, DoneError done);
  void detachDeskEngine(int64_t token, QObject* ctx, Then done);

  // Remote files and remote shell (files_shell_ops.cc).
  using Progress = std::function<void(const SftpTransferProgress&)>;
  void sftpList(std::string host, std::string remotePath, int64_t port, Timeout timeout, QObject* ctx,
                Done<SftpListResult> done);
  void sftpStat(std::string host, std::string remotePath, int64_t port, Timeout timeout, QObject* ctx,
                Done<SftpStatResult> done);
  void sftpMkdir(std::string host, std::string remotePath, int64_t port, Timeout timeout, QObject* ctx,
                 Done<MaybeText> done);
  void sftpRename(std::string host, std::string oldPath, std::string newPath, int64_t port, Timeout timeout,
                  QObject* ctx, Done<MaybeText> done);
  void sftpDelete(std::string host, std::string remotePath, bool recursive, int64_t port, Timeout timeout, QObject* ctx,
                  Done<MaybeText> done);
  // progress runs on each change of the transfer's bytes or total until the
  // result; the listening ends with the call, whatever its outcome.
  void sftpUpload(std::string host, std::string localPath, std::string remotePath, std::string transferId, int64_t port,
                  Timeout timeout, Progress progress, QObject* ctx, Done<SftpTransferResult> done);
  void sftpDownload(std::string host, std::string remotePath, std::string localPath, std::string transferId,
                    int64_t port, Timeout timeout, Progress progress, QObject* ctx, Done<SftpTransferResult> done);
  void sftpCancel(std::string transferId, QObject* ctx, Done<bool> done);
  Subscription sftpTransfersStream(std::function<void(const std::vector<SftpTransferProgress>&)> handler);
  void setMeshFSEnabled(bool enable, bool writable, std::string rootDir, QObject* ctx, Done<MeshFSStatus> done);
  void setMeshFSWritable(bool writable, QObject* ctx, Done<MeshFSStatus> done);
  void meshFSStatus(QObject* ctx, Done<MeshFSStatus> done);
  void setMeshExecEnabled(bool enable, QObject* ctx, Done<MeshExecStatus> done);
  void meshExecStatus(QObject* ctx, Done<MeshExecStatus> done);
  void meshExecOpen(MeshExecOpenRequest request, QObject* ctx, Done<MeshSessionResult> done);
  void meshExecRead(int64_t sessionID, QObject* ctx, Done<MeshExecReadResult> done);
  // A StateError when the reply's "ok" is not true.
  void meshExecWrite(int64_t sessionID, std::string data, QObject* ctx, DoneError done);
  void meshExecResize(int64_t sessionID, int64_t cols, int64_t rows, QObject* ctx, DoneError done);
  void meshExecTerminate(std::string host, std::string resumeToken, QObject* ctx, DoneError done);
  void meshExecClose(int64_t sessionID, QObject* ctx, DoneError done);

  Halvern(std::shared_ptr<channel::ChannelHost> host, int64_t token, std::string control_url);

 private:
  using OnReply = std::function<void(const MethodResult&)>;

  // Sends the call; on_reply runs later on the GUI thread (a closed window
  // answers "embedded_error").
  void Invoke(std::string method, channel::Value args, OnReply on_reply);
  // Runs fn later on the GUI thread, unless ctx has gone by then.
  void Later(QObject* ctx, std::function<void()> fn);
  // Invoke, then convert(reply, method) to done, guarded by ctx.
  template <typename T, typename Convert>
  void Run(std::string method, channel::Value args, QObject* ctx, Done<T> done, Convert convert);
  template <typename T, typename FromJson>
  void Document(std::string method, channel::Value args, QObject* ctx, Done<T> done, FromJson from_json);
  void Outcome(std::string method, channel::Value args, QObject* ctx, Done<MaybeText> done);
  void NoResultCall(std::string method, channel::Value args, QObject* ctx, DoneError done);
  void OkCall(std::string method, channel::Value args, QObject* ctx, Done<bool> done);
  void Quiet(std::string method, QObject* ctx, Done<std::string> done);
  void IgnoreAll(std::string method, channel::Value args, QObject* ctx, Then done);
  void SftpTransfer(std::string method, channel::Value args, std::string transferId, Progress progress, QObject* ctx,
                    Done<SftpTransferResult> done);
  // The events of one kind, each read by parse into a record or an error.
  template <typename T, typename Parse>
  Subscription Stream(EventKind kind, StreamHandler<T> handler, Parse parse);

  const std::shared_ptr<channel::ChannelHost> host_;
  const int64_t token_;
  const std::string control_url_;
  const std::shared_ptr<EventWire> wire_;
};

// Wraps fn so that it runs only while ctx lives (always for a null ctx).
template <typename F>
auto Guarded(QObject* ctx, F fn) {
  return [guard = QPointer<QObject>(ctx), guarded = ctx != nullptr, fn = std::move(fn)](auto&&... args) {
    if (guarded && guard.isNull()) return;
    fn(std::forward<decltype(args)>(args)...);
  };
}

template <typename T, typename Convert>
void Halvern::Run(std::string method, channel::Value args, QObject* ctx, Done<T> done, Convert convert) {
  std::string name = method;
  Invoke(std::move(method), std::move(args),
         Guarded(ctx, [name = std::move(name), done = std::move(done),
                       convert = std::move(convert)](const MethodResult& r) { done(convert(r, name)); }));
}

template <typename T, typename FromJson>
void Halvern::Document(std::string method, channel::Value args, QObject* ctx, Done<T> done, FromJson from_json) {
  Run<T>(std::move(method), std::move(args), ctx, std::move(done),
         [from_json](const MethodResult& r, std::string_view m) -> halvern::Result<T> {
           return DocumentReply<T>(r, m, from_json);
         });
}

template <typename T, typename Parse>
Subscription Halvern::Stream(EventKind kind, StreamHandler<T> handler, Parse parse) {
  return wire_->Subscribe([kind, handler = std::move(handler), parse = std::move(parse)](const Event& e) {
    if (e.kind != kind) return;
    if (!e.text) {
      handler(Fail<TypeError>("event is not a text"));
      return;
    }
    handler(parse(*e.text));
  });
}

}  // namespace velmora::bridge
