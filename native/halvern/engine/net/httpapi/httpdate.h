// File: net/httpapi/httpdate.h
//
// HTTP dates (RFC 9110 section 5.6.7). Senders write the fixed form only;
// recipients accept all three forms, since old peers still send the others:
//   "Sun, 06 Nov 1994 08:49:37 GMT"   fixed (IMF-fixdate)
//   "Sunday, 06-Nov-94 08:49:37 GMT"  obsolete RFC 850 (years 69-99 are 19xx)
//   "Sun Nov  6 08:49:37 1994"        asctime (day blank- or zero-padded)
// Names are English whatever the process locale; the weekday is read but
// not checked against the date.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace halvern::httpapi {

// The fixed form, in UTC.
std::string FormatHTTPDate(Time t);

// Tries the three forms in turn; fails with "parsing time %q: not an HTTP
// date".
Result<Time> ParseHTTPDate(std::string_view s);

}  // namespace halvern::httpapi
