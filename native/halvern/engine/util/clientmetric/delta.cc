// The delta encoding of client metrics for log records: a name record with a
// metric's first change (and again after 4 hours), then increments.
#include <cstdint>
#include <string>

#include "base/hex.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::clientmetric {
namespace {

constexpr Duration kMinDeltaInterval = 15 * kSecond;
constexpr Duration kRenameInterval = 4 * kHour;

// Appends x as a zig-zag base-128 varint, each byte as two lower-case hex digits.
void AppendHexVarint(std::string& buf, int64_t x) {
  uint64_t u = (static_cast<uint64_t>(x) << 1) ^ static_cast<uint64_t>(x >> 63);
  do {
    uint8_t b = u & 0x7f;
    u >>= 7;
    if (u != 0) b |= 0x80;
    AppendHexByte(buf, b);
  } while (u != 0);
}

}  // namespace

std::string Registry::EncodeLogTailMetricsDelta() {
  MutexLock lk(mu_);
  const Time now = clock_->Now();
  if (!last_delta_.IsZero() && now.Sub(last_delta_) < kMinDeltaInterval) return "";
  last_delta_ = now;

  bool changed = false;
  for (size_t i = 0; i < last_log_val_.size(); ++i) {
    ScanEntry& e = last_log_val_[i];
    const int64_t val = e.f ? (*e.f)() : e.v->load(std::memory_order_relaxed);
    if (val == e.last_logged) continue;
    const int64_t prev = e.last_logged;
    e.last_logged = val;
    Metric* m = unsorted_[i];
    if (!changed) {
      delta_buf_.clear();
      changed = true;
    }
    if (m->wire_id_ == 0) m->wire_id_ = ++num_wire_id_;
    if (m->last_named_.IsZero() || now.Sub(m->last_named_) > kRenameInterval) {
      const std::string full = m->type_ == Type::kGauge ? "gauge_" + m->name_ : m->name_;
      delta_buf_ += 'N';
      AppendHexVarint(delta_buf_, static_cast<int64_t>(full.size()));
      delta_buf_ += full;
      m->last_named_ = now;
      delta_buf_ += 'S';
      AppendHexVarint(delta_buf_, m->wire_id_);
      AppendHexVarint(delta_buf_, val);
    } else {
      delta_buf_ += 'I';
      AppendHexVarint(delta_buf_, m->wire_id_);
      // Wraps like the counters themselves instead of overflowing.
      AppendHexVarint(delta_buf_, static_cast<int64_t>(static_cast<uint64_t>(val) - static_cast<uint64_t>(prev)));
    }
  }
  return changed ? delta_buf_ : std::string();
}

}  // namespace halvern::clientmetric
