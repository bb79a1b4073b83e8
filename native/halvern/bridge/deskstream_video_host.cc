#include "halvern/bridge/deskstream_video_host.h"

#include <utility>
#include <vector>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_codec.h"

namespace halvern::bridge {
namespace {

constexpr Duration kDeskCtlWriteTimeout = 2 * kSecond;

class SessionHost final : public deskVideoHost {
 public:
  SessionHost(Bridge& b, std::shared_ptr<deskStreamHost> h, std::shared_ptr<deskSession> s)
      : b_(b), h_(std::move(h)), s_(std::move(s)) {}

  deskPathReading path(const netip::AddrPort& viewer) override {
    std::function<deskPathReading(const netip::AddrPort&)> source;
    {
      MutexLock l(h_->mu);
      source = h_->pathSource;
    }
    return source ? source(viewer) : deskPathReading{};
  }
  void requestKeyframe(deskVideoSession& v) override { requestDeskKeyframe(b_, v); }
  Error sendVideoDirect(deskVideoSession&) override {
    return s_->ctl->WriteTimed(R"({"t":"ctl.video_direct"})", kDeskCtlWriteTimeout);
  }
  std::shared_ptr<deskVideoTransport> directTransport() override {
    std::shared_ptr<netio::PacketConn> pc = videoSocket();
    return pc ? newDeskUDPTransport(DeskServices::Of(b_).Env(), std::move(pc)) : nullptr;
  }
  std::shared_ptr<netio::PacketConn> videoSocket() override {
    MutexLock l(h_->mu);
    return h_->video;
  }
  void applyIntraRefresh() override { applyDeskIntraRefresh(b_, h_); }
  void reseedEstimator(bool joinReady) override {
    if (joinReady) {
      deskJoinDirectReady(b_, h_, *s_);
    } else {
      deskReseedEstimatorForRoute(b_, h_, *s_);
    }
  }

 private:
  Bridge& b_;
  const std::shared_ptr<deskStreamHost> h_;
  const std::shared_ptr<deskSession> s_;
};

// Runs one of a session's video tasks on the bridge's task group; `done`
// closes when it ends, or at once when it cannot start.
void StartSessionTask(Bridge& b, const std::shared_ptr<deskStreamHost>& h, const std::shared_ptr<deskSession>& s,
                      const char* name, DoneChan done,
                      void (*loop)(const deskVideoEnv&, deskVideoSession&, deskVideoHost&, DoneChan)) {
  const std::shared_ptr<deskVideoSession> v = s->videoPath();
  if (!v) {
    done.Close();
    return;
  }
  Error err = DeskServices::Of(b).DeskTasks().TryGo(name, [&b, h, s, v, done, loop] {
    const deskVideoEnv env = DeskServices::Of(b).Env();
    std::unique_ptr<deskVideoHost> host = newDeskVideoHost(b, h, s);
    loop(env, *v, *host, s->quit);
    done.Close();
  });
  if (err) {
    b.backendLogf("deskstream: session %d: %s task: %v", s->id, name, err);
    done.Close();
  }
}

}  // namespace

Bridge* deskBridgeOf(deskSession& s, std::shared_ptr<deskStreamHost>* host) {
  *host = s.host.lock();
  return *host ? (*host)->bridge : nullptr;
}

std::unique_ptr<deskVideoHost> newDeskVideoHost(Bridge& b, const std::shared_ptr<deskStreamHost>& h,
                                                const std::shared_ptr<deskSession>& s) {
  return std::make_unique<SessionHost>(b, h, s);
}

void requestDeskKeyframe(Bridge& b, deskVideoSession& v) {
  v.sendQ.needKeyframe = true;
  std::shared_ptr<DeskCapturer> c = DeskServices::Of(b).Capturer();
  if (!c) return;
  if (Error err = c->RequestKeyframe()) b.backendLogf("deskstream: session %d: request keyframe: %v", v.id, err);
}

int64_t hostMinAckedNativeSeq(deskStreamHost& h) {
  std::vector<std::optional<uint32_t>> acked;
  {
    MutexLock l(h.mu);
    for (const auto& [id, s] : h.sessions) {
      const std::shared_ptr<deskVideoSession> v = s->videoPath();
      acked.push_back(v && v->ack.haveAcked ? std::optional<uint32_t>(v->ack.ackedFrameSeq.load()) : std::nullopt);
    }
  }
  const std::optional<uint32_t> oldest = deskOldestAcked(acked);
  uint32_t native = 0;
  if (!oldest || !h.nativeSeqs.lookup(*oldest, &native)) return -1;
  return native;
}

void attachDeskUDPTransport(deskStreamHost& h, deskSession& s) {
  if (!h.bridge) return;
  const deskVideoEnv env = DeskServices::Of(*h.bridge).Env();
  auto v = std::make_shared<deskVideoSession>(s.id, s.videoAddr, s.directMigrateOK,
                                              std::make_shared<rtp::Sequencer>(s.packetizer.firstSeq));
  v->setPacketizer(newDeskPacketizer(s.packetizer.h265 ? "hevc" : "h264", s.id, v->sequencer()));
  v->paceRate = s.paceRate.load();
  {
    MutexLock l(h.mu);
    v->bwe = h.bwe;
  }
  std::shared_ptr<netio::PacketConn> pc;
  {
    MutexLock l(h.mu);
    pc = h.video;
  }
  if (pc) v->swapTransport(newDeskUDPTransport(env, std::move(pc)));
  s.setVideoPath(std::move(v));
}

void startDeskSender(Bridge& b, const std::shared_ptr<deskStreamHost>& h, const std::shared_ptr<deskSession>& s) {
  StartSessionTask(b, h, s, "desk-sender", s->senderDone, deskSenderLoop);
}

void startDeskResender(Bridge& b, const std::shared_ptr<deskStreamHost>& h, const std::shared_ptr<deskSession>& s) {
  StartSessionTask(b, h, s, "desk-resend", s->resendDone, deskResendLoop);
}

void Bridge::OnDeskFrame(std::span<const uint8_t> frame, const std::string& meta) {
  if (frame.empty()) return;
  std::shared_ptr<deskStreamHost> h;
  {
    MutexLock l(mu_);
    h = desk_stream_;
  }
  if (!h) return;
  Result<deskFrameMeta> m = parseDeskFrameMeta(meta);
  if (!m.ok()) {
    backendLogf("deskstream: malformed frame meta: %v", m.error());
    return;
  }
  noteDeskCaptureInfo(h, m->CaptureSource, m->HDR);
  std::vector<std::shared_ptr<deskVideoSession>> targets;
  bool have_socket = false;
  {
    MutexLock l(h->mu);
    have_socket = h->video != nullptr;
    for (const auto& [id, s] : h->sessions) {
      if (std::shared_ptr<deskVideoSession> v = s->videoPath()) targets.push_back(std::move(v));
    }
  }
  if (!have_socket || targets.empty()) return;  // frames are numbered only while someone watches
  const uint32_t seq = h->frameSeq.fetch_add(1) + 1;
  h->nativeSeqs.store(seq, m->NativeFrameSeq);
  const deskOutFrame f = deskMakeOutFrame(seq, *m, frame);
  for (const std::shared_ptr<deskVideoSession>& v : targets) {
    if (v->sendQ.q.IsNil()) continue;
    const deskFrameQueue::Outcome o = v->sendQ.enqueue(f);
    if (o.logDropped != 0) {
      backendLogf("deskstream: session %d: dropped %d frames (link behind encoder)", v->id, o.logDropped);
    }
  }
}

}  // namespace halvern::bridge
