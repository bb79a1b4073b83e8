// File: net/dnscache/debug.h
//
// The DNS cache's debug lines: written only while the knob
// QV_DEBUG_DNS_CACHE is on or `SetDebugLoggingEnabled(true)` was called, with
// the prefix "dnscache: ".
#pragma once

#include <string>
#include <string_view>

#include "types/logger/logger.h"

namespace halvern::dnscache {

// Turns the debug lines on or off for the whole process; safe from any task.
void SetDebugLoggingEnabled(bool v);

namespace dnscache_internal {

bool DebugEnabled();
// Where lines of a component without a log function go: standard error.
const logger::Logf& StandardLogf();

}  // namespace dnscache_internal

template <typename... A>
void DebugLog(const logger::Logf& logf, std::string_view format, const A&... args) {
  if (!dnscache_internal::DebugEnabled()) return;
  const logger::Logf& out = logf ? logf : dnscache_internal::StandardLogf();
  out(std::string("dnscache: ").append(format), args...);
}

}  // namespace halvern::dnscache
