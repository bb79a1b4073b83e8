// File: halvern/bridge/deskstream_repair.h
//
// Loss repair of the desk's datagram video: the host's copy of every sent
// packet (`deskRetransmitBuffer`), the viewer's reorder buffer that finds
// what to ask for (`deskReorderBuffer`), and the host's records of what
// viewers acknowledged and asked to recover from. The control messages
// "ctl.nack", "ctl.ack" and "ctl.keyframe" feed them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/rtp/packet.h"
#include "runtime/chan.h"
#include "types/wire/codec.h"

namespace halvern::bridge {

inline constexpr Duration kDeskResendMaxAge = 1500 * kMillisecond;
inline constexpr size_t kDeskNackMaxSeqs = 64;
inline constexpr size_t kDeskResendQueueLists = 2;

struct deskCtlNack {
  std::string t = "ctl.nack";
  wire::List<uint16_t> seqs;
};
HV_WIRE_DECLARE(deskCtlNack);

struct deskCtlAck {
  std::string t = "ctl.ack";
  uint32_t frameSeq = 0;
};
HV_WIRE_DECLARE(deskCtlAck);

struct deskCtlKeyframe {
  std::string t = "ctl.keyframe";
  bool ltr = false;
};
HV_WIRE_DECLARE(deskCtlKeyframe);

// The sequence numbers of a "ctl.nack", at most the first 64.
Result<std::vector<uint16_t>> parseDeskNack(std::string_view line);

// Every sent packet of a session by sequence number, for 1.5 s or until the
// packet 2,048 numbers later takes its slot.
class deskRetransmitBuffer {
 public:
  static constexpr size_t kSlots = 2048;
  enum class Miss { kNone, kOverwritten, kAgedOut, kInFlight };

  void store(uint16_t seq, std::span<const uint8_t> packet, Time now) HV_EXCLUDES(mu_);
  // A copy of the packet, or why there is none.
  std::optional<std::vector<uint8_t>> get(uint16_t seq, Time now, Miss* why) HV_EXCLUDES(mu_);
  // As get, for sending it again, which is noted; kInFlight when it was
  // sent again less than `in_flight` ago. The viewer asks again every
  // 30 ms until the packet arrives, and a copy cannot arrive within a
  // round trip: answering each request would send the same packet several
  // times over, and on a full link that repair traffic is the next loss.
  std::optional<std::vector<uint8_t>> takeForResend(uint16_t seq, Time now, Duration in_flight, Miss* why)
      HV_EXCLUDES(mu_);

 private:
  struct Slot {
    std::vector<uint8_t> pkt;
    uint16_t seq = 0;
    bool set = false;
    Time sent;
    Time resent;  // zero: not sent again
  };
  // The slot of seq when it holds a packet young enough; else why not.
  Slot* findLocked(uint16_t seq, Time now, Miss* why) HV_REQUIRES(mu_);
  Mutex mu_;
  std::array<Slot, kSlots> slots_ HV_GUARDED_BY(mu_);
};

const char* deskMissReason(deskRetransmitBuffer::Miss m);

// The viewer's 256-slot reorder ring of one video receive loop; owned by
// that loop, no lock.
class deskReorderBuffer {
 public:
  static constexpr size_t kSlots = 256;
  static constexpr size_t kMaxMissing = 64;
  static constexpr Duration kRenack = 30 * kMillisecond;

  struct Inserted {
    bool inserted = false;
    bool repaired = false;      // the packet answers an earlier request
    bool resetNeeded = false;   // 256 or more ahead of the head
  };
  Inserted insert(rtp::Packet p);

  // The sequence numbers to ask for now; give-up when more than 64 are
  // missing between the head and the highest packet.
  std::vector<uint16_t> missing(Time now, bool* give_up);
  // How long the head has been missing (0 on the first call for a head).
  Duration stalled(Time now, bool* head_missing);

  // The head packet when present.
  std::optional<rtp::Packet> pop();
  // Skips the missing slots up to the next present packet; the number of
  // sequence numbers lost.
  uint16_t skipGap();
  void reset() { *this = deskReorderBuffer(); }

  bool started() const { return started_; }
  uint16_t next() const { return next_; }
  size_t count() const { return count_; }

 private:
  static size_t Slot(uint16_t s) { return s & (kSlots - 1); }

  std::array<std::optional<rtp::Packet>, kSlots> packets_{};
  std::array<Time, kSlots> nackedAt_{};
  uint16_t next_ = 0;
  uint16_t highest_ = 0;
  bool started_ = false;
  size_t count_ = 0;
  Time stallSince_;
  uint16_t stallSeq_ = 0;
};

// The newest frame a viewer decoded; it never goes back (32-bit serial
// arithmetic).
struct deskAckState {
  std::atomic<uint32_t> ackedFrameSeq{0};
  std::atomic<bool> haveAcked{false};

  void note(uint32_t frame_seq);
};

// The oldest of the sessions' acknowledged frame numbers; none when a
// session has not acknowledged yet or there is no session.
std::optional<uint32_t> deskOldestAcked(const std::vector<std::optional<uint32_t>>& acked);

// A session's key-frame and recovery bookkeeping, shared by its control
// task, its sender task and the quality tick.
struct deskRecoveryState {
  std::atomic<bool> joinHeld{true};
  std::atomic<bool> awaitingRecovery{false};
  std::atomic<int64_t> recoveryRequestedAtNs{0};
  std::atomic<int64_t> lastRecoverySentNs{0};
  // A request came within 2 s of the last recovery frame.
  std::atomic<bool> deferred{false};

  // Whether a viewer's request is taken: not in the join hold, not while
  // one is awaited, not within 2 s of the last recovery frame. A taken one
  // starts the wait.
  bool acceptRequest(Time now);
  // A key frame or recovery point went out.
  void recoveryWritten(Time now);
  // Whether a request turned away within 2 s of the last recovery frame is
  // due now; a due one is taken (the wait starts). The viewer asks once: it
  // asks within 2 s when that frame was itself damaged, and the encoder
  // makes no key frame unasked, so a request dropped here would leave its
  // picture frozen for good.
  bool takeDeferred(Time now);

  enum class Gate { kSend, kDrop, kResume };
  // On the TCP transport while a recovery frame is awaited other frames are
  // held back, for 3 s at most (kResume: the wait ended, send and log).
  Gate gate(Time now, bool recovers, bool on_tcp);
};

}  // namespace halvern::bridge
