/*
 * Prints msg by its length, needing no terminating NUL, then aborts the process.
 */
#include "base/check.h"

#include <cstdio>
#include <cstdlib>

namespace halvern {

void Fatal(std::string_view msg) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.size()), msg.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace halvern
