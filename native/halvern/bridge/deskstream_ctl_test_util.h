// File: halvern/bridge/deskstream_ctl_test_util.h
//
// Control-channel test helpers: scripted session hooks that record what the
// handshake asked of them, a log that keeps its lines, and a host serving
// one loopback TCP connection at a time with ServeDeskCtlConn. Also used by
// the fuzzers, so it needs no test framework.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/sprintf.h"
#include "halvern/bridge/deskstream_host.h"
#include "net/netio/socket.h"
#include "runtime/task.h"

namespace halvern::bridgetest {

class ScriptedDeskSessions final : public bridge::DeskSessionHooks {
 public:
  // Scripts.
  bool kicked = false;
  Error open_err;
  std::string grant_dir;
  bool drag_out = false;
  // The host the opened session belongs to (none: a session without one).
  std::shared_ptr<bridge::deskStreamHost> host;

  bool Kicked(const bridge::DeskPeer&) override { return kicked; }
  Result<bridge::DeskOpened> Open(const bridge::DeskPeer& peer, const netip::AddrPort& dst,
                                  const bridge::deskCtlHello&, std::shared_ptr<bridge::DeskCtlWriter> ctl) override {
    if (open_err) return open_err;
    bridge::DeskOpened o;
    o.session = std::make_shared<bridge::deskSession>();
    o.session->id = 7;
    o.session->peer = peer;
    if (host) o.session->host = host;
    o.session->ctl = std::move(ctl);
    o.session->setVideoPath(std::make_shared<bridge::deskVideoSession>(7, dst, false));
    o.welcome.sessionId = 7;
    o.welcome.width = 1280;
    o.welcome.height = 720;
    o.welcome.codec = "h264";
    MutexLock l(mu_);
    video_dst_ = dst;
    sessions_.push_back(o.session);
    return o;
  }
  void Close(const std::shared_ptr<bridge::deskSession>&) override {
    MutexLock l(mu_);
    ++closed_;
  }
  void AnnounceViewers() override {
    MutexLock l(mu_);
    ++announced_;
  }
  std::string GrantFileRecv(const bridge::deskSession&) override { return grant_dir; }
  bool DragOutEnabled() override { return drag_out; }
  void StopAll() override {}

  std::shared_ptr<bridge::deskSession> Session() {
    MutexLock l(mu_);
    return sessions_.empty() ? nullptr : sessions_.back();
  }
  int closed() {
    MutexLock l(mu_);
    return closed_;
  }
  int announced() {
    MutexLock l(mu_);
    return announced_;
  }
  netip::AddrPort video_dst() {
    MutexLock l(mu_);
    return video_dst_;
  }

 private:
  Mutex mu_;
  std::vector<std::shared_ptr<bridge::deskSession>> sessions_ HV_GUARDED_BY(mu_);
  int closed_ HV_GUARDED_BY(mu_) = 0;
  int announced_ HV_GUARDED_BY(mu_) = 0;
  netip::AddrPort video_dst_ HV_GUARDED_BY(mu_);
};

class LineLog {
 public:
  logger::Logf Logf() {
    return logger::Logf([this](std::string_view f, logger::Args a) {
      std::string line;
      fmt_internal::Format(line, f, a, nullptr);
      MutexLock l(mu_);
      lines_.push_back(std::move(line));
    });
  }
  std::vector<std::string> Lines() {
    MutexLock l(mu_);
    return lines_;
  }
  bool Has(const std::string& line) {
    for (const std::string& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  bool HasPart(const std::string& part) {
    for (const std::string& l : Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ HV_GUARDED_BY(mu_);
};

// A host that serves each accepted loopback connection with ServeDeskCtlConn.
class DeskCtlHostFixture {
 public:
  std::shared_ptr<ScriptedDeskSessions> sessions = std::make_shared<ScriptedDeskSessions>();
  LineLog log;
  LineLog user_log;
  bridge::DeskCtlHandlers handlers = bridge::DefaultDeskCtlHandlers();
  Error authorize_err;
  Duration hello_timeout = std::chrono::seconds(10);

  DeskCtlHostFixture() {
    ln_ = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    std::tie(ctx_, cancel_) = WithCancel(Background());
  }
  ~DeskCtlHostFixture() {
    cancel_();
    (void)ln_->Close();
    accept_.Join();
    conns_.Wait();
  }

  // Starts serving (after the scripts are set).
  void Serve() {
    deps_.authorize = [this](const Context&, const netio::Addr&) -> Result<bridge::DeskPeer> {
      if (authorize_err) return authorize_err;
      return bridge::DeskPeer{.name = "nodea", .stable_id = "nA"};
    };
    deps_.sessions = sessions;
    deps_.handlers = &handlers;
    deps_.logf = log.Logf();
    deps_.user_logf = user_log.Logf();
    deps_.hello_timeout = hello_timeout;
    accept_ = Go("ctl-accept", [this] {
      for (;;) {
        Result<std::shared_ptr<netio::Conn>> c = ln_->Accept();
        if (!c.ok()) return;
        conns_.Go("ctl-serve", [this, c = *c] { bridge::ServeDeskCtlConn(ctx_, deps_, c); });
      }
    });
  }
  // A viewer's connection, with a read deadline guarding the test.
  std::shared_ptr<netio::Conn> Dial() {
    std::shared_ptr<netio::Conn> c = *netio::DialTCP(Background(), ln_->LocalAddr().ip);
    (void)c->SetReadDeadline(Time::Now().Add(std::chrono::seconds(30)));
    return c;
  }
  void Stop() { cancel_(); }

 private:
  std::shared_ptr<netio::Listener> ln_;
  Context ctx_;
  CancelFunc cancel_;
  bridge::DeskCtlDeps deps_;
  TaskGroup conns_;
  Task accept_;
};

// Everything the peer sends until it closes.
inline std::string ReadToEOF(netio::Conn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    Result<size_t> n = c.Read(buf);
    if (!n.ok()) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// A failed write shows in what the test reads next.
inline void Send(netio::Conn& c, const std::string& s) { (void)c.Write(s); }

// Both ends of a loopback TCP connection: (near, far), far reading with a
// 30-second deadline.
inline std::pair<std::shared_ptr<netio::Conn>, std::shared_ptr<netio::Conn>> LoopbackConnPair() {
  std::shared_ptr<netio::Listener> ln = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  std::shared_ptr<netio::Conn> far = *netio::DialTCP(Background(), ln->LocalAddr().ip);
  std::shared_ptr<netio::Conn> near = *ln->Accept();
  (void)ln->Close();
  (void)far->SetReadDeadline(Time::Now().Add(std::chrono::seconds(30)));
  return {near, far};
}

}  // namespace halvern::bridgetest
