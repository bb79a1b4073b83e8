/*
 * Passes reads through to the source, adds up the bytes and calls the progress function on the
 * reading thread before Read returns.
 */
#include "util/progresstracking/progresstracking.h"

#include <utility>

namespace halvern::progresstracking {

Reader::Reader(std::shared_ptr<httpapi::Body> source, Duration interval, ProgressFunc onProgress,
               std::shared_ptr<qvtime::Clock> clock)
    : source_(std::move(source)), interval_(interval), onProgress_(std::move(onProgress)), clock_(std::move(clock)) {}

Result<size_t> Reader::Read(std::span<uint8_t> buf) {
  Result<size_t> r = source_->Read(buf);
  if (r.ok()) totalRead_ += static_cast<int64_t>(*r);
  const Time now = clock_->Now();
  // Strictly greater: a read exactly one interval after the last report stays silent. An error is
  // reported whatever the time.
  if (!tracked_ || now.Sub(lastTracked_) > interval_ || !r.ok()) {
    tracked_ = true;
    lastTracked_ = now;
    if (onProgress_) onProgress_(totalRead_, r.error());
  }
  return r;
}

}  // namespace halvern::progresstracking
