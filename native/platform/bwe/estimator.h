// File: platform/bwe/estimator.h
//
// Send-side bandwidth estimation from transport-wide feedback: every sent
// packet's transport-wide sequence number, size and send time is recorded
// through a per-stream packet writer; the receiver's feedback then yields a
// delay-based rate (queueing-delay trend, AIMD on the acknowledged rate) and
// a loss-based bound, and the target is the lower of the two.
//
// The pacer is pass-through: a writer hands each packet straight to its end
// writer, since the caller paces its own sends. All methods may be called
// from any thread; one mutex guards the state.
//
//   auto est = bwe::Estimator::Create({.start_bps = 3'110'400, .min_bps = 540'000, .max_bps = 6'000'000}, clock);
//   std::shared_ptr<bwe::PacketWriter> w = est.value()->AddStream(ssrc, rtp::kExtTransportSeq, end);
//   w->Write(header, payload);
//   est.value()->OnFeedback(rtp::ParseTransportFeedback(rtcp).value());
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "base/mutex.h"
#include "base/result.h"
#include "platform/bwe/delay_detector.h"
#include "platform/bwe/loss_control.h"
#include "platform/bwe/rate_control.h"
#include "platform/bwe/send_history.h"
#include "platform/rtp/packet.h"
#include "platform/rtp/rtcp_twcc.h"
#include "qvtime/clock.h"

namespace halvern::bwe {

struct Config {
  int64_t start_bps = 0;
  int64_t min_bps = 0;
  int64_t max_bps = 0;
};

struct Stats {
  int64_t delay_based_bps = 0;
  int64_t loss_based_bps = 0;
  double average_loss = 0;  // fraction, 0..1
  Usage usage = Usage::kNormal;
  RateState state = RateState::kIncrease;
  // Smoothed time from a packet's send to the feedback that reports it.
  int64_t rtt_us = 0;
};

// Takes a packet after it was recorded and returns the bytes it wrote.
using EndWriter = std::function<size_t(const rtp::Header&, rtp::ByteView payload)>;

class Estimator;

class PacketWriter {
 public:
  PacketWriter(Estimator* est, uint32_t ssrc, uint8_t ext_id, EndWriter end)
      : est_(est), ssrc_(ssrc), ext_id_(ext_id), end_(std::move(end)) {}
  // Records a packet of this stream that carries the transport-wide
  // extension (others pass unrecorded) and hands it to the end writer.
  size_t Write(const rtp::Header& header, rtp::ByteView payload);

 private:
  Estimator* est_;
  uint32_t ssrc_;
  uint8_t ext_id_;
  EndWriter end_;
};

class Estimator {
 public:
  // The round trip assumed until feedback measures one.
  static constexpr int64_t kStartRttUs = 100'000;

  // Refuses rates that are not positive or a start outside min..max.
  static Result<std::unique_ptr<Estimator>> Create(Config config, std::shared_ptr<qvtime::Clock> clock);

  // A writer for one RTP stream whose transport-wide sequence number is in
  // extension `ext_id`. Writers must not outlive the estimator.
  std::shared_ptr<PacketWriter> AddStream(uint32_t ssrc, uint8_t ext_id, EndWriter end);

  // Takes one or more feedback packets; an error when none of them reports
  // a packet this estimator sent (or the estimator was closed).
  Error OnFeedback(std::span<const rtp::TransportFeedback> feedback);

  // The combined target, bit/s, within min..max.
  int64_t Target();
  Stats GetStats();
  // Stops recording and taking feedback; writers still pass packets on.
  void Close();

 private:
  friend class PacketWriter;
  Estimator(Config config, std::shared_ptr<qvtime::Clock> clock);
  void OnSent(uint16_t seq, size_t bytes);
  int64_t NowUs();

  const Config config_;
  const std::shared_ptr<qvtime::Clock> clock_;
  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  SendHistory history_ HV_GUARDED_BY(mu_);
  DelayDetector delay_ HV_GUARDED_BY(mu_);
  AckedRate acked_ HV_GUARDED_BY(mu_);
  AimdControl aimd_ HV_GUARDED_BY(mu_);
  LossControl loss_ HV_GUARDED_BY(mu_);
  int64_t rtt_us_ HV_GUARDED_BY(mu_) = kStartRttUs;
};

}  // namespace halvern::bwe
