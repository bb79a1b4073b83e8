/*
 * Numbers hook registrations from one atomic counter, so concurrent callers never collide.
 */
#include "util/eventbus/hook.h"

#include <atomic>

namespace halvern::eventbus {

uint64_t NextHookID() {
  static std::atomic<uint64_t> id{0};
  return id.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace halvern::eventbus
