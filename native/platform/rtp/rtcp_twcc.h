// File: platform/rtp/rtcp_twcc.h
//
// Transport-wide congestion-control feedback (RTCP RTPFB, FMT 15): which of a
// run of transport-wide sequence numbers arrived, and when, in 250 µs steps
// after a 24-bit reference time in 64 ms units. The receiver's `TwccRecorder`
// turns arrivals into such packets; the sender parses them out of compound
// RTCP and feeds them to its bandwidth estimator.
//
//   rtp::TwccRecorder rec(kSenderSSRC);
//   rec.Record(ssrc, seq, arrival_us);
//   for (const rtp::TransportFeedback& fb : rec.Build()) send(rtp::MarshalFeedback(fb));
//   ...
//   Result<std::vector<rtp::TransportFeedback>> got = rtp::ParseTransportFeedback(datagram);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/result.h"
#include "platform/rtp/wire.h"

namespace halvern::rtp {

inline constexpr uint8_t kRtcpTypeRTPFB = 205;
inline constexpr uint8_t kFmtTransportFeedback = 15;
// One delta step and one reference-time step.
inline constexpr int64_t kDeltaUnitUs = 250;
inline constexpr int64_t kReferenceUnitUs = 64'000;
// Built packets stay below this many bytes, so one always fits a datagram.
inline constexpr size_t kMaxFeedbackSize = 1'200;

struct PacketStatus {
  uint16_t seq = 0;
  bool received = false;
  // Arrival after the previous received packet (the first: after the
  // reference time), in 250 µs steps. Deltas of 0..255 take one byte on the
  // wire, the rest two (signed).
  int32_t delta = 0;
};

struct TransportFeedback {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  uint16_t base_seq = 0;
  int32_t reference_time = 0;  // 24 bits, signed, 64 ms units
  uint8_t feedback_count = 0;
  // One per sequence number from base_seq on, in order.
  std::vector<PacketStatus> packets;
};

// Walks a compound RTCP datagram and returns its transport-wide feedback
// packets; other packet types are skipped. A header or feedback packet that
// runs past its bounds is an error naming what was wrong.
Result<std::vector<TransportFeedback>> ParseTransportFeedback(ByteView datagram);

// One RTCP packet. Every delta must fit two signed bytes and there must be at
// most 65,535 statuses; anything else is refused.
Result<Bytes> MarshalFeedback(const TransportFeedback& fb);

// Receiver side: arrival times in, feedback packets out. Not synchronised;
// the caller holds its own lock between recording and building.
class TwccRecorder {
 public:
  explicit TwccRecorder(uint32_t sender_ssrc) : sender_ssrc_(sender_ssrc) {}

  // Notes one arrival; arrival_us is microseconds on the receiver's clock.
  // A sequence number already reported, or already recorded, is ignored.
  void Record(uint32_t media_ssrc, uint16_t seq, int64_t arrival_us);

  // The feedback for everything recorded since the last build, split so that
  // every packet marshals below kMaxFeedbackSize bytes and every delta fits.
  // Empty when nothing arrived.
  std::vector<TransportFeedback> Build();

 private:
  int64_t Unwrap(uint16_t seq) const;

  uint32_t sender_ssrc_;
  uint32_t media_ssrc_ = 0;
  uint8_t feedback_count_ = 0;
  // Unwrapped sequence numbers: the highest seen, and the first one not yet
  // reported (arrivals below it are late and dropped).
  std::optional<int64_t> highest_;
  std::optional<int64_t> next_unreported_;
  std::map<int64_t, int64_t> arrivals_;  // unwrapped seq -> arrival µs
};

}  // namespace halvern::rtp
