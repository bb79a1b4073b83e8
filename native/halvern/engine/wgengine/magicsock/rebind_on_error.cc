/*
 * Maps the errno inside a send error to a rebind reason, and spaces rebinds with one atomic
 * timestamp.
 */
#include "wgengine/magicsock/rebind_on_error.h"

#include <errno.h>

#include "net/netio/fd.h"

namespace halvern::magicsock {

std::string_view RebindReason(const Error& err) {
  auto* os = As<netio::OSError>(err);
  if (!os) return {};
  if (os->errno_value() == EPIPE) return "broken-pipe";
  if (os->errno_value() == EPERM) return "operation-not-permitted";
  return {};
}

bool RebindThrottle::Allow(mono::Time now) {
  int64_t last = last_.load();
  for (;;) {
    if (last != 0 && now.Sub(mono::Time(last)) <= kInterval) return false;
    // A failed exchange reloads `last`, so a racing caller checks the interval again, against the
    // winner's time.
    if (last_.compare_exchange_weak(last, now.ns())) return true;
  }
}

}  // namespace halvern::magicsock
