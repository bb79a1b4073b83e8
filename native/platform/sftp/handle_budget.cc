#include "platform/sftp/handle_budget.h"

#include <sys/resource.h>

namespace halvern::sftp {

bool HandleBudget::TryTake() {
  size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (held >= limit_) return false;
  } while (!held_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  return true;
}

HandleBudget& ProcessHandleBudget() {
  static HandleBudget& budget = *[] {
    rlimit rl{};
    size_t soft = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) soft = rl.rlim_cur == RLIM_INFINITY ? 65536 : rl.rlim_cur;
    return new HandleBudget(soft / 2);
  }();
  return budget;
}

void HandleLease::Release() {
  if (conn_) conn_->Give();
  if (process_ != nullptr) process_->Give();
  conn_.reset();
  process_ = nullptr;
}

}  // namespace halvern::sftp
