/*
 * Hands out batch numbers from one process-wide counter; relaxed ordering suffices because only
 * uniqueness matters.
 */
#include "platform/prefixtable/table.h"

#include <atomic>

namespace halvern::prefixtable::table_internal {

uint64_t NewEpoch() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace halvern::prefixtable::table_internal
