#include "net/connlimit/conn_limiter.h"

#include <algorithm>
#include <unordered_map>

#include "base/check.h"
#include "base/mutex.h"
#include "net/netio/open_file_limit.h"

namespace halvern::connlimit {
namespace {

constexpr Duration kLogEvery = kMinute;
// Past this many sources remembered for their last log line, those logged
// longer than kLogEvery ago are forgotten: many sources must not grow it.
constexpr size_t kMaxLoggedSources = 1024;
// However many sources are refused, a listener logs no more than this many
// lines a minute; each carries the count of refusals so far.
constexpr int kMaxLinesPerMinute = 10;

// The configured caps, the total lowered to what the process's open-file
// limit leaves room for, so that a cap refuses before the process runs out
// of descriptors.
Limits FitDescriptors(Limits l) {
  l.max_total = std::min(l.max_total, netio::ConnectionBudget());
  l.max_per_source = std::min(l.max_per_source, l.max_total);
  return l;
}

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

struct Limiter::State {
  State(std::string name, Limits limits, logger::Logf logf, std::shared_ptr<qvtime::Clock> clock)
      : name(std::move(name)), limits(limits), logf(std::move(logf)), clock(std::move(clock)) {}

  Time Now() const { return clock ? clock->Now() : Time::Now(); }
  // Whether a refusal of source is to be logged now; counts it either way.
  bool CountRefusalLocked(std::string_view source) HV_REQUIRES(mu);
  // Whether source was last logged long enough ago; remembers now if so.
  bool LogSourceLocked(std::string_view source, Time now) HV_REQUIRES(mu);
  void Release(const std::string& source) HV_EXCLUDES(mu);

  const std::string name;
  const Limits limits;
  const logger::Logf logf;
  const std::shared_ptr<qvtime::Clock> clock;

  mutable Mutex mu;
  size_t total HV_GUARDED_BY(mu) = 0;
  std::unordered_map<std::string, size_t, StringHash, std::equal_to<>> per_source HV_GUARDED_BY(mu);
  uint64_t refused HV_GUARDED_BY(mu) = 0;
  std::unordered_map<std::string, Time, StringHash, std::equal_to<>> last_logged HV_GUARDED_BY(mu);
  Time window_start HV_GUARDED_BY(mu);
  int lines_in_window HV_GUARDED_BY(mu) = 0;
};

bool Limiter::State::CountRefusalLocked(std::string_view source) {
  refused++;
  const Time now = Now();
  if (window_start.IsZero() || now.Sub(window_start) >= kLogEvery) {
    window_start = now;
    lines_in_window = 0;
  }
  if (lines_in_window >= kMaxLinesPerMinute) return false;
  if (!LogSourceLocked(source, now)) return false;
  lines_in_window++;
  return true;
}

bool Limiter::State::LogSourceLocked(std::string_view source, Time now) {
  if (auto it = last_logged.find(source); it != last_logged.end()) {
    if (now.Sub(it->second) < kLogEvery) return false;
    it->second = now;
    return true;
  }
  if (last_logged.size() >= kMaxLoggedSources) {
    std::erase_if(last_logged, [&](const auto& e) { return now.Sub(e.second) >= kLogEvery; });
    if (last_logged.size() >= kMaxLoggedSources) return false;
  }
  last_logged.emplace(std::string(source), now);
  return true;
}

void Limiter::State::Release(const std::string& source) {
  MutexLock lock(mu);
  auto it = per_source.find(source);
  HV_DCHECK(it != per_source.end(), "connlimit: release without acquire");
  if (it == per_source.end()) return;
  if (--it->second == 0) per_source.erase(it);
  total--;
}

Limiter::Limiter(std::string name, Limits limits, logger::Logf logf, std::shared_ptr<qvtime::Clock> clock)
    : state_(std::make_shared<State>(std::move(name), FitDescriptors(limits), std::move(logf), std::move(clock))) {}

Permit Limiter::Acquire(std::string_view source) const {
  State& s = *state_;
  bool log = false;
  size_t total = 0;
  uint64_t refused = 0;
  {
    MutexLock lock(s.mu);
    auto it = s.per_source.find(source);
    const size_t n = it == s.per_source.end() ? 0 : it->second;
    if (s.total < s.limits.max_total && n < s.limits.max_per_source) {
      if (it == s.per_source.end()) it = s.per_source.emplace(std::string(source), 0).first;
      it->second++;
      s.total++;
      return Permit(state_, std::string(source));
    }
    log = s.CountRefusalLocked(source);
    total = s.total;
    refused = s.refused;
  }
  if (log) {
    s.logf("%s: refused a connection from %s (%d open in all, at most %d per source and %d in all; %d refused so far)",
           s.name, source, total, s.limits.max_per_source, s.limits.max_total, refused);
  }
  return Permit();
}

void Limiter::Refuse(std::string_view source, const Error& why) const {
  State& s = *state_;
  uint64_t refused = 0;
  {
    MutexLock lock(s.mu);
    if (!s.CountRefusalLocked(source)) return;
    refused = s.refused;
  }
  s.logf("%s: refused a connection from %s: %v (%d refused so far)", s.name, source, why, refused);
}

Permit Limiter::Acquire(const netip::Addr& source) const { return Acquire(source.Unmap().String()); }

const Limits& Limiter::limits() const { return state_->limits; }

size_t Limiter::Active() const {
  MutexLock lock(state_->mu);
  return state_->total;
}

uint64_t Limiter::Refused() const {
  MutexLock lock(state_->mu);
  return state_->refused;
}

Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    source_ = std::move(o.source_);
  }
  return *this;
}

void Permit::Release() {
  if (!state_) return;
  state_->Release(source_);
  state_.reset();
}

}  // namespace halvern::connlimit
