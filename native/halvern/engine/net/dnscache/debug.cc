/*
 * Decides whether debug lines are written, from a process-wide flag or an environment knob, and
 * supplies the fallback log function.
 */
#include "net/dnscache/debug.h"

#include <atomic>
#include <cstdio>

#include "envknob/envknob.h"

namespace halvern::dnscache {
namespace {

// Relaxed access is enough: the flag guards no other data.
std::atomic<bool> debug_logging{false};

}  // namespace

void SetDebugLoggingEnabled(bool v) { debug_logging.store(v, std::memory_order_relaxed); }

namespace dnscache_internal {

bool DebugEnabled() {
  static const auto knob = envknob::RegisterBool("QV_DEBUG_DNS_CACHE");
  return debug_logging.load(std::memory_order_relaxed) || knob();
}

const logger::Logf& StandardLogf() {
  static const logger::Logf logf = logger::FromLines([](std::string_view line) {
    // The explicit length is needed because a string_view need not end in a null byte.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
  return logf;
}

}  // namespace dnscache_internal
}  // namespace halvern::dnscache
