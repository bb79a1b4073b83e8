#include "net/httpserve/httpserve.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "net/beaststream/beaststream.h"

namespace halvern::httpserve {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// Collects the handler's response; the server sends it when the handler
// returns.
class BufferedWriter final : public httpapi::ResponseWriter {
 public:
  httpapi::Header& Header() override { return header_; }
  void WriteHeader(int code) override {
    if (wrote_) return;
    wrote_ = true;
    code_ = code;
    sent_ = header_;
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    body_.append(data);
  }

  int code() const { return code_; }
  const httpapi::Header& sent_header() const { return wrote_ ? sent_ : header_; }
  std::string& body() { return body_; }

 private:
  httpapi::Header header_, sent_;
  int code_ = 200;
  bool wrote_ = false;
  std::string body_;
};

bool BodyAllowed(int code) { return !(code / 100 == 1 || code == 204 || code == 304); }

}  // namespace

Server::Server(std::shared_ptr<netio::Listener> ln, httpapi::Handler handler)
    : ln_(std::move(ln)), handler_(std::move(handler)) {
  accept_task_ = Go("http-accept", [this] { AcceptLoop(); });
}

Server::~Server() {
  (void)ln_->Close();
  accept_task_.Join();
  {
    MutexLock lk(mu_);
    closed_ = true;
    for (const auto& c : conns_) (void)c->Close();
  }
  conn_tasks_.Wait();
}

void Server::AcceptLoop() {
  for (;;) {
    Result<std::shared_ptr<netio::Conn>> c = ln_->Accept();
    if (!c.ok()) return;
    {
      MutexLock lk(mu_);
      if (closed_) return;
      conns_.insert(*c);
    }
    conn_tasks_.Go("http-conn", [this, conn = *c] {
      ServeConn(conn);
      (void)conn->Close();
      MutexLock lk(mu_);
      conns_.erase(conn);
    });
  }
}

void Server::ServeConn(const std::shared_ptr<netio::Conn>& c) {
  beaststream::ConnStream stream(*c);
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    error_code ec;
    http::read(stream, buf, req, ec);
    if (ec) {
      if (ec != asio::error::eof && ec != http::error::end_of_stream && ec != asio::error::connection_aborted) {
        http::response<http::string_body> bad(http::status::bad_request, 11);
        bad.set(http::field::connection, "close");
        bad.set(http::field::content_type, "text/plain; charset=utf-8");
        bad.body() = "400 Bad Request\n";
        bad.prepare_payload();
        http::write(stream, bad, ec);
      }
      return;
    }

    httpapi::Request r;
    r.method = std::string(req.method_string());
    const std::string_view target(req.target().data(), req.target().size());
    const size_t q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
    for (const auto& f : req) r.header.Add(std::string(f.name_string()), std::string(f.value()));
    r.remote_addr = c->RemoteAddr().String();

    BufferedWriter w;
    handler_(w, r);

    http::response<http::string_body> res(static_cast<http::status>(w.code()), req.version());
    for (const auto& [name, values] : w.sent_header().Fields()) {
      for (const std::string& v : values) res.insert(name, v);
    }
    const bool body_allowed = BodyAllowed(w.code());
    if (body_allowed && !w.sent_header().Has("Content-Length")) res.content_length(w.body().size());
    if (body_allowed && r.method != "HEAD") res.body() = std::move(w.body());
    res.keep_alive(req.keep_alive());
    http::serializer<false, http::string_body> sr(res);
    http::write(stream, sr, ec);
    if (ec || !req.keep_alive()) return;
  }
}

}  // namespace halvern::httpserve
