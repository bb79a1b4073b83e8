// File: base/check.h
//
// Checks for broken programmer invariants. Never use them on input the outside
// world controls: that gets an Error value.
//   HV_CHECK(cond, msg): always on; aborts with msg when cond is false.
//   HV_DCHECK(cond, msg): debug builds only.
//   Fatal(msg): aborts with exactly msg (the fixed abort texts of the system).
#pragma once

#include <string_view>

namespace halvern {

// Writes msg and a newline to stderr and aborts the process.
[[noreturn]] void Fatal(std::string_view msg);

}  // namespace halvern

#define HV_CHECK(cond, msg)                   \
  do {                                        \
    if (!(cond)) [[unlikely]]                 \
      ::halvern::Fatal(msg);                  \
  } while (0)

#ifdef NDEBUG
#define HV_DCHECK(cond, msg) \
  do {                       \
  } while (0)
#else
#define HV_DCHECK(cond, msg) HV_CHECK(cond, msg)
#endif
