#include "net/httpclient/message.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "util/httpbody/httpbody.h"

namespace halvern::httpclient {

Result<std::string> ReadAll(Body& body, size_t limit) {
  std::string out;
  std::array<uint8_t, 16 * 1024> buf;
  while (true) {
    // One byte past the limit tells a body that ends there from a longer one.
    const size_t want = std::min(buf.size(), limit + 1 - out.size());
    Result<size_t> n = body.Read(std::span<uint8_t>(buf.data(), want));
    if (!n.ok()) {
      body.Close();
      if (Is(n.error(), netio::ErrEOF())) return out;
      return n.error();
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (out.size() > limit) {
      body.Close();
      return httpbody::TooLargeError(static_cast<int64_t>(limit));
    }
  }
}

Result<Request> NewRequest(const Context& ctx, std::string method, std::string_view url) {
  HV_ASSIGN_OR_RETURN(URL u, ParseURL(url));
  Request req;
  req.method = std::move(method);
  req.url = std::move(u);
  req.ctx = ctx;
  return req;
}

}  // namespace halvern::httpclient
