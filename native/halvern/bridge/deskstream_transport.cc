#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_internal.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_tcp_frame.h"
#include "halvern/bridge/deskstream_video.h"
#include "halvern/bridge/deskstream_video_host.h"
#include "net/netio/accept_loop.h"
#include "types/logger/lines.h"

namespace halvern::bridge {
namespace {

// Connection deadlines are wall-clock times of the system, whatever clock paces.
constexpr Duration kDeskVideoWriteTimeout = 5 * kSecond;

int64_t Micros(Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

class UDPTransport final : public deskVideoTransport {
 public:
  UDPTransport(deskVideoEnv env, std::shared_ptr<netio::PacketConn> video)
      : env_(std::move(env)), video_(std::move(video)) {}

  Error Close() override { return Error(); }  // the socket is the host's
  std::string_view kind() const override { return "udp"; }
  Error sendFrame(deskVideoSession& s, const deskOutFrame& f) override {
    sendDeskFrame(env_, *video_, s, f);
    return Error();
  }
  Error sendAudio(deskVideoSession& s, const deskAudioOut& a) override {
    const std::vector<uint8_t> pkt = buildDeskAudioRTP(s, a);
    (void)video_->SetWriteDeadline(Time::Now().Add(kDeskVideoWriteTimeout));
    Result<size_t> n = video_->WriteTo(pkt, s.videoAddr);
    (void)video_->SetWriteDeadline(Time());
    return n.ok() ? Error() : n.error();
  }

 private:
  const deskVideoEnv env_;
  const std::shared_ptr<netio::PacketConn> video_;
};

class TCPTransport final : public deskVideoTransport {
 public:
  TCPTransport(deskVideoEnv env, std::shared_ptr<netio::Conn> conn) : env_(std::move(env)), conn_(std::move(conn)) {}

  Error Close() override {
    if (closed_.exchange(true)) return Error();
    return conn_->Close();
  }
  std::string_view kind() const override { return "tcp"; }

  Error sendFrame(deskVideoSession& s, const deskOutFrame& f) override {
    if (!f.data) return Error();
    HV_ASSIGN_OR_RETURN(std::vector<uint8_t> msg, deskTCPVideoMessage(*f.data, f.ext));
    const int64_t rate = s.paceRate;
    if (msg.size() > kDeskTCPPaceAbove) {
      const Duration wait = pacer_.step(env_.now(), msg.size(), rate);
      deskSleep(*env_.clock, wait);
      s.tcpPacedUs.fetch_add(uint64_t(Micros(wait)));
    }
    const size_t chunk = deskTCPChunkSize(rate);
    const Time start = env_.now();
    for (size_t off = 0; off < msg.size();) {
      if (Error err = conn_->SetWriteDeadline(Time::Now().Add(kDeskVideoWriteTimeout))) return err;
      const size_t n = std::min(chunk, msg.size() - off);
      Result<size_t> w = conn_->Write(std::span<const uint8_t>(msg).subspan(off, n));
      if (!w.ok()) {
        (void)conn_->SetWriteDeadline(Time());
        (void)Close();
        return w.error();
      }
      s.tcpBytesSent.fetch_add(*w);
      off += *w;
    }
    (void)conn_->SetWriteDeadline(Time());
    s.tcpWriteBlockedUs.fetch_add(uint64_t(Micros(env_.now().Sub(start))));
    return Error();
  }

  // A failed audio write does not close the connection: the video writes
  // decide that.
  Error sendAudio(deskVideoSession& s, const deskAudioOut& a) override {
    const std::vector<uint8_t> pkt = buildDeskAudioRTP(s, a);
    const std::vector<uint8_t> msg = deskTCPAudioMessage(pkt);
    HV_RETURN_IF_ERROR(conn_->SetWriteDeadline(Time::Now().Add(kDeskVideoWriteTimeout)));
    for (size_t off = 0; off < msg.size();) {
      Result<size_t> w = conn_->Write(std::span<const uint8_t>(msg).subspan(off));
      if (!w.ok()) {
        (void)conn_->SetWriteDeadline(Time());
        return w.error();
      }
      off += *w;
    }
    (void)conn_->SetWriteDeadline(Time());
    return Error();
  }

 private:
  const deskVideoEnv env_;
  const std::shared_ptr<netio::Conn> conn_;
  std::atomic<bool> closed_{false};
  deskTCPPacer pacer_;  // the sender task's alone
};

}  // namespace

std::shared_ptr<deskVideoTransport> newDeskUDPTransport(const deskVideoEnv& env,
                                                        std::shared_ptr<netio::PacketConn> video) {
  return std::make_shared<UDPTransport>(env, std::move(video));
}

std::shared_ptr<deskVideoTransport> newDeskTCPTransport(const deskVideoEnv& env, std::shared_ptr<netio::Conn> conn) {
  return std::make_shared<TCPTransport>(env, std::move(conn));
}

// ---- the TCP video listener ----

namespace {

constexpr Duration kDeskVideoHelloTimeout = 10 * kSecond;
constexpr size_t kDeskVideoHelloBuffer = 512;

// One accepted connection: a corvnet peer's "video.hello" for a session of
// its own moves that session onto this connection.
void handleDeskVideoTCPConn(Bridge& b, const std::shared_ptr<deskStreamHost>& h, const std::shared_ptr<netio::Conn>& conn,
                            const std::shared_ptr<connlimit::Permit>& permit) {
  const deskVideoEnv env = DeskServices::Of(b).Env();
  Result<DeskPeer> peer = DeskServices::Of(b).WhoIs(h->ctx, conn->RemoteAddr());
  if (!peer.ok()) {
    b.backendLogf("deskstream: rejecting tcp video from %s: %v", conn->RemoteAddr().String(), peer.error());
    (void)conn->Close();
    return;
  }
  (void)conn->SetReadDeadline(Time::Now().Add(kDeskVideoHelloTimeout));
  DeskLineReader reader(conn, kDeskVideoHelloBuffer);
  Result<std::string> line = reader.ReadLine();
  if (!line.ok()) {
    b.backendLogf("deskstream: %s: tcp video hello: %v", peer->name, line.error());
    (void)conn->Close();
    return;
  }
  deskTCPVideoHello hello;
  if (wire::Unmarshal(*line, &hello) || hello.t != "video.hello") {
    b.backendLogf("deskstream: %s: malformed tcp video hello", peer->name);
    (void)conn->Close();
    return;
  }
  (void)conn->SetReadDeadline(Time());
  std::shared_ptr<deskSession> s;
  {
    MutexLock l(h->mu);
    if (auto it = h->sessions.find(uint32_t(hello.sessionId)); hello.sessionId > 0 && it != h->sessions.end()) {
      s = it->second;
    }
  }
  if (!s) {
    b.backendLogf("deskstream: %s: tcp video for unknown session %d", peer->name, hello.sessionId);
    (void)conn->Close();
    return;
  }
  const std::shared_ptr<deskVideoSession> v = s->videoPath();
  if (s->peer.name != peer->name || !v) {
    b.backendLogf("deskstream: %s: tcp video for session %d owned by %s — rejected", peer->name, hello.sessionId,
                  s->peer.name);
    (void)conn->Close();
    return;
  }
  permit->Release();
  if (std::shared_ptr<deskVideoTransport> old = v->swapTransport(newDeskTCPTransport(env, conn))) (void)old->Close();
  h->clearRelayCap(s->id);
  v->probeDirect = false;
  applyDeskIntraRefresh(b, h);
  b.userLogf("deskstream: session %d video over tcp (%s)", s->id, peer->name);
  requestDeskKeyframe(b, *v);
  (void)Select(Recv(h->ctx.Done()), Recv(s->quit));
  (void)conn->Close();
}

}  // namespace

void startDeskVideoTCPAccept(Bridge& b, const std::shared_ptr<deskStreamHost>& h, TaskGroup& g) {
  const std::shared_ptr<netio::Listener> ln = h->videoTCP;
  if (!ln) return;
  Error err = g.TryGo("desk-video-accept", [&b, h, ln, &g] {
    netio::AcceptLoop(
        "deskstream: tcp video", *ln,
        [&](std::shared_ptr<netio::Conn> conn) {
          const netio::Addr remote = conn->RemoteAddr();
          const std::string source = DeskServices::Of(b).PeerSource(remote);
          // Connections that have not named their session yet share the control listener's cap.
          auto permit = std::make_shared<connlimit::Permit>(h->pending.Acquire(source));
          if (!*permit) {
            (void)conn->Close();
            return;
          }
          if (Error e =
                  g.TryGo("desk-video-conn", [&b, h, conn, permit] { handleDeskVideoTCPConn(b, h, conn, permit); })) {
            h->pending.Refuse(source, e);
            (void)conn->Close();
          }
        },
        logger::AsLines(BackendLogfOf(&b)));
  });
  if (err) b.backendLogf("deskstream: tcp video accept: %v", err);
}

}  // namespace halvern::bridge
