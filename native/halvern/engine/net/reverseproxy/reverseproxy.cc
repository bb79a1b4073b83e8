#include "net/reverseproxy/reverseproxy.h"

#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "net/reverseproxy/read_ahead.h"
#include "runtime/task.h"

namespace halvern::reverseproxy {
namespace {

constexpr size_t kCopyBuffer = 64 * 1024;
// A body this large is read on a task of its own while it is written, into
// a few larger pieces: fewer hand-overs between the two tasks.
constexpr int64_t kReadAheadFrom = 1 << 20;
constexpr size_t kReadAheadPiece = 256 * 1024;
constexpr int kReadAheadDepth = 4;

// The incoming body, shared with the server, as the client's own.
class incomingBody final : public httpapi::Body {
 public:
  explicit incomingBody(std::shared_ptr<httpapi::Body> b) : b_(std::move(b)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return b_->Read(buf); }
  Error Close() override { return Error(); }

 private:
  std::shared_ptr<httpapi::Body> b_;
};

std::vector<std::string> connectionTokens(const httpapi::Header& h) {
  std::vector<std::string> out;
  for (const std::string& v : h.Values("Connection")) {
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      if (comma == std::string::npos) comma = v.size();
      std::string_view tok = ascii::TrimSpace(std::string_view(v).substr(start, comma - start));
      if (!tok.empty()) out.push_back(httpapi::CanonicalHeaderKey(tok));
      start = comma + 1;
    }
  }
  return out;
}

// The upgrade protocol an exchange asks for; empty when none.
std::string upgradeType(const httpapi::Header& h) {
  for (const std::string& t : connectionTokens(h)) {
    if (ascii::EqualFold(t, "upgrade")) return h.Get("Upgrade");
  }
  return "";
}

void removeHopByHop(httpapi::Header& h) {
  for (const std::string& t : connectionTokens(h)) h.Del(t);
  std::vector<std::string> names;
  for (const auto& [name, _] : h.Fields()) {
    if (IsHopByHop(name)) names.push_back(name);
  }
  for (const std::string& n : names) h.Del(n);
}

std::string joinPath(std::string_view a, std::string_view b) {
  const bool aslash = !a.empty() && a.back() == '/';
  const bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

void copyConn(netio::Conn& dst, netio::Conn& src) {
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    Result<size_t> n = src.Read(buf);
    if (!n.ok()) return;
    if (!dst.Write(std::span<const uint8_t>(buf.data(), *n)).ok()) return;
  }
}

}  // namespace

bool IsHopByHop(std::string_view n) {
  return n == "Connection" || n == "Proxy-Connection" || n == "Keep-Alive" || n == "Proxy-Authenticate" ||
         n == "Proxy-Authorization" || n == "Te" || n == "Trailer" || n == "Transfer-Encoding" || n == "Upgrade";
}

void ProxyRequest::SetURL(const httpclient::URL& target) {
  out.url.scheme = target.scheme;
  out.url.host = target.host;
  if (out.url.path.empty()) {
    out.url.path = target.path;
  } else {
    out.url.path = joinPath(target.path, out.url.path);
  }
  if (target.raw_query.empty() || out.url.raw_query.empty()) {
    out.url.raw_query = target.raw_query + out.url.raw_query;
  } else {
    out.url.raw_query = target.raw_query + "&" + out.url.raw_query;
  }
}

void ReverseProxy::ServeHTTP(httpapi::ResponseWriter& w, const httpapi::Request& in) const {
  httpclient::Request out;
  out.method = in.method;
  out.url.scheme = "http";
  out.url.host = in.host;
  out.url.path = in.path;
  out.url.raw_query = in.raw_query;
  out.ctx = in.ctx;
  out.header = in.header;
  if (in.content_length != 0) {
    out.body = std::make_unique<incomingBody>(in.body);
    out.content_length = in.content_length;
  }
  const std::string upgrade = upgradeType(in.header);
  const std::string te = in.header.Get("Te");
  removeHopByHop(out.header);
  if (te == "trailers") out.header.Set("Te", "trailers");
  if (!upgrade.empty()) {
    out.header.Set("Connection", "Upgrade");
    out.header.Set("Upgrade", upgrade);
  }
  for (const char* f : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) out.header.Del(f);

  ProxyRequest pr{in, out};
  if (opts_.rewrite) {
    if (Error err = opts_.rewrite(pr)) return httpapi::Error(w, err.Message(), 500);
  }
  Result<httpclient::Response> res = opts_.transport(std::move(out));
  if (res.ok() && opts_.modify_response) {
    if (Error err = opts_.modify_response(*res)) {
      (void)res->body->Close();
      res = err;
    }
  }
  if (!res.ok()) {
    if (opts_.logf) opts_.logf("http: proxy error: %v", res.error());
    w.WriteHeader(502);
    return;
  }
  if (res->status_code == 101) return Upgrade(w, *res);

  removeHopByHop(res->header);
  for (const auto& [name, values] : res->header.Fields()) w.Header().SetValues(name, values);
  if (res->content_length >= 0) w.Header().Set("Content-Length", std::to_string(res->content_length));
  w.WriteHeader(res->status_code);
  // A body of unknown length may be a stream the client waits on piecewise.
  httpapi::Flusher* flusher = res->content_length < 0 ? w.flusher() : nullptr;
  if (flusher) (void)flusher->Flush();
  if (res->content_length >= kReadAheadFrom && in.method != "HEAD") {
    ReadAhead ahead(*res->body, kReadAheadPiece, kReadAheadDepth);
    copyBody(w, flusher, [&ahead] { return ahead.Next(); });
  } else {
    std::vector<uint8_t> buf(kCopyBuffer);
    copyBody(w, flusher, [&]() -> Result<std::span<const uint8_t>> {
      Result<size_t> n = res->body->Read(buf);
      if (!n.ok()) return n.error();
      return std::span<const uint8_t>(buf.data(), *n);
    });
  }
  (void)res->body->Close();
}

void ReverseProxy::copyBody(httpapi::ResponseWriter& w, httpapi::Flusher* flusher,
                            const std::function<Result<std::span<const uint8_t>>()>& next) const {
  for (;;) {
    Result<std::span<const uint8_t>> piece = next();
    if (!piece.ok()) {
      if (!Is(piece.error(), netio::ErrEOF()) && opts_.logf) {
        opts_.logf("reverseproxy read error during body copy: %v", piece.error());
      }
      return;
    }
    w.Write(std::string_view(reinterpret_cast<const char*>(piece->data()), piece->size()));
    if (flusher && flusher->Flush()) return;
  }
}

void ReverseProxy::Upgrade(httpapi::ResponseWriter& w, httpclient::Response& res) const {
  std::shared_ptr<netio::Conn> backend = res.upgraded;
  httpapi::Hijacker* hj = w.hijacker();
  if (!backend || !hj) {
    if (backend) backend->Close();
    if (opts_.logf) opts_.logf("http: proxy error: can't switch protocols using non-Hijacker ResponseWriter");
    w.WriteHeader(502);
    return;
  }
  const std::string upgrade = upgradeType(res.header);
  removeHopByHop(res.header);
  for (const auto& [name, values] : res.header.Fields()) w.Header().SetValues(name, values);
  w.Header().Set("Connection", "Upgrade");
  w.Header().Set("Upgrade", upgrade);
  w.WriteHeader(101);
  Result<httpapi::HijackedConn> hc = hj->Hijack();
  if (!hc.ok()) {
    backend->Close();
    if (opts_.logf) opts_.logf("http: proxy error: Hijack failed on protocol switch: %v", hc.error());
    return;
  }
  std::shared_ptr<netio::Conn> client = hc->conn;
  bool ok = true;
  if (!res.upgraded_buffered.empty()) ok = client->Write(std::string_view(res.upgraded_buffered)).ok();
  if (ok && !hc->buffered.empty()) ok = backend->Write(std::string_view(hc->buffered)).ok();
  Result<Task> back = Error::New("not started");
  if (ok) {
    back = TryGo("rproxy-upgrade", [client, backend] {
      copyConn(*client, *backend);
      client->Close();
      backend->Close();
    });
    if (!back.ok() && opts_.logf) opts_.logf("http: proxy error: %v", back.error());
  }
  if (back.ok()) {
    copyConn(*backend, *client);
    backend->Close();
    client->Close();
    back->Join();
  }
  client->Close();
  backend->Close();
}

}  // namespace halvern::reverseproxy
