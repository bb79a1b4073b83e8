// Control-to-node payloads through answerC2NPing into a recording sink:
// nothing may crash, and whatever is posted parses as one HTTP/1.1
// response.
#include <boost/beast/http.hpp>

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "feature/c2n/c2n.h"
#include "ipn/c2n/c2n_test_util.h"

namespace {

using namespace halvern;

// Aborts unless the parser accepts msg, reaches its end and reads version 11, which is HTTP/1.1.
void checkPosted(const std::string& msg) {
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> p;
  p.eager(true);
  // A body inside msg is shorter than msg itself, so this limit is never what makes a whole
  // response fail.
  p.body_limit(msg.size() + 1);
  boost::system::error_code ec;
  p.put(boost::asio::buffer(msg.data(), msg.size()), ec);
  if (ec || !p.is_done() || p.get().version() != 11) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::once_flag once;
  std::call_once(once, [] { c2n::RegisterCoreHandlers(); });
  // Built once and never destroyed, so state a handler leaves in it carries over to later inputs.
  // Being static, it is also reachable from h without a capture.
  static c2n::FakeC2NBackend& backend = *new c2n::FakeC2NBackend();
  const httpapi::Handler h = [](httpapi::ResponseWriter& w, const httpapi::Request& r) {
    c2n::Dispatch(backend, w, r);
  };
  const controlclient::PingHTTPClient sink = [](httpclient::Request req) -> Result<httpclient::Response> {
    // The body is read whole, up to 1 << 24 bytes (16 MiB); a read error aborts too.
    Result<std::string> body = httpclient::ReadAll(*req.body, 1 << 24);
    if (!body.ok()) std::abort();
    checkPosted(*body);
    httpclient::Response res;
    res.status_code = 200;
    res.body = httpapi::StringBody("");
    return res;
  };
  corvcfg::PingRequest pr;
  pr.URL = "http://control.invalid/c2n/1";
  pr.Types = "c2n";
  pr.Payload.assign(data, data + size);
  c2n::answerC2NPingWithClock(logger::Logf(), h, sink, pr, *backend.clock);
  return 0;
}
