#include <string>
#include <utility>

#include "halvern/bridge/deskstream_video.h"

namespace halvern::bridge {
namespace {

constexpr Duration kJoinHold = 1500 * kMillisecond;
constexpr Duration kJoinProbe = 250 * kMillisecond;
constexpr int kDirectReadingsToMigrate = 3;

class SenderTask {
 public:
  SenderTask(const deskVideoEnv& env, deskVideoSession& s, deskVideoHost& host) : env_(env), s_(s), host_(host) {}

  void Run(DoneChan quit) {
    qvtime::Ticker tick = env_.clock->NewTicker(kSecond);
    if (s_.recovery.joinHeld) {
      join_pending_ = true;
      join_timer_ = env_.clock->NewTimer(kJoinHold);
      join_probe_ = env_.clock->NewTicker(kJoinProbe);
    }
    for (;;) {
      deskOutFrame f;
      deskAudioOut a;
      bool ok = false, audio_ok = false;
      switch (Select(Recv(s_.sendQ.q, &f, &ok), Recv(tick.C), Recv(join_probe_.C), Recv(join_timer_.C),
                     Recv(quit), Recv(s_.audioQ.q, &a, &audio_ok))) {
        case 0:
          if (ok) Send(f);
          break;
        case 5:
          if (audio_ok) SendAudio(a);
          break;
        case 1:
          ++ticks_;
          if (ticks_ == 1 || ticks_ % 5 == 0) Observe();
          ServeDeferredRecovery();
          Report();
          break;
        case 2:
          Observe();
          break;
        case 3:
          if (join_pending_) {
            join_pending_ = false;
            host_.requestKeyframe(s_);
          }
          ReleaseJoin("path unconfirmed after 1.5s");
          break;
        case 4:
          ReleaseJoin("quit");
          if (tick.ctl) tick.ctl->Stop();
          return;
      }
    }
  }

 private:
  void Send(const deskOutFrame& f) {
    const std::shared_ptr<deskVideoTransport> t = s_.videoTransport();
    const bool recovers = f.ext.recovers();
    switch (s_.recovery.gate(env_.now(), recovers, t && t->kind() == "tcp")) {
      case deskRecoveryState::Gate::kDrop:
        s_.sendQ.dropped.fetch_add(1);
        s_.sendQ.gatedOut.fetch_add(1);
        return;
      case deskRecoveryState::Gate::kResume:
        env_.logf("deskstream: session %d: recovery frame not produced within 3s of the request; resuming normal send",
                  s_.id);
        break;
      case deskRecoveryState::Gate::kSend:
        break;
    }
    if (t) {
      if (Error err = t->sendFrame(s_, f)) env_.logf("deskstream: session %d: %s write: %v", s_.id, t->kind(), err);
    }
    if (recovers) {
      join_pending_ = false;
      ReleaseJoin("keyframe written");
      s_.recovery.recoveryWritten(env_.now());
    }
    s_.sentFrames.fetch_add(1);
  }

  void SendAudio(const deskAudioOut& a) {
    const std::shared_ptr<deskVideoTransport> t = s_.videoTransport();
    if (!t) return;
    if (Error err = t->sendAudio(s_, a)) env_.logf("deskstream: session %d: audio write: %v", s_.id, err);
  }

  void ReleaseJoin(const char* reason) {
    if (!s_.recovery.joinHeld.exchange(false)) return;
    if (join_timer_.ctl) join_timer_.ctl->Stop();
    if (join_probe_.ctl) join_probe_.ctl->Stop();
    join_timer_ = {};  // nil queues take no part in the select
    join_probe_ = {};
    env_.logf("deskstream: session %d: join keyframe released (%s)", s_.id, reason);
  }

  // A key frame, which recovers from anything, for what the viewer asked.
  void ServeDeferredRecovery() {
    if (!s_.recovery.takeDeferred(env_.now())) return;
    env_.logf("deskstream: session %d: serving a keyframe request deferred by the 2s spacing", s_.id);
    host_.requestKeyframe(s_);
  }

  void Report() {
    const uint64_t sent = s_.sentFrames;
    const uint64_t fps = sent - last_sent_;
    last_sent_ = sent;
    const std::string path = have_path_ ? "path=" + last_kind_ + "(" + last_endpoint_ + ")" : "path=?";
    const std::string kind = s_.transportKind();
    if (kind == "tcp") {
      const uint64_t blocked = s_.tcpWriteBlockedUs, paced = s_.tcpPacedUs;
      env_.logf("deskstream: session %d: host send=%dfps (in session %v evicted %d spilled %d writeBlocked %dms/s "
                "paced %dms/s %s)",
                s_.id, fps, s_.sendQ.dropped.load(), s_.sendQ.evicted.load(), 0, (blocked - last_blocked_) / 1000,
                (paced - last_paced_) / 1000, path);
      last_blocked_ = blocked;
      last_paced_ = paced;
    } else {
      env_.logf("deskstream: session %d: host send=%dfps (%s %s)", s_.id, fps, kind, path);
    }
  }

  void Observe() {
    const deskPathReading r = host_.path(s_.videoAddr);
    const std::string kind = s_.transportKind();
    if (!migrated_ && s_.directMigrateOK && (kind == "udprelay" || kind == "tcp") && r.known) {
      if (r.kind == "relay") direct_count_ = 0;
      if (r.kind == "direct" && ++direct_count_ >= kDirectReadingsToMigrate) {
        if (migrateSessionToDirect(env_, s_, host_) == deskMigration::kSignalFailed) {
          direct_count_ = 0;  // three more direct readings try again
        } else {
          migrated_ = true;
        }
      }
    }
    s_.probeDirect = r.known && r.kind == "direct";
    host_.applyIntraRefresh();
    if (!r.known || r.kind == "unknown") return;
    if (have_path_ && r.kind == last_kind_) {
      if (r.kind == "relay" && relay_warning_) {
        relay_warning_ = false;
        env_.userLogf("deskstream: session %d: viewer is going through a ZUZU relay (%s); direct NAT traversal is not "
                      "up, so the relay caps frame rate and resolution",
                      s_.id, r.endpoint);
      }
      return;
    }
    if (r.kind == "relay") {
      if (last_kind_ == "direct") {
        relay_warning_ = false;
        env_.userLogf("deskstream: session %d: direct path lost; viewer now on ZUZU relay (%s) — frame rate and "
                      "resolution will drop",
                      s_.id, r.endpoint);
      } else {
        relay_warning_ = true;
      }
    } else if (r.kind == "direct") {
      relay_warning_ = false;
      env_.userLogf("deskstream: session %d: viewer on direct path (%s)", s_.id, r.endpoint);
      if (!direct_seen_) {
        direct_seen_ = true;
        DirectConfirmed(kind);
      }
    }
    last_kind_ = r.kind;
    last_endpoint_ = r.endpoint;
    have_path_ = true;
  }

  // The first direct reading of the session.
  void DirectConfirmed(const std::string& kind) {
    const bool plain_udp = (kind == "udp" || kind.empty()) && !s_.migratedDirect;
    if (join_pending_ && plain_udp) {
      // Frames queued before the path was known would only delay the key frame.
      uint64_t flushed = 0;
      deskOutFrame f;
      while (s_.sendQ.q.TryRecv(&f)) {
        ++flushed;
        s_.sendQ.dropped.fetch_add(1);
        s_.sendQ.gatedOut.fetch_add(1);
      }
      s_.pacer.reset();
      host_.reseedEstimator(true);
      host_.requestKeyframe(s_);
      env_.logf("deskstream: session %d: join direct confirmed; flushed %d pre-IDR queued frames", s_.id, flushed);
      ReleaseJoin("direct path confirmed");
    } else if (join_pending_) {
      ReleaseJoin("direct edge on non-UDP transport");
    } else if (plain_udp) {
      s_.pacer.reset();
      host_.reseedEstimator(true);
      host_.requestKeyframe(s_);
      env_.logf("deskstream: session %d: direct path confirmed after join IDR; estimator reseeded", s_.id);
      ReleaseJoin("direct path confirmed after join IDR");
    }
    join_pending_ = false;
  }

  const deskVideoEnv& env_;
  deskVideoSession& s_;
  deskVideoHost& host_;
  qvtime::Timer join_timer_;
  qvtime::Ticker join_probe_;
  bool join_pending_ = false;
  uint64_t ticks_ = 0;
  uint64_t last_sent_ = 0, last_blocked_ = 0, last_paced_ = 0;
  // Path observation.
  int direct_count_ = 0;
  bool migrated_ = false;
  bool have_path_ = false;
  std::string last_kind_, last_endpoint_;
  bool relay_warning_ = false;
  bool direct_seen_ = false;
};

}  // namespace

void deskSenderLoop(const deskVideoEnv& env, deskVideoSession& s, deskVideoHost& host, DoneChan quit) {
  SenderTask(env, s, host).Run(std::move(quit));
}

void deskResendLoop(const deskVideoEnv& env, deskVideoSession& s, deskVideoHost& host, DoneChan quit) {
  for (;;) {
    std::vector<uint16_t> seqs;
    bool ok = false;
    if (Select(Recv(quit), Recv(s.resendQ, &seqs, &ok)) == 0 || !ok) return;
    // The relay transport brings its own connection with the relay issue;
    // every other transport resends through the host's socket.
    if (std::shared_ptr<netio::PacketConn> pc = host.videoSocket()) sendDeskResend(env, *pc, s, seqs);
  }
}

deskMigration migrateSessionToDirect(const deskVideoEnv& env, deskVideoSession& s, deskVideoHost& host) {
  const std::string previous = s.transportKind();
  if (!s.directMigrateOK || s.migratedDirect || (previous != "udprelay" && previous != "tcp")) {
    return deskMigration::kSkipped;
  }
  bool expected = false;
  if (!s.migratedDirect.compare_exchange_strong(expected, true)) return deskMigration::kSkipped;
  if (Error err = host.sendVideoDirect(s)) {
    // Moving without telling the viewer would leave it without a source.
    env.logf("deskstream: session %d: direct migrate signal failed: %v", s.id, err);
    s.migratedDirect = false;
    return deskMigration::kSignalFailed;
  }
  std::shared_ptr<deskVideoTransport> udp = host.directTransport();
  std::shared_ptr<deskVideoTransport> old = s.swapTransportIfKind(udp, "udprelay");
  if (!old) old = s.swapTransportIfKind(udp, "tcp");
  if (!old) return deskMigration::kNothingSwapped;
  const std::string was(old->kind());
  (void)old->Close();
  host.reseedEstimator(false);
  s.pacer.reset();
  host.applyIntraRefresh();
  host.requestKeyframe(s);
  env.userLogf("deskstream: session %d: video migrated %s -> direct corvnet RTP (path stayed direct for %d probes); "
               "relay cap cleared",
               s.id, was, kDirectReadingsToMigrate);
  return deskMigration::kMigrated;
}

}  // namespace halvern::bridge
