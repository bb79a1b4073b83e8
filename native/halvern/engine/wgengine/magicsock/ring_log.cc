/*
 * Fills a vector up to its limit and then overwrites it in a circle; pos_ stays 0 until the vector
 * is full, so GetAll's two-part copy starts at the oldest record in either state.
 */
#include "wgengine/magicsock/ring_log.h"

#include <algorithm>

namespace halvern::magicsock {

int DebugRingBufferSize(int peers, int64_t knob_bytes) {
  constexpr int64_t kDefaultBytes = 4 << 20;
  constexpr int64_t kRecordBytes = 512;
  // Answered first so the division below has no zero divisor; 100 peers get 4194304 / 51200 = 81
  // records.
  if (peers == 0) return 2;
  const int64_t budget = knob_bytes > 0 ? knob_bytes : kDefaultBytes;
  return int(std::max<int64_t>(2, budget / (kRecordBytes * peers)));
}

void RingLog::Add(EndpointChange c) {
  MutexLock l(mu_);
  if (max_ == 0) return;
  if (buf_.size() < max_) {
    buf_.push_back(std::move(c));
    return;
  }
  buf_[pos_] = std::move(c);
  pos_ = (pos_ + 1) % max_;
}

std::vector<EndpointChange> RingLog::GetAll() const {
  MutexLock l(mu_);
  std::vector<EndpointChange> out(buf_.begin() + ptrdiff_t(pos_), buf_.end());
  out.insert(out.end(), buf_.begin(), buf_.begin() + ptrdiff_t(pos_));
  return out;
}

size_t RingLog::Len() const {
  MutexLock l(mu_);
  return buf_.size();
}

}  // namespace halvern::magicsock
