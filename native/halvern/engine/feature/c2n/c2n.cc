/*
 * Parses a ping's payload into a request, runs the handler on an in-memory recorder and sends what
 * was recorded to the ping's URL. answerC2NPingWithClock drives the steps in order: readRequest,
 * c2nHandlerTimeout, the handler, responseMessage, then the client. A missing handler, an
 * unreadable payload or a bad URL ends it with a log line before the client is called. Init puts
 * answerC2NPing, the variant on the system clock, into the control client's hook.
 */
#include "feature/c2n/c2n.h"

#include <boost/beast/http.hpp>

#include <mutex>

#include "base/sprintf.h"
#include "feature/feature.h"
#include "qvtime/duration.h"

namespace halvern::c2n {

namespace {

namespace http = boost::beast::http;

constexpr Duration kPostTimeout = 60 * kSecond;

// One HTTP/1.x request from the payload.
Result<httpapi::Request> readRequest(std::string_view payload) {
  // Past this point the payload is not empty, so the body limit below is above zero.
  if (payload.empty()) return Error::New("EOF");
  http::request_parser<http::string_body> p;
  p.eager(true);
  // The body cannot be longer than the payload that carries it, so a larger Content-Length is
  // refused as soon as the header is read.
  p.body_limit(payload.size());
  boost::system::error_code ec;
  std::string_view rest = payload;
  while (!p.is_done()) {
    if (rest.empty()) {
      // Tells the parser that no more bytes will come. It fails if the header or a declared body
      // is incomplete, as with 5 bytes sent under "Content-Length: 10".
      p.put_eof(ec);
      if (ec) return Error::New(ec.message());
      break;
    }
    const size_t n = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(n);
    // need_more is not a failure: the unread rest is offered again, and once it is empty the
    // put_eof branch above decides.
    if (ec == http::error::need_more) {
      ec = {};
      // No progress: the payload ends inside the header.
      if (n == 0) rest = {};
      continue;
    }
    if (ec) return Error::New(ec.message());
  }
  if (!p.is_header_done()) return Error::New("EOF");
  const auto& m = p.get();
  httpapi::Request r;
  r.method = std::string(m.method_string());
  const std::string target(m.target());
  const size_t q = target.find('?');
  // "/echo?x=1" gives path "/echo" and query "x=1". Without a '?', q is npos and substr takes the
  // whole target.
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  for (const auto& f : m) r.header.Add(f.name_string(), std::string(f.value()));
  r.host = r.header.Get("Host");
  r.proto_major = m.version() / 10;
  // Taken from the body as parsed, so it matches the bytes the handler can read.
  r.content_length = static_cast<int64_t>(m.body().size());
  r.body = httpapi::StringBody(m.body());
  return r;
}

// The handler's time limit from "C2n-Handler-Timeout"; a text that does not
// parse leaves no time at all.
Duration c2nHandlerTimeout(std::string_view header) {
  // No header means 60 seconds; "1m30s" gives 90 seconds, and "abc" gives zero, so the handler
  // starts with its context already done.
  if (header.empty()) return 60 * kSecond;
  Result<Duration> d = qvtime::ParseDuration(header);
  return d.ok() ? *d : Duration(0);
}

// The recorded response as an HTTP/1.1 message.
std::string responseMessage(const httpapi::ResponseRecorder& rec) {
  const int code = rec.code();
  std::string out = Sprintf("HTTP/1.1 %03d %s\r\n", code,
                            std::string(http::obsolete_reason(static_cast<http::status>(code))));
  httpapi::Header h = rec.sent_header();
  // Set replaces a length the handler may have written itself, so the header agrees with the body
  // appended below.
  h.Set("Content-Length", std::to_string(rec.body().size()));
  for (const auto& [name, values] : h.Fields()) {
    // A header with several values is written as one line for each value.
    for (const std::string& v : values) out += name + ": " + v + "\r\n";
  }
  out += "\r\n";
  out += rec.body();
  return out;
}

qvtime::Clock& systemClock() {
  // Never destroyed, so a ping still being answered while the process exits has a valid clock.
  static qvtime::StdClock& c = *new qvtime::StdClock();
  return c;
}

}  // namespace

void answerC2NPingWithClock(const logger::Logf& logf, const httpapi::Handler& c2nHandler,
                            const controlclient::PingHTTPClient& client, const corvcfg::PingRequest& pr,
                            qvtime::Clock& clock) {
  if (!c2nHandler) {
    logf("answerC2NPing: c2nHandler not defined");
    return;
  }
  Result<httpapi::Request> req = readRequest(std::string_view(reinterpret_cast<const char*>(pr.Payload.data()),
                                                              pr.Payload.size()));
  if (!req.ok()) {
    logf("answerC2NPing: ReadRequest: %v", req.error());
    return;
  }
  if (pr.Log) {
    const std::string uri = req->raw_query.empty() ? req->path : req->path + "?" + req->raw_query;
    logf("answerC2NPing: got c2n request for %v ...", uri);
  }
  const Duration limit = c2nHandlerTimeout(req->header.Get("C2n-Handler-Timeout"));
  httpapi::ResponseRecorder rec;
  {
    // The limit reaches the handler only through req->ctx. The call is synchronous, so a handler
    // has to watch that context to stop in time.
    auto [hctx, cancel] = WithTimeout(Background(), limit, clock);
    req->ctx = hctx;
    c2nHandler(rec, *req);
    cancel();
  }
  // Built from whatever was recorded, also when the handler's time ran out, so an expired request
  // is still answered.
  const std::string msg = responseMessage(rec);

  // The exchange is bounded in real time whatever clock times the handler.
  auto [pctx, pcancel] = WithTimeout(Background(), kPostTimeout);
  Result<httpclient::Request> post = httpclient::NewRequest(pctx, "POST", pr.URL);
  if (!post.ok()) {
    logf("answerC2NPing: NewRequestWithContext: %v", post.error());
    // The context is cancelled by hand on each way out; a new early return after WithTimeout has
    // to do the same.
    pcancel();
    return;
  }
  post->content_length = static_cast<int64_t>(msg.size());
  post->body = httpapi::StringBody(msg);
  if (pr.Log) logf("answerC2NPing: sending POST ping to %v ...", pr.URL);
  const Time t0 = clock.Now();
  Result<httpclient::Response> res = client(std::move(*post));
  const Duration d = controlclient::roundToMillisecond(clock.Since(t0));
  pcancel();
  if (!res.ok()) {
    logf("answerC2NPing error: %v to %v (after %v)", res.error(), pr.URL, d);
    return;
  }
  // A reply of any status counts as completion; its body is closed unread.
  if (res->body) (void)res->body->Close();
  if (pr.Log) logf("answerC2NPing complete to %v (after %v)", pr.URL, d);
}

void answerC2NPing(const logger::Logf& logf, const httpapi::Handler& c2nHandler,
                   const controlclient::PingHTTPClient& client, const corvcfg::PingRequest& pr) {
  answerC2NPingWithClock(logf, c2nHandler, client, pr, systemClock());
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr std::string_view kName = "c2n";
    // When registration is refused the hook stays unset. call_once makes repeated calls of Init
    // harmless.
    if (!feature::Register(kName)) return;
    controlclient::HookAnswerC2NPing.Set(answerC2NPing, kName);
  });
}

}  // namespace halvern::c2n
