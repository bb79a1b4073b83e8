/*
 * Keeps the process-wide set of taps and the flag that turns uploads off. TapSend offers each
 * record to every registered tap without waiting, and the flag has no effect on it.
 */
#include "logtail/taps.h"

#include <atomic>
#include <cstdint>
#include <map>

#include "base/mutex.h"

namespace halvern::logtail {
namespace {

std::atomic<bool> g_disabled{false};

struct Taps {
  Mutex mu;
  uint64_t next HV_GUARDED_BY(mu) = 0;
  std::map<uint64_t, Chan<std::string>> set HV_GUARDED_BY(mu);
  // Lets the write path skip the lock while nobody taps.
  std::atomic<size_t> size{0};
};

Taps& taps() {
  // Never destroyed, so loggers and unregister functions may still use it while the process exits.
  static Taps& t = *new Taps;
  return t;
}

}  // namespace

std::function<void()> RegisterLogTap(Chan<std::string> tap) {
  Taps& t = taps();
  uint64_t handle;
  {
    MutexLock lock(t.mu);
    handle = t.next++;
    t.set.emplace(handle, std::move(tap));
    t.size.store(t.set.size());
  }
  // Handles are not reused, so a second call finds nothing to erase. Taking the lock also means
  // that no send to this tap is under way once the call returns.
  return [handle] {
    Taps& t = taps();
    MutexLock lock(t.mu);
    t.set.erase(handle);
    t.size.store(t.set.size());
  };
}

void Disable() { g_disabled.store(true); }

bool IsDisabled() { return g_disabled.load(); }

void TapSend(std::string_view record) {
  Taps& t = taps();
  if (t.size.load() == 0) return;
  // Copied before locking to keep the allocation out of the critical section.
  const std::string copy(record);
  MutexLock lock(t.mu);
  for (auto& [handle, ch] : t.set) ch.TrySend(copy);
}

}  // namespace halvern::logtail
