// File: host/halvern/fakebridge/fake_bridge.h
//
// A bridge for tests: records every call, answers what the test set (or a
// plain default), holds chosen calls until released, and calls its
// listeners from threads of its own, as the engine does. `FakeBridgeLibrary`
// makes one, after failing as many creations as it was told to.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "host/halvern/bridge_api.h"

namespace velmora::core {

class FakeBridge final : public BridgeApi {
 public:
  // Releases the desk tables it holds, as the bridge does when it goes.
  ~FakeBridge() override;

  struct Call {
    std::string op;    // the operation's name, as "status" or "upWithTUN"
    std::string args;  // its arguments, joined by ","
  };

  std::vector<Call> Calls();
  size_t CallCount(const std::string& op);
  // What op answers from now on; for UpWithTUN and Down, an error text ("":
  // success).
  void SetAnswer(const std::string& op, std::string answer);
  // Calls of op wait until Release(op).
  void Hold(const std::string& op);
  void Release(const std::string& op);
  // Whether a call of op is waiting in Hold.
  bool Holding(const std::string& op);

  // Sends doc to the listener from a thread of the fake and waits for it;
  // nothing happens while none is set.
  void EmitStatus(const std::string& doc) { Emit(kStatus, doc); }
  void EmitCursor(const std::string& doc) { Emit(kCursor, doc); }
  void EmitDeskViewers(const std::string& doc) { Emit(kViewers, doc); }

  halvern::Error UpWithTUN(const std::string& control_url, const std::string& auth_key, const std::string& hostname,
                           int32_t tun_fd, int32_t mtu) override;
  halvern::Error Down() override;
  std::string Status() override { return Answer("status"); }
  std::string Version() override { return Answer("version"); }
  std::string TunName() override { return Answer("tunName"); }
  std::string CorvnetPrefixesJSON() override { return Answer("corvnetPrefixesJSON"); }
  std::string RebindMagicsock() override { return Answer("rebindMagicsock"); }
  void SetListener(TextListener listener) override;
  void SetCursorListener(TextListener listener) override;
  void SetDeskViewersListener(TextListener listener) override;

  std::string Peers() override { return Answer("peers"); }
  std::string Ping(const std::string& peer, int32_t t) override { return Answer("ping", peer, t); }
  std::string WakePeer(const std::string& mac) override { return Answer("wakePeer", mac); }
  std::string SelfStatus() override { return Answer("selfStatus"); }
  std::string SetExitNode(const std::string& id) override { return Answer("setExitNode", id); }
  std::string SetAdvertiseExitNode(bool on) override { return Answer("setAdvertiseExitNode", on); }
  std::string SetAdvertiseRoutes(const std::string& r) override { return Answer("setAdvertiseRoutes", r); }
  std::string SetAcceptRoutes(bool on) override { return Answer("setAcceptRoutes", on); }
  std::string Logout() override { return Answer("logout"); }
  std::string ClearRoutePrefs() override { return Answer("clearRoutePrefs"); }
  std::string Logs(int64_t after) override { return Answer("logs", after); }

  std::string OpenPortForward(const std::string& h, int32_t p, int32_t l) override {
    return Answer("openPortForward", h, p, l);
  }
  std::string ClosePortForward(const std::string& t) override { return Answer("closePortForward", t); }
  std::string ActiveForwardsJSON() override { return Answer("activeForwardsJSON"); }
  std::string OpenIngressForward(int32_t m, int32_t l) override { return Answer("openIngressForward", m, l); }
  std::string CloseIngressForward(const std::string& t) override { return Answer("closeIngressForward", t); }
  std::string StartProxy(const std::string& m, const std::string& a) override { return Answer("startProxy", m, a); }
  std::string StopProxy() override { return Answer("stopProxy"); }
  std::string ProxyStatus() override { return Answer("proxyStatus"); }
  std::string SetSystemProxy(bool e, const std::string& u) override { return Answer("setSystemProxy", e, u); }

  std::string CorvdropTargets() override { return Answer("corvdropTargets"); }
  std::string CorvdropSend(const std::string& p, const std::string& f, const std::string& n) override {
    return Answer("corvdropSend", p, f, n);
  }
  std::string CorvdropIncoming() override { return Answer("corvdropIncoming"); }
  std::string CorvdropAccept(const std::string& n, const std::string& s) override {
    return Answer("corvdropAccept", n, s);
  }
  std::string CorvdropDelete(const std::string& n) override { return Answer("corvdropDelete", n); }

  std::string SftpList(const std::string& p, const std::string& r, int32_t port, int32_t t) override {
    return Answer("sftpList", p, r, port, t);
  }
  std::string SftpStat(const std::string& p, const std::string& r, int32_t port, int32_t t) override {
    return Answer("sftpStat", p, r, port, t);
  }
  std::string SftpDownload(const std::string& p, const std::string& r, const std::string& l, const std::string& id,
                           int32_t port, int32_t t) override {
    return Answer("sftpDownload", p, r, l, id, port, t);
  }
  std::string SftpUpload(const std::string& p, const std::string& l, const std::string& r, const std::string& id,
                         int32_t port, int32_t t) override {
    return Answer("sftpUpload", p, l, r, id, port, t);
  }
  std::string SftpCancel(const std::string& id) override { return Answer("sftpCancel", id); }
  std::string SftpDelete(const std::string& p, const std::string& r, bool rec, int32_t port, int32_t t) override {
    return Answer("sftpDelete", p, r, rec, port, t);
  }
  std::string SftpMkdir(const std::string& p, const std::string& r, int32_t port, int32_t t) override {
    return Answer("sftpMkdir", p, r, port, t);
  }
  std::string SftpRename(const std::string& p, const std::string& o, const std::string& n, int32_t port,
                         int32_t t) override {
    return Answer("sftpRename", p, o, n, port, t);
  }
  std::string EnableMeshFS(bool e, bool w, const std::string& r) override { return Answer("enableMeshFS", e, w, r); }
  std::string MeshFSStatus() override { return Answer("meshFSStatus"); }
  std::string SetMeshFSWritable(bool w) override { return Answer("setMeshFSWritable", w); }

  std::string EnableMeshExec(bool e) override { return Answer("enableMeshExec", e); }
  std::string MeshExecStatus() override { return Answer("meshExecStatus"); }
  std::string MeshExecOpen(const std::string& p, int32_t c, int32_t r, int32_t t, const std::string& d) override {
    return Answer("meshExecOpen", p, c, r, t, d);
  }
  std::string MeshExecOpenV2(const std::string& o) override { return Answer("meshExecOpenV2", o); }
  std::string MeshExecWrite(int32_t s, const std::string& d) override { return Answer("meshExecWrite", s, d); }
  std::string MeshExecResize(int32_t s, int32_t c, int32_t r) override { return Answer("meshExecResize", s, c, r); }
  std::string MeshExecRead(int32_t s) override { return Answer("meshExecRead", s); }
  std::string MeshExecClose(int32_t s) override { return Answer("meshExecClose", s); }
  std::string MeshExecTerminate(const std::string& o) override { return Answer("meshExecTerminate", o); }

  std::string EnableMeshMsg(bool e) override { return Answer("enableMeshMsg", e); }
  std::string MeshMsgSend(const std::string& p, const std::string& j, int32_t t) override {
    return Answer("meshMsgSend", p, j, t);
  }
  std::string MeshMsgDrain() override { return Answer("meshMsgDrain"); }

  // The tables are kept (the last one of each kind) until replaced or the
  // fake goes; the capture input is recorded as its byte count and metadata.
  void SetDeskCapturer(const HalvernDeskCapturer& c) override { Keep("setDeskCapturer", c); }
  void SetDeskHIDInjector(const HalvernDeskHIDInjector& h) override { Keep("setDeskHIDInjector", h); }
  void SetDeskClipboard(const HalvernDeskClipboard& c) override { Keep("setDeskClipboard", c); }
  void SetDeskStreamSink(const HalvernDeskStreamSink& s) override { Keep("setDeskStreamSink", s); }
  void SetDeskAudioSink(const HalvernDeskAudioSink& s) override { Keep("setDeskAudioSink", s); }
  void SetDeskAudioCapturer(const HalvernDeskAudioCapturer& c) override { Keep("setDeskAudioCapturer", c); }
  void OnDeskFrame(std::span<const uint8_t> f, const std::string& m) override { Answer("onDeskFrame", f.size(), m); }
  void OnDeskCursor(std::span<const uint8_t> p, const std::string& m) override {
    Answer("onDeskCursor", p.size(), m);
  }
  void OnDeskAudio(std::span<const uint8_t> p, const std::string& m) override { Answer("onDeskAudio", p.size(), m); }
  // The table the last call of op handed over (op as "setDeskStreamSink").
  template <typename Table>
  Table Kept(const std::string& op) {
    halvern::MutexLock l(mu_);
    auto it = tables_.find(op);
    return it != tables_.end() ? *static_cast<const Table*>(it->second.table.get()) : Table{};
  }

  std::string EnableDeskStream(bool e) override { return Answer("enableDeskStream", e); }
  std::string DeskStreamStatus() override { return Answer("deskStreamStatus"); }
  std::string DeskStreamViewers() override { return Answer("deskStreamViewers"); }
  std::string DeskStreamKick(int32_t s) override { return Answer("deskStreamKick", s); }
  std::string DeskStreamConnectForEngine(const std::string& p, const std::string& r, int64_t tok, bool m) override {
    return Answer("deskStreamConnectForEngine", p, r, tok, m);
  }
  std::string DeskStreamConnectOpts(const std::string& p, const std::string& r, int64_t tok, bool m, bool v,
                                    bool d) override {
    return Answer("deskStreamConnectOpts", p, r, tok, m, v, d);
  }
  std::string DeskStreamCloseForEngine(int64_t tok) override { return Answer("deskStreamCloseForEngine", tok); }
  std::string DeskStreamClose(int32_t s) override { return Answer("deskStreamClose", s); }
  std::string DeskStreamSetViewOnly(int32_t s, bool on) override { return Answer("deskStreamSetViewOnly", s, on); }
  std::string DeskStreamSendInput(int32_t s, const std::string& m) override {
    return Answer("deskStreamSendInput", s, m);
  }
  std::string DeskStreamNoteFit(int32_t s, const std::string& f) override { return Answer("deskStreamNoteFit", s, f); }
  std::string DeskStreamClipboard(int32_t s, const std::string& m) override {
    return Answer("deskStreamClipboard", s, m);
  }
  std::string DeskStreamClipboardPoll(int32_t s) override { return Answer("deskStreamClipboardPoll", s); }
  std::string DeskStreamClipboardImage(int32_t s, const std::string& p) override {
    return Answer("deskStreamClipboardImage", s, p);
  }
  std::string DeskFileSend(int32_t s, const std::string& p) override { return Answer("deskFileSend", s, p); }
  std::string DeskFileTransfersPoll(int32_t s) override { return Answer("deskFileTransfersPoll", s); }
  std::string DeskFileCancel(int32_t s, const std::string& id) override { return Answer("deskFileCancel", s, id); }
  std::string DeskDragOut(int32_t s) override { return Answer("deskDragOut", s); }
  std::string DeskDragStage(int32_t s, const std::string& p) override { return Answer("deskDragStage", s, p); }
  std::string DeskStreamStats(int32_t s) override { return Answer("deskStreamStats", s); }
  std::string DeskStreamCursor(int32_t s, int64_t k) override { return Answer("deskStreamCursor", s, k); }

 private:
  template <typename... A>
  std::string Answer(const std::string& op, const A&... args) {
    std::ostringstream joined;
    int n = 0;
    ((joined << (n++ ? "," : "") << args), ...);
    return Record(op, joined.str());
  }
  // Records the call, waits while op is held, and returns its answer.
  std::string Record(const std::string& op, std::string args);
  struct KeptTable {
    std::shared_ptr<const void> table;
    std::function<void()> release;
  };
  template <typename Table>
  void Keep(const std::string& op, const Table& t) {
    Record(op, "");
    auto copy = std::make_shared<const Table>(t);
    KeptTable kept{copy, [copy] {
                     if (copy->release != nullptr) copy->release(copy->ctx);
                   }};
    KeptTable old;
    {
      halvern::MutexLock l(mu_);
      old = std::exchange(tables_[op], std::move(kept));
    }
    if (old.release) old.release();
  }
  enum Stream { kStatus, kCursor, kViewers, kStreams };
  void SetListenerOf(Stream s, const std::string& op, TextListener listener);
  void Emit(Stream s, const std::string& doc);

  halvern::Mutex mu_;
  halvern::CondVar cv_;
  std::vector<Call> calls_ HV_GUARDED_BY(mu_);
  std::map<std::string, std::string> answers_ HV_GUARDED_BY(mu_);
  std::set<std::string> held_ HV_GUARDED_BY(mu_);
  std::multiset<std::string> waiting_ HV_GUARDED_BY(mu_);
  TextListener listeners_[kStreams] HV_GUARDED_BY(mu_);
  std::map<std::string, KeptTable> tables_ HV_GUARDED_BY(mu_);
};

class FakeBridgeLibrary final : public BridgeLibrary {
 public:
  explicit FakeBridgeLibrary(int fail_first = 0) : fail_left_(fail_first) {}

  std::unique_ptr<BridgeApi> NewBridge(const std::string& state_dir) override;
  std::string CachedIPsJSON(const std::string& state_dir, const std::string& hostname) override;

  // Creations asked for, failed ones included.
  int Creations() const { return creations_.load(); }
  // The bridge made last (owned by whoever asked for it), or null.
  FakeBridge* Made() const { return made_.load(); }
  std::string LastStateDir();

 private:
  std::atomic<int> fail_left_;
  std::atomic<int> creations_{0};
  std::atomic<FakeBridge*> made_{nullptr};
  halvern::Mutex mu_;
  std::string state_dir_ HV_GUARDED_BY(mu_);
};

}  // namespace velmora::core
