#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "devnet/svc/faults.h"
#include "devnet/svc/request.h"

using namespace halvern;

// Any bytes as a request head, a form and a body to redact: no crash; a
// parsed head has a path that begins with '/' and carries no control byte,
// and a redacted form never holds its password field's value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Result<svc::Request> r = svc::ParseRequestHead(in);
  if (r.ok()) {
    if (r->path.empty() || r->path[0] != '/') __builtin_trap();
    for (unsigned char c : r->target) {
      if (c <= 32 || c >= 127) __builtin_trap();
    }
    if (r->content_length > svc::kMaxBodyBytes) __builtin_trap();
  }
  std::string value;
  (void)svc::FormValue(in, "code", &value);
  const std::string secret = "S3cr3tValue-xyzzy";
  // Unless the input spells the secret itself, it never survives.
  if (in.find(secret) != std::string_view::npos) return 0;
  const std::string form = std::string(in) + "&password=" + secret;
  if (svc::RedactBody(form).find(secret) != std::string::npos) __builtin_trap();
  return 0;
}
