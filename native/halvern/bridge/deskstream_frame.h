// File: halvern/bridge/deskstream_frame.h
//
// The host's frame path up to the send queue: the capturer's frame metadata,
// the 14-byte frame extension every packet (and every TCP video message)
// carries, the 90 kHz timestamp, the map from the bridge's frame numbers to
// the capturer's own, and the per-session send queue with its overflow rule.
// One copy of each encoded frame is shared read-only by every session.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "runtime/chan.h"
#include "types/wire/codec.h"

namespace halvern::bridge {

inline constexpr size_t kDeskFrameExtSize = 14;
inline constexpr size_t kDeskSendQueueSlots = 60;

struct deskRect {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t W = 0;
  int64_t H = 0;
};
HV_WIRE_DECLARE(deskRect);

// The metadata the capturer passes with every frame.
struct deskFrameMeta {
  bool IsKeyframe = false;
  int64_t CaptureTimeUs = 0;
  wire::List<deskRect> DirtyRects;
  bool IsRecoveryPoint = false;
  uint32_t NativeFrameSeq = 0;  // the capturer's own number; 0: none
  std::string CaptureSource;
  bool HDR = false;
};
HV_WIRE_DECLARE(deskFrameMeta);

// Empty text means all fields zero.
Result<deskFrameMeta> parseDeskFrameMeta(std::string_view json);

struct deskStreamFrameExt {
  uint32_t FrameSeq = 0;
  int64_t CaptureTimeUs = 0;
  bool IsKeyframe = false;
  bool IsRecoveryPoint = false;
  uint8_t DirtyRectCount = 0;

  // A key frame is always a recovery point; the count stops at 255.
  static deskStreamFrameExt FromMeta(uint32_t frame_seq, const deskFrameMeta& m);
  bool recovers() const { return IsKeyframe || IsRecoveryPoint; }
};

std::array<uint8_t, kDeskFrameExtSize> encodeDeskStreamFrameExt(const deskStreamFrameExt& e);
// Reads the first 14 bytes; extra bytes and flag bits 2 to 7 are ignored.
Result<deskStreamFrameExt> decodeDeskStreamFrameExt(std::span<const uint8_t> b);

// The 90 kHz timestamp of a capture time: 0 before the clock's start,
// truncated to 32 bits.
uint32_t deskRTPTimestamp(int64_t capture_us);

// One frame queued for one session; `data` is shared by all of them.
struct deskOutFrame {
  std::shared_ptr<const std::vector<uint8_t>> data;
  uint32_t rtpTimestamp = 0;
  deskStreamFrameExt ext;
};

// A frame as every session queues it: numbered, its extension and
// timestamp from the metadata, its bytes copied once.
deskOutFrame deskMakeOutFrame(uint32_t frame_seq, const deskFrameMeta& m, std::span<const uint8_t> frame);

// The last 256 frame numbers and the capturer's numbers they carried.
class deskNativeSeqRing {
 public:
  void store(uint32_t frame_seq, uint32_t native_seq) HV_EXCLUDES(mu_);
  // Found only when the slot still holds that frame and a native number.
  bool lookup(uint32_t frame_seq, uint32_t* native_seq) HV_EXCLUDES(mu_);

 private:
  struct Entry {
    uint32_t frameSeq = 0;
    uint32_t nativeSeq = 0;
  };
  Mutex mu_;
  std::array<Entry, 256> ring_ HV_GUARDED_BY(mu_){};
};

// A session's send queue. The producer never waits: a full queue gives up
// its oldest frame, and from the first eviction on only frames a decoder
// can resume from take an evicted frame's place.
struct deskFrameQueue {
  Chan<deskOutFrame> q{kDeskSendQueueSlots};
  std::atomic<bool> needKeyframe{true};  // set at open, by key-frame requests and by evictions
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> evicted{0};
  std::atomic<uint64_t> gatedOut{0};

  struct Outcome {
    bool evicted = false;
    // The new total of drops when this eviction should be logged (the
    // session's first, then every 300th), else 0.
    uint64_t logDropped = 0;
  };
  Outcome enqueue(deskOutFrame f);
};

}  // namespace halvern::bridge
