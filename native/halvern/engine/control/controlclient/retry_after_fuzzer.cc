// Feeds arbitrary bytes as a "Retry-After" value and as the refusal around
// it. Nothing may crash, and the wait handed to the automatic client is
// always within (0, 1 h].
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control/controlclient/register.h"
#include "net/httpapi/httpdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  const std::string value(reinterpret_cast<const char*>(data), size);
  const Time now = Time::Unix(1714564800, 0);
  (void)controlclient::parseRetryAfter(value, now);
  Result<Time> t = httpapi::ParseHTTPDate(value);
  if (t.ok()) {
    // Whatever parses writes back in the fixed form and parses the same.
    Result<Time> back = httpapi::ParseHTTPDate(httpapi::FormatHTTPDate(*t));
    if (!back.ok() || back->Unix() != t->Unix()) abort();
  }
  httpclient::Response res;
  res.status_code = 429;
  res.header.Set("Retry-After", value);
  res.body = httpclient::StringBody(value);
  controlclient::rateLimitError e = controlclient::parseRateLimitError(res, now);
  if (e.retryAfter <= Duration::zero() || e.retryAfter > kHour) abort();
  return 0;
}
