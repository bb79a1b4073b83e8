// The request loop of one connection.
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "base/sprintf.h"
#include "net/httpserve/gone_watch.h"
#include "net/httpserve/httpserve.h"
#include "net/httpserve/request_body.h"
#include "net/httpserve/response_writer.h"

namespace halvern::httpserve {
namespace {

namespace http = boost::beast::http;

// An unread request body up to this size is read and dropped after the
// handler so the connection can carry the next request; a longer one closes
// it.
constexpr size_t kMaxDrainBytes = 256 * 1024;

enum class AfterRequest { kNext, kClose, kHijacked };

// Answers a head that cannot be parsed; a client that stopped sending (EOF,
// a head cut short, a failed connection) gets nothing.
void RejectHead(netio::Conn& c, const boost::system::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message) {
    return;
  }
  const bool too_large = ec == http::error::header_limit;
  const std::string text = too_large ? "431 Request Header Fields Too Large" : "400 Bad Request";
  (void)c.Write(Sprintf(
      "HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s\n",
      text, text.size() + 1, text));
}

// The request as handlers see it, without body and context.
httpapi::Request MakeRequest(const http::request<http::buffer_body>& req, const RequestParser& parser,
                             const netio::Conn& c) {
  httpapi::Request r;
  r.method = std::string(req.method_string());
  std::string_view target(req.target().data(), req.target().size());
  // An absolute target ("http://host/path") names the host itself.
  if (const size_t scheme = target.find("://"); !target.starts_with('/') && scheme != std::string_view::npos) {
    target.remove_prefix(scheme + 3);
    const size_t path = target.find_first_of("/?");
    r.host = std::string(target.substr(0, path));
    target = path == std::string_view::npos ? std::string_view() : target.substr(path);
  }
  const size_t q = target.find('?');
  r.path = q == 0 || target.empty() ? "/" : std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  for (const auto& f : req) r.header.Add(std::string(f.name_string()), std::string(f.value()));
  if (r.host.empty()) r.host = std::string(req[http::field::host]);
  r.proto_major = static_cast<int>(req.version() / 10);
  if (parser.content_length()) {
    r.content_length = static_cast<int64_t>(*parser.content_length());
  } else if (parser.chunked()) {
    r.content_length = -1;
  }
  r.remote_addr = c.RemoteAddr().String();
  return r;
}

AfterRequest ServeRequest(const std::shared_ptr<netio::Conn>& c, ConnInput& in, GoneWatch& watch, RequestParser& parser,
                          const httpapi::Handler& handler, Duration body_read_timeout, const Context& base,
                          const std::function<bool()>& shutting_down, const std::function<void()>& forget) {
  const http::request<http::buffer_body>& req = parser.get();
  httpapi::Request r = MakeRequest(req, parser, *c);
  auto [ctx, cancel] = WithCancel(base);
  r.ctx = ctx;
  bool handler_done = false;

  ConnResponseWriter w(
      *c, {r.method == "HEAD", req.version() >= 11, req.keep_alive()}, [&]() -> Result<httpapi::HijackedConn> {
        std::string late = watch.Stop();
        forget();
        return httpapi::HijackedConn{c, in.Take() + late};
      });
  std::shared_ptr<RequestBody> body;
  if (parser.is_done()) {
    watch.Start(cancel);
  } else {
    std::function<void()> send_continue;
    if (req.version() >= 11 && boost::beast::iequals(req[http::field::expect], "100-continue")) {
      send_continue = [&] {
        if (!w.head_sent()) (void)c->Write("HTTP/1.1 100 Continue\r\n\r\n");
      };
    }
    body = std::make_shared<RequestBody>(
        in, parser, body_read_timeout,
        [&, on_gone = cancel] {
          if (!handler_done) watch.Start(on_gone);
        },
        std::move(send_continue));
    r.body = body;
  }

  handler(w, r);
  handler_done = true;
  const std::string late = watch.Stop();
  cancel();
  if (w.hijacked()) return AfterRequest::kHijacked;
  in.Append(late);
  if (shutting_down() || (body && body->AwaitsContinue())) w.CloseAfter();
  bool next = w.Finish();
  if (next && body) next = body->Drain(kMaxDrainBytes);
  return next ? AfterRequest::kNext : AfterRequest::kClose;
}

}  // namespace

void Server::ServeConn(const std::shared_ptr<netio::Conn>& c) {
  ConnInput in(*c);
  GoneWatch watch(c);
  AfterRequest after = AfterRequest::kClose;
  for (bool first = true; MarkIdle(c); first = false) {
    // Between requests the connection may idle for idle_timeout; the head
    // then has header_timeout from its first byte.
    if (!first && in.buf.size() == 0 && !in.ReadSome(opts_.idle_timeout)) break;
    in.ReadWithin(opts_.header_timeout);
    RequestParser parser;
    parser.header_limit(opts_.max_header_bytes);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    http::read_header(in.stream, in.buf, parser, ec);
    // The body sets its own deadline per read; the gone watch needs none.
    in.ReadWithin(Duration{});
    if (ec) {
      RejectHead(*c, ec);
      break;
    }
    MarkActive(c);
    after = ServeRequest(
        c, in, watch, parser, handler_, opts_.body_read_timeout, base_ctx_, [this] { return ShuttingDown(); },
        [this, c] { Forget(c); });
    if (after != AfterRequest::kNext) break;
  }
  if (after == AfterRequest::kHijacked) return;
  (void)c->Close();
  Forget(c);
}

}  // namespace halvern::httpserve
