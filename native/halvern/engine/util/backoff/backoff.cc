#include "util/backoff/backoff.h"

#include <random>

namespace halvern::backoff {
namespace {

// Uniform in [0, 1) with 53 random bits.
double RandFloat() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

// n*n*10ms capped at max; the cap also guards the product from overflowing
// after a very long run of failures.
Duration BaseWait(int64_t n, Duration max) {
  constexpr int64_t kStep = 10 * 1000 * 1000;  // 10ms in ns
  if (n > 3000000) return max;                 // n*n*kStep would overflow
  const Duration d(n * n * kStep);
  return d > max ? max : d;
}

}  // namespace

Duration Wait(int64_t failures, Duration max_backoff) {
  const Duration base = BaseWait(failures, max_backoff);
  return Duration(static_cast<int64_t>(static_cast<double>(base.count()) * (0.5 + RandFloat())));
}

Backoff::Backoff(std::string name, logger::Logf logf, Duration max_backoff)
    : Clock(std::make_shared<qvtime::StdClock>()),
      max_backoff_(max_backoff),
      name_(std::move(name)),
      logf_(std::move(logf)) {}

std::shared_ptr<Backoff> NewBackoff(std::string name, logger::Logf logf, Duration max_backoff) {
  return std::make_shared<Backoff>(std::move(name), std::move(logf), max_backoff);
}

void Backoff::BackOff(const Context& ctx, const Error& err) {
  if (!err) {
    n_ = 0;
    return;
  }
  if (ctx.Err()) return;
  if (n_ < INT64_MAX) n_++;
  const Duration wait = Wait(n_, max_backoff_);
  if (wait >= LogLongerThan) {
    logf_("%s: [v1] backoff: %d msec", name_, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
  }
  qvtime::Timer t = Clock->NewTimer(wait);
  if (Select(Recv(t.C), Recv(ctx.Done())) == 1) t.ctl->Stop();
}

}  // namespace halvern::backoff
