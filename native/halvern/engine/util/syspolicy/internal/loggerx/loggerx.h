// File: util/syspolicy/internal/loggerx/loggerx.h
//
// The policy packages' log lines, through the process's standard log with
// the prefix "syspolicy: "; verbose lines carry "[v2] " unless debug logging
// is on.
#pragma once

#include <string_view>

#include "types/logger/logger.h"

namespace halvern::loggerx {

// The policy packages' log function.
const logger::Logf& Printf();
// Verbose lines; plain lines while debug logging is on.
const logger::Logf& Verbosef();

void SetDebugLoggingEnabled(bool enabled);

// Sends every line to `logf` instead of the standard log, until the
// returned restorer runs. For tests.
class ScopedLogfForTest {
 public:
  explicit ScopedLogfForTest(logger::Logf logf);
  ~ScopedLogfForTest();
  ScopedLogfForTest(const ScopedLogfForTest&) = delete;
  ScopedLogfForTest& operator=(const ScopedLogfForTest&) = delete;
};

}  // namespace halvern::loggerx
