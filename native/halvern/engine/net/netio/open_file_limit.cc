/*
 * Reads and raises the soft descriptor limit through getrlimit and setrlimit. A failed read gives
 * 0, which ConnectionBudgetFor turns into a budget of 1.
 */
#include "net/netio/open_file_limit.h"

#include <sys/resource.h>

namespace halvern::netio {

uint64_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur;
}

uint64_t OpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  return rl.rlim_cur;
}

// Asks the system at each call, so a raised limit counts at once.
size_t ConnectionBudget() { return ConnectionBudgetFor(OpenFileLimit()); }

}  // namespace halvern::netio
