#include "platform/bwe/estimator.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/sprintf.h"

namespace halvern::bwe {
namespace {

constexpr double kRttSmoothing = 0.9;

}  // namespace

size_t PacketWriter::Write(const rtp::Header& header, rtp::ByteView payload) {
  const auto it = std::find_if(header.extensions.begin(), header.extensions.end(),
                               [this](const rtp::Extension& e) { return e.id == ext_id_; });
  if (header.ssrc == ssrc_ && it != header.extensions.end() && it->data.size() >= 2)
    est_->OnSent(uint16_t(it->data[0] << 8 | it->data[1]), rtp::HeaderSize(header) + payload.size());
  return end_(header, payload);
}

Result<std::unique_ptr<Estimator>> Estimator::Create(Config config, std::shared_ptr<qvtime::Clock> clock) {
  if (config.min_bps <= 0 || config.max_bps < config.min_bps || config.start_bps < config.min_bps ||
      config.start_bps > config.max_bps)
    return Errorf("bwe: start %d outside %d..%d bit/s", config.start_bps, config.min_bps, config.max_bps);
  if (!clock) return Error::New("bwe: no clock");
  return std::unique_ptr<Estimator>(new Estimator(config, std::move(clock)));
}

Estimator::Estimator(Config config, std::shared_ptr<qvtime::Clock> clock)
    : config_(config),
      clock_(std::move(clock)),
      aimd_(config.start_bps, config.min_bps, config.max_bps),
      loss_(config.start_bps, config.min_bps, config.max_bps) {}

int64_t Estimator::NowUs() { return clock_->Now().UnixNano() / 1000; }

std::shared_ptr<PacketWriter> Estimator::AddStream(uint32_t ssrc, uint8_t ext_id, EndWriter end) {
  return std::make_shared<PacketWriter>(this, ssrc, ext_id, std::move(end));
}

void Estimator::OnSent(uint16_t seq, size_t bytes) {
  const int64_t now = NowUs();
  MutexLock lock(mu_);
  if (!closed_) history_.OnSent(seq, bytes, now);
}

Error Estimator::OnFeedback(std::span<const rtp::TransportFeedback> feedback) {
  const int64_t now = NowUs();
  MutexLock lock(mu_);
  if (closed_) return Error::New("bwe: estimator closed");
  size_t lost = 0, total = 0;
  int64_t newest_send = INT64_MIN;
  for (const rtp::TransportFeedback& fb : feedback) {
    for (const PacketResult& r : history_.Resolve(fb)) {
      ++total;
      if (!r.arrival_us) {
        ++lost;
        continue;
      }
      newest_send = std::max(newest_send, r.send_us);
      acked_.OnReceived(*r.arrival_us, r.bytes);
      delay_.OnPacket(r.send_us, *r.arrival_us);
    }
  }
  if (total == 0) return Error::New("bwe: feedback reports no packet sent");
  // The feedback interval is part of this, which keeps the response time
  // on the cautious side.
  if (newest_send != INT64_MIN)
    rtt_us_ = int64_t(kRttSmoothing * double(rtt_us_) + (1 - kRttSmoothing) * double(now - newest_send));
  aimd_.Update(delay_.usage(), acked_.Rate(), rtt_us_, now);
  loss_.OnReports(lost, total, now);
  return {};
}

int64_t Estimator::Target() {
  MutexLock lock(mu_);
  return std::clamp(std::min(aimd_.rate(), loss_.rate()), config_.min_bps, config_.max_bps);
}

Stats Estimator::GetStats() {
  MutexLock lock(mu_);
  return Stats{aimd_.rate(), loss_.rate(), loss_.average_loss(), delay_.usage(), aimd_.state(), rtt_us_};
}

void Estimator::Close() {
  MutexLock lock(mu_);
  closed_ = true;
}

}  // namespace halvern::bwe
