// The estimator under the tasks that share it (for ThreadSanitizer): the
// sender and resend tasks of two sessions stamping and reporting packets,
// a control task feeding back and pushing, the quality tick and the bitrate
// application reading it, a session opening and closing, and a capture
// restart replacing it while sends still hold the old one.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "halvern/bridge/deskstream_gcc.h"
#include "platform/rtp/rtcp_twcc.h"
#include "qvtime/clock.h"

namespace halvern::bridge {
namespace {

std::shared_ptr<deskBandwidthEstimator> NewEstimator(const std::shared_ptr<qvtime::Clock>& clock) {
  auto e = deskBandwidthEstimator::Create(0, [] { return int64_t(0); }, clock);
  e->maxTargetSource = [] { return int64_t(6'000'000); };
  e->addStream(1);
  e->addStream(2);
  return e;
}

// The host's estimator as the host mutex guards it.
class Current {
 public:
  explicit Current(std::shared_ptr<deskBandwidthEstimator> e) : e_(std::move(e)) {}
  std::shared_ptr<deskBandwidthEstimator> get() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return e_;
  }
  std::shared_ptr<deskBandwidthEstimator> swap(std::shared_ptr<deskBandwidthEstimator> e) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return std::exchange(e_, std::move(e));
  }

 private:
  Mutex mu_;
  std::shared_ptr<deskBandwidthEstimator> e_ HV_GUARDED_BY(mu_);
};

TEST(DeskEstimatorRace, SendersFeedbackReadersAndAReplacement) {
  auto clock = std::make_shared<qvtime::StdClock>();
  Current current(NewEstimator(clock));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (uint32_t ssrc : {1u, 2u, 1u, 2u}) {
    threads.emplace_back([&, ssrc] {
      rtp::Packet p;
      p.header.ssrc = ssrc;
      p.payload.assign(1000, 0);
      while (!stop) {
        std::shared_ptr<deskBandwidthEstimator> e = current.get();
        EXPECT_FALSE(stampTWCC(p, e->nextSeq()));
        e->onSent(p.header, p.payload.size());
        Result<deskRestamped> r = restampTWCC(p.Marshal(), *e);
        if (r.ok()) e->onSent(r->packet.header, r->payloadLen);
      }
    });
  }
  threads.emplace_back([&] {
    rtp::TwccRecorder rec(kDeskFeedbackSSRC);
    int64_t us = 0;
    uint16_t seq = 0;
    while (!stop) {
      for (int i = 0; i < 20; ++i) rec.Record(1, seq++, us += 500);
      std::shared_ptr<deskBandwidthEstimator> e = current.get();
      (void)e->onFeedback(rec.Build());
      (void)e->maybePushRate(clock->Now());
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      std::shared_ptr<deskBandwidthEstimator> e = current.get();
      (void)e->alrStats();
      (void)e->stats();
      (void)e->clampTarget(e->target());
      (void)e->fanOut();
      (void)e->noteExternalCongestion("resend queue full");
      e->onCapChanged();
      e->onMaxTargetChanged();
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      std::shared_ptr<deskBandwidthEstimator> e = current.get();
      e->addStream(3);
      e->removeStream(3);
    }
  });
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    current.swap(NewEstimator(clock))->close();
  }
  stop = true;
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace halvern::bridge
