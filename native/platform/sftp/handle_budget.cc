#include "platform/sftp/handle_budget.h"

#include <sys/resource.h>

namespace halvern::sftp {

const std::shared_ptr<ssh::Budget>& ProcessHandleBudget() {
  static const auto& budget = *new std::shared_ptr<ssh::Budget>([] {
    rlimit rl{};
    size_t soft = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) soft = rl.rlim_cur == RLIM_INFINITY ? 65536 : rl.rlim_cur;
    return std::make_shared<ssh::Budget>(soft / 2);
  }());
  return budget;
}

std::shared_ptr<ssh::Budget> NewHandleBudget(size_t limit, std::shared_ptr<ssh::Budget> parent) {
  return std::make_shared<ssh::Budget>(limit, parent ? std::move(parent) : ProcessHandleBudget());
}

}  // namespace halvern::sftp
