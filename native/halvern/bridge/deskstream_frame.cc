#include "halvern/bridge/deskstream_frame.h"

#include <algorithm>
#include <utility>

#include "base/sprintf.h"
#include "types/wire/record.h"

namespace halvern::bridge {

constexpr auto kDeskRectFields = wire::Fields(HV_WIRE_FIELD(deskRect, X), HV_WIRE_FIELD(deskRect, Y),
                                              HV_WIRE_FIELD(deskRect, W), HV_WIRE_FIELD(deskRect, H));
HV_WIRE_DEFINE(deskRect, kDeskRectFields)

constexpr auto kDeskFrameMetaFields = wire::Fields(
    HV_WIRE_FIELD_AS(deskFrameMeta, IsKeyframe, "k"), HV_WIRE_FIELD_AS(deskFrameMeta, CaptureTimeUs, "t"),
    HV_WIRE_FIELD_AS(deskFrameMeta, DirtyRects, "d", wire::kOmitEmpty),
    HV_WIRE_FIELD_AS(deskFrameMeta, IsRecoveryPoint, "r", wire::kOmitEmpty),
    HV_WIRE_FIELD_AS(deskFrameMeta, NativeFrameSeq, "n", wire::kOmitEmpty),
    HV_WIRE_FIELD_AS(deskFrameMeta, CaptureSource, "captureSource", wire::kOmitEmpty),
    HV_WIRE_FIELD_AS(deskFrameMeta, HDR, "hdr", wire::kOmitEmpty));
HV_WIRE_DEFINE(deskFrameMeta, kDeskFrameMetaFields)

Result<deskFrameMeta> parseDeskFrameMeta(std::string_view json) {
  deskFrameMeta m;
  if (json.empty()) return m;
  if (Error err = wire::Unmarshal(json, &m)) return err;
  return m;
}

deskStreamFrameExt deskStreamFrameExt::FromMeta(uint32_t frame_seq, const deskFrameMeta& m) {
  deskStreamFrameExt e;
  e.FrameSeq = frame_seq;
  e.CaptureTimeUs = m.CaptureTimeUs;
  e.IsKeyframe = m.IsKeyframe;
  e.IsRecoveryPoint = m.IsRecoveryPoint || m.IsKeyframe;
  const size_t rects = m.DirtyRects.has_value() ? m.DirtyRects->size() : 0;
  e.DirtyRectCount = uint8_t(std::min<size_t>(rects, 255));
  return e;
}

std::array<uint8_t, kDeskFrameExtSize> encodeDeskStreamFrameExt(const deskStreamFrameExt& e) {
  std::array<uint8_t, kDeskFrameExtSize> b{};
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(e.FrameSeq >> (24 - 8 * i));
  const auto t = uint64_t(e.CaptureTimeUs);
  for (int i = 0; i < 8; ++i) b[4 + i] = uint8_t(t >> (56 - 8 * i));
  b[12] = uint8_t((e.IsKeyframe ? 1 : 0) | (e.IsRecoveryPoint ? 2 : 0));
  b[13] = e.DirtyRectCount;
  return b;
}

Result<deskStreamFrameExt> decodeDeskStreamFrameExt(std::span<const uint8_t> b) {
  if (b.size() < kDeskFrameExtSize) {
    return Error::New(Sprintf("deskstream: frame extension too short: %d bytes, want %d", b.size(), kDeskFrameExtSize));
  }
  deskStreamFrameExt e;
  for (int i = 0; i < 4; ++i) e.FrameSeq = e.FrameSeq << 8 | b[i];
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = t << 8 | b[4 + i];
  e.CaptureTimeUs = int64_t(t);
  e.IsKeyframe = b[12] & 1;
  e.IsRecoveryPoint = b[12] & 2;
  e.DirtyRectCount = b[13];
  return e;
}

uint32_t deskRTPTimestamp(int64_t us) {
  if (us < 0) return 0;
  const uint64_t u = uint64_t(us);
  return uint32_t(u / 1'000'000 * 90'000 + u % 1'000'000 * 90'000 / 1'000'000);
}

deskOutFrame deskMakeOutFrame(uint32_t frame_seq, const deskFrameMeta& m, std::span<const uint8_t> frame) {
  deskOutFrame f;
  f.data = std::make_shared<const std::vector<uint8_t>>(frame.begin(), frame.end());
  f.rtpTimestamp = deskRTPTimestamp(m.CaptureTimeUs);
  f.ext = deskStreamFrameExt::FromMeta(frame_seq, m);
  return f;
}

void deskNativeSeqRing::store(uint32_t frame_seq, uint32_t native_seq) {
  MutexLock l(mu_);
  ring_[frame_seq % ring_.size()] = Entry{frame_seq, native_seq};
}

bool deskNativeSeqRing::lookup(uint32_t frame_seq, uint32_t* native_seq) {
  MutexLock l(mu_);
  const Entry& e = ring_[frame_seq % ring_.size()];
  if (e.frameSeq != frame_seq || e.nativeSeq == 0) return false;
  *native_seq = e.nativeSeq;
  return true;
}

deskFrameQueue::Outcome deskFrameQueue::enqueue(deskOutFrame f) {
  Outcome out;
  if (q.TrySend(f)) return out;
  deskOutFrame oldest;
  if (q.TryRecv(&oldest)) {
    const uint64_t total = dropped.fetch_add(1) + 1;
    evicted.fetch_add(1);
    needKeyframe = true;
    out.evicted = true;
    if (total == 1 || total % 300 == 0) out.logDropped = total;
  }
  if (!needKeyframe || f.ext.recovers()) {
    if (!q.TrySend(std::move(f))) dropped.fetch_add(1);
  } else {
    dropped.fetch_add(1);
    gatedOut.fetch_add(1);
  }
  return out;
}

}  // namespace halvern::bridge
