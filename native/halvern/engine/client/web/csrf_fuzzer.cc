// Arbitrary Origin, Host and Sec-Fetch-Site headers through the cross-site
// check: a request passes only when the Origin's host is exactly the Host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/web/web.h"
#include "net/httpclient/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // "origin\nhost\nsite"
  const size_t a = in.find('\n');
  const size_t b = a == std::string_view::npos ? a : in.find('\n', a + 1);
  httpapi::Request r;
  r.method = "POST";
  const std::string origin(in.substr(0, a));
  if (!origin.empty()) r.header.Set("Origin", origin);
  if (a != std::string_view::npos) r.host = std::string(in.substr(a + 1, b == std::string_view::npos ? b : b - a - 1));
  if (b != std::string_view::npos) r.header.Set("Sec-Fetch-Site", std::string(in.substr(b + 1)));
  const std::string refusal = web::csrfRefusal(r, "");
  if (!refusal.empty() || r.header.Get("Sec-Fetch-Site") == "same-origin") return 0;
  auto u = httpclient::ParseURL(origin);
  if (!u.ok() || u->host != r.host || r.host.empty()) std::abort();
  return 0;
}
