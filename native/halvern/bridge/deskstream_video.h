// File: halvern/bridge/deskstream_video.h
//
// The video path of one host session: its send queue, repair and recovery
// state, pacing, packetizer and current transport (which carries the
// session's audio too). The session record holds one
// `deskVideoSession`; its sender task is the only user of the pacer and the
// only caller of the transport's sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/sprintf.h"
#include "halvern/bridge/deskstream_audio.h"
#include "halvern/bridge/deskstream_env.h"
#include "halvern/bridge/deskstream_frame.h"
#include "halvern/bridge/deskstream_gcc.h"
#include "halvern/bridge/deskstream_pace.h"
#include "halvern/bridge/deskstream_repair.h"
#include "net/netio/conn.h"
#include "net/netip/netip.h"
#include "platform/rtp/payload.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"

namespace halvern::bridge {

class deskVideoSession;

// The path a session's video takes; kinds "udp", "tcp" and "udprelay".
class deskVideoTransport {
 public:
  virtual ~deskVideoTransport() = default;
  virtual Error Close() = 0;
  virtual std::string_view kind() const = 0;
  virtual Error sendFrame(deskVideoSession& s, const deskOutFrame& f) = 0;
  virtual Error sendAudio(deskVideoSession& s, const deskAudioOut& a) = 0;
};

class deskVideoSession {
 public:
  // Without a sequencer the sequence numbers start at a random value below
  // 32,767.
  deskVideoSession(uint32_t id, netip::AddrPort video_addr, bool direct_migrate_ok,
                   std::shared_ptr<rtp::Sequencer> seq = nullptr);

  const uint32_t id;
  const netip::AddrPort videoAddr;  // the viewer's mesh address and video port
  const bool directMigrateOK;

  deskFrameQueue sendQ;
  deskRecoveryState recovery;
  deskAckState ack;
  deskRetransmitBuffer retransmit;
  Chan<std::vector<uint16_t>> resendQ{kDeskResendQueueLists};
  deskAudioQueue audioQ;
  std::atomic<uint32_t> audioSeq{0};

  std::atomic<int64_t> paceRate{0};  // bit/s
  std::atomic<int64_t> lastPaceWarnNs{0};
  std::atomic<uint64_t> sentFrames{0};
  std::atomic<uint64_t> resent{0};
  std::atomic<uint64_t> nackMisses{0};
  std::atomic<uint64_t> resendDropped{0};
  std::atomic<uint64_t> tcpBytesSent{0};
  std::atomic<uint64_t> tcpWriteBlockedUs{0};
  std::atomic<uint64_t> tcpPacedUs{0};
  std::atomic<bool> probeDirect{false};
  std::atomic<bool> migratedDirect{false};
  deskUDPPacer pacer;  // the sender task's alone
  deskResendPacer resendPacer;  // the resend task's alone
  // The host's estimator when the session opened (none: no transport-wide
  // numbers); set before the session is shared.
  std::shared_ptr<deskBandwidthEstimator> bwe;

  // The packetizer is replaced whole on a codec change; a sender holding
  // the old one finishes its frame with it.
  std::shared_ptr<const rtp::Packetizer> packetizer() HV_EXCLUDES(packetizerMu_);
  void setPacketizer(std::shared_ptr<const rtp::Packetizer> p) HV_EXCLUDES(packetizerMu_);
  const std::shared_ptr<rtp::Sequencer>& sequencer() const { return seq_; }

  // The lock guards the pointer only, never a send: a send on a transport
  // that another task just replaced and closed fails cleanly.
  std::shared_ptr<deskVideoTransport> videoTransport() HV_EXCLUDES(transportMu_);
  // Installs t; the previous one, which the caller closes.
  std::shared_ptr<deskVideoTransport> swapTransport(std::shared_ptr<deskVideoTransport> t) HV_EXCLUDES(transportMu_);
  // Installs t only over a transport of that kind; the replaced one or none.
  std::shared_ptr<deskVideoTransport> swapTransportIfKind(std::shared_ptr<deskVideoTransport> t, std::string_view kind)
      HV_EXCLUDES(transportMu_);
  // "" without a transport.
  std::string transportKind() HV_EXCLUDES(transportMu_);
  // A confirmed direct path: plain UDP and the last path reading was "direct".
  bool directConfirmed() { return probeDirect && transportKind() == "udp"; }

 private:
  const std::shared_ptr<rtp::Sequencer> seq_;
  Mutex packetizerMu_;
  std::shared_ptr<const rtp::Packetizer> packetizer_ HV_GUARDED_BY(packetizerMu_);
  Mutex transportMu_;
  std::shared_ptr<deskVideoTransport> transport_ HV_GUARDED_BY(transportMu_);
};

// Packetizes one frame and sends it to the session's viewer through pc:
// both extension elements on every packet, a copy of each kept for
// resends, batches of eight packets paced.
void sendDeskFrame(const deskVideoEnv& env, netio::PacketConn& pc, deskVideoSession& s, const deskOutFrame& f);

// Sends the packets of a resend list again, as first sent, at the resend
// budget (0.4 of the pace rate, 6 times it on a confirmed direct path),
// skipping those already sent again within the estimator's round trip.
void sendDeskResend(const deskVideoEnv& env, netio::PacketConn& pc, deskVideoSession& s,
                    const std::vector<uint16_t>& seqs);

// The sequence numbers of a "ctl.nack" onto the resend queue; false when
// two lists already wait (counted in resendDropped and logged).
bool queueDeskNack(const deskVideoEnv& env, deskVideoSession& s, std::string_view line);

// A reading of the path to the viewer: kind "direct", "relay" or
// "unknown", the endpoint, and whether the engine knew it.
struct deskPathReading {
  std::string kind;
  std::string endpoint;
  bool known = false;
};

// What the sender and resend tasks need of their host.
class deskVideoHost {
 public:
  virtual ~deskVideoHost() = default;
  virtual deskPathReading path(const netip::AddrPort& viewer) = 0;
  // Sets the session's need-keyframe flag and asks the capturer.
  virtual void requestKeyframe(deskVideoSession& s) = 0;
  // Writes "ctl.video_direct" on the session's control connection.
  virtual Error sendVideoDirect(deskVideoSession& s) = 0;
  // A direct UDP transport on the host's video socket, and that socket.
  virtual std::shared_ptr<deskVideoTransport> directTransport() = 0;
  virtual std::shared_ptr<netio::PacketConn> videoSocket() = 0;
  virtual void applyIntraRefresh() = 0;
  // The estimator after a route change: reset for the new route, or for a
  // joining session's confirmed direct path its current target re-applied.
  virtual void reseedEstimator(bool /*joinReady*/) {}
};

// The session's sender task until quit: sends queued frames in order,
// holds a new session's join until its first key frame or a confirmed
// direct path (1.5 s at most), gates frames on TCP while a recovery frame
// is awaited, observes the path and writes a send report every second.
void deskSenderLoop(const deskVideoEnv& env, deskVideoSession& s, deskVideoHost& host, DoneChan quit);

// The session's resend task until quit: serves the lists of "ctl.nack".
void deskResendLoop(const deskVideoEnv& env, deskVideoSession& s, deskVideoHost& host, DoneChan quit);

enum class deskMigration { kSkipped, kSignalFailed, kNothingSwapped, kMigrated };
// Moves a relayed or TCP session to direct UDP once. When the viewer cannot
// be told ("ctl.video_direct" fails) nothing moves and a later attempt may
// try again.
deskMigration migrateSessionToDirect(const deskVideoEnv& env, deskVideoSession& s, deskVideoHost& host);

// Direct UDP over the host's socket (which the transport does not own).
std::shared_ptr<deskVideoTransport> newDeskUDPTransport(const deskVideoEnv& env,
                                                        std::shared_ptr<netio::PacketConn> video);
// Framed whole frames over an accepted TCP video connection it owns.
std::shared_ptr<deskVideoTransport> newDeskTCPTransport(const deskVideoEnv& env, std::shared_ptr<netio::Conn> conn);

}  // namespace halvern::bridge
