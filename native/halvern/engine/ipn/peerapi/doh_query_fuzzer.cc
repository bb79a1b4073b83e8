// DoH query extraction from arbitrary GET queries and POST bodies: never a
// crash, never more than the limit, and a GET query that decodes agrees
// with the codec.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ipn/peerapi/doh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  using namespace halvern::peerapi;
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  httpapi::Request r;
  if (data[0] & 1) {
    r.method = "POST";
    r.header.Set("Content-Type", (data[0] & 2) ? "application/dns-message" : rest.substr(0, 8));
    r.body = httpapi::StringBody(rest);
  } else {
    r.method = "GET";
    r.raw_query = rest;
  }
  auto [q, err] = dohQuery(r);
  if (err.empty() == false && !q.empty()) std::abort();
  if (q.size() > kMaxDoHQueryBytes) std::abort();
  if (err.empty() && r.method == "GET") {
    auto again = base64URLDecode(r.FormValue("dns"));
    if (!again.ok() || *again != q) std::abort();
    if (base64URLEncode(q).size() != r.FormValue("dns").size()) std::abort();
  }
  return 0;
}
