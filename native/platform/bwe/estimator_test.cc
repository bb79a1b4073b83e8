#include "platform/bwe/estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/rtp/packet.h"
#include "platform/rtp/rtcp_twcc.h"
#include "platform/rtp/wire.h"
#include "qvtime/fake_clock.h"

namespace halvern::bwe {
namespace {

constexpr size_t kPayload = 1'150;
constexpr int64_t kStepUs = 1'000;
constexpr int64_t kFeedbackUs = 50'000;
constexpr int64_t kOneWayUs = 30'000;
constexpr uint32_t kSSRC = 0xD5000001;

// A sender pacing at the estimator's target into a drop-free bottleneck
// (FIFO at `capacity_bps`, then a fixed one-way delay, then random loss),
// and a receiver returning transport-wide feedback every 50 ms over the
// same delay, marshalled and parsed as on the wire.
class Bottleneck {
 public:
  explicit Bottleneck(int64_t capacity_bps) : capacity_bps_(capacity_bps) {
    Result<std::unique_ptr<Estimator>> est = Estimator::Create({3'110'400, 540'000, 6'000'000}, clock_);
    EXPECT_TRUE(est.ok());
    est_ = std::move(est).value();
    writer_ = est_->AddStream(kSSRC, rtp::kExtTransportSeq, [this](const rtp::Header& h, rtp::ByteView payload) {
      return Enqueue(h, payload);
    });
  }

  void set_capacity(int64_t bps) { capacity_bps_ = bps; }
  void set_loss(double p) { lossy_ = std::bernoulli_distribution(p); }
  Estimator& est() { return *est_; }
  // Queueing delay a packet sent now would see.
  int64_t QueueUs() const { return std::max<int64_t>(0, link_free_us_ - now_us_); }

  // Runs for `us`, calling `each` after every feedback delivery.
  template <typename F>
  void Run(int64_t us, F each) {
    for (int64_t end = now_us_ + us; now_us_ < end; now_us_ += kStepUs) {
      clock_->Advance(Duration(kStepUs * 1000));
      Send();
      Deliver();
      if (now_us_ % kFeedbackUs == 0) BuildFeedback();
      while (!feedback_.empty() && feedback_.front().at_us <= now_us_) {
        EXPECT_FALSE(est_->OnFeedback(feedback_.front().packets)) << "at " << now_us_;
        feedback_.pop_front();
        each();
      }
    }
  }
  void Run(int64_t us) {
    Run(us, [] {});
  }

 private:
  struct InFlight {
    int64_t at_us;
    uint16_t seq;
  };
  struct Feedback {
    int64_t at_us;
    std::vector<rtp::TransportFeedback> packets;
  };

  void Send() {
    budget_bits_ += double(est_->Target()) * double(kStepUs) / 1e6;
    const rtp::Bytes payload(kPayload, 0);
    while (budget_bits_ > 0) {
      rtp::Header h;
      h.payload_type = rtp::kPayloadTypeH264;
      h.ssrc = kSSRC;
      h.extension = true;
      h.extension_profile = rtp::kProfileOneByte;
      h.extensions.push_back({rtp::kExtTransportSeq, {uint8_t(seq_ >> 8), uint8_t(seq_)}});
      budget_bits_ -= double(writer_->Write(h, payload) * 8);
      ++seq_;
    }
  }

  size_t Enqueue(const rtp::Header& h, rtp::ByteView payload) {
    const size_t bytes = rtp::HeaderSize(h) + payload.size();
    link_free_us_ = std::max(link_free_us_, now_us_) + int64_t(bytes) * 8 * 1'000'000 / capacity_bps_;
    const uint16_t seq = uint16_t(h.extensions[0].data[0] << 8 | h.extensions[0].data[1]);
    if (!lossy_(rng_)) in_flight_.push_back({link_free_us_ + kOneWayUs, seq});
    return bytes;
  }

  void Deliver() {
    while (!in_flight_.empty() && in_flight_.front().at_us <= now_us_) {
      recorder_.Record(kSSRC, in_flight_.front().seq, kEpochUs + now_us_);
      in_flight_.pop_front();
    }
  }

  void BuildFeedback() {
    Feedback fb{now_us_ + kOneWayUs, {}};
    for (const rtp::TransportFeedback& p : recorder_.Build()) {
      Result<rtp::Bytes> wire = rtp::MarshalFeedback(p);
      ASSERT_TRUE(wire.ok());
      Result<std::vector<rtp::TransportFeedback>> back = rtp::ParseTransportFeedback(wire.value());
      ASSERT_TRUE(back.ok());
      fb.packets.insert(fb.packets.end(), back.value().begin(), back.value().end());
    }
    if (!fb.packets.empty()) feedback_.push_back(std::move(fb));
  }

  static constexpr int64_t kEpochUs = 1'700'000'000'000'000;
  std::shared_ptr<qvtime::FakeClock> clock_ = qvtime::FakeClock::New();
  std::unique_ptr<Estimator> est_;
  std::shared_ptr<PacketWriter> writer_;
  rtp::TwccRecorder recorder_{0x564C5F46};
  int64_t capacity_bps_;
  std::mt19937 rng_{20261228};
  std::bernoulli_distribution lossy_{0};
  int64_t now_us_ = 0;
  int64_t link_free_us_ = 0;
  double budget_bits_ = 0;
  uint16_t seq_ = 65'000;  // wraps during the run
  std::deque<InFlight> in_flight_;
  std::deque<Feedback> feedback_;
};

TEST(Estimator, SettlesOnABottleneckAndFollowsItDown) {
  Bottleneck link(2'000'000);
  bool overuse_while_queueing = false;
  link.Run(20'000'000, [&] {
    if (link.QueueUs() > 50'000 && link.est().GetStats().usage == Usage::kOveruse) overuse_while_queueing = true;
  });
  const int64_t settled = link.est().Target();
  std::printf("target after 20 s into 2 Mbit/s: %lld bit/s\n", (long long)settled);
  EXPECT_TRUE(overuse_while_queueing);
  EXPECT_GE(settled, 1'600'000);
  EXPECT_LE(settled, 2'100'000);

  link.set_capacity(1'000'000);
  link.Run(5'000'000);
  const int64_t dropped = link.est().Target();
  std::printf("target 5 s after the drop to 1 Mbit/s: %lld bit/s\n", (long long)dropped);
  EXPECT_LT(dropped, 1'200'000);
}

TEST(Estimator, RandomLossBoundsTheTargetBelowTheDelayBasedRate) {
  Bottleneck link(50'000'000);
  link.set_loss(0.05);
  link.Run(10'000'000);
  const Stats s = link.est().GetStats();
  std::printf("5%% loss: loss-based %lld, delay-based %lld, loss %.3f\n", (long long)s.loss_based_bps,
              (long long)s.delay_based_bps, s.average_loss);
  EXPECT_LT(s.loss_based_bps, s.delay_based_bps);
  EXPECT_NEAR(s.average_loss, 0.05, 0.03);
  EXPECT_EQ(link.est().Target(), s.loss_based_bps);
}

TEST(Estimator, RefusesBadConfigAndFeedbackOnPacketsItDidNotRecord) {
  auto clock = qvtime::FakeClock::New();
  EXPECT_FALSE(Estimator::Create({100, 540'000, 6'000'000}, clock).ok());
  EXPECT_FALSE(Estimator::Create({1'000'000, 0, 6'000'000}, clock).ok());
  Result<std::unique_ptr<Estimator>> est = Estimator::Create({1'000'000, 540'000, 6'000'000}, clock);
  ASSERT_TRUE(est.ok());
  size_t passed = 0;
  std::shared_ptr<PacketWriter> w =
      est.value()->AddStream(kSSRC, rtp::kExtTransportSeq, [&](const rtp::Header&, rtp::ByteView) { return ++passed; });
  rtp::Header other;  // another stream's packet with sequence number 10
  other.ssrc = kSSRC + 1;
  other.extensions.push_back({rtp::kExtTransportSeq, {0, 10}});
  w->Write(other, rtp::ByteView());
  rtp::Header unstamped;
  unstamped.ssrc = kSSRC;
  w->Write(unstamped, rtp::ByteView());
  EXPECT_EQ(passed, 2u);

  const rtp::TransportFeedback fb{1, kSSRC, 10, 0, 0, {{10, true, 1}}};
  EXPECT_TRUE(est.value()->OnFeedback({&fb, 1}));
  rtp::Header ours = other;
  ours.ssrc = kSSRC;
  w->Write(ours, rtp::ByteView());
  EXPECT_FALSE(est.value()->OnFeedback({&fb, 1}));
  EXPECT_EQ(est.value()->Target(), 1'000'000);
}

// Sender and resend tasks write while control tasks feed feedback and read
// the target; run under ThreadSanitizer.
TEST(Estimator, WritersFeedbackAndReadersRunConcurrently) {
  auto clock = qvtime::FakeClock::New();
  Result<std::unique_ptr<Estimator>> made = Estimator::Create({3'110'400, 540'000, 6'000'000}, clock);
  ASSERT_TRUE(made.ok());
  Estimator& est = *made.value();
  Mutex rec_mu;
  rtp::TwccRecorder rec(0x564C5F46);
  std::atomic<uint16_t> next_seq{0};
  auto end = [&](const rtp::Header& h, rtp::ByteView) {
    MutexLock lock(rec_mu);
    rec.Record(h.ssrc, uint16_t(h.extensions[0].data[0] << 8 | h.extensions[0].data[1]), clock->Now().UnixNano() / 1000);
    return size_t(1'200);
  };
  std::shared_ptr<PacketWriter> a = est.AddStream(1, rtp::kExtTransportSeq, end);
  std::shared_ptr<PacketWriter> b = est.AddStream(2, rtp::kExtTransportSeq, end);
  auto send = [&](PacketWriter* w, uint32_t ssrc) {
    for (int i = 0; i < 2'000; ++i) {
      const uint16_t seq = next_seq.fetch_add(1);
      rtp::Header h;
      h.ssrc = ssrc;
      h.extension = true;
      h.extension_profile = rtp::kProfileOneByte;
      h.extensions.push_back({rtp::kExtTransportSeq, {uint8_t(seq >> 8), uint8_t(seq)}});
      w->Write(h, rtp::ByteView());
    }
  };
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    while (!done.load()) {
      clock->Advance(Duration(5'000'000));
      std::vector<rtp::TransportFeedback> fb;
      {
        MutexLock lock(rec_mu);
        fb = rec.Build();
      }
      if (!fb.empty()) (void)est.OnFeedback(fb);
      EXPECT_GE(est.Target(), 540'000);
      (void)est.GetStats();
    }
  });
  std::thread sa(send, a.get(), 1), sb(send, b.get(), 2);
  sa.join();
  sb.join();
  done.store(true);
  feeder.join();
  est.Close();
  EXPECT_TRUE(est.OnFeedback({}));
}

}  // namespace
}  // namespace halvern::bwe
