/*
 * Passes each line as a %s argument, so percent signs in it stay literal.
 */
#include "types/logger/lines.h"

namespace halvern::logger {

std::function<void(std::string_view line)> AsLines(Logf logf) {
  return [logf = std::move(logf)](std::string_view line) { logf("%s", line); };
}

}  // namespace halvern::logger
