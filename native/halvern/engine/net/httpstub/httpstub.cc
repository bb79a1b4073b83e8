/*
 * Answers one request per connection, over plain TCP or TLS, with whatever the handler returns.
 * Start binds the listener and then launches a task in which Serve accepts connections and
 * ServeConn handles each to its end before the next, so handler calls never overlap. The
 * destructor closes the listener to end that loop, then joins the task.
 */
#include "net/httpstub/httpstub.h"

#include <cstdlib>
#include <string_view>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "net/netio/socket.h"
#include "net/tlsconn/conn.h"

namespace halvern::httpstub {
namespace {

constexpr size_t kMaxHead = 64 << 10;
// Set once per connection, so TLS, reading the request and writing the reply share these 30
// seconds.
constexpr Duration kConnLimit = 30 * kSecond;

std::string_view TrimField(std::string_view s) { return ascii::TrimRight(ascii::TrimLeft(s, " \t"), " \t\r"); }

// Reads the head and a Content-Length body; anything else is refused.
Result<Request> ReadRequest(netio::Conn& c) {
  std::string data;
  size_t head_end;
  uint8_t buf[4096];
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so the data can pass 65536 bytes by up to one 4096-byte buffer.
    if (data.size() > kMaxHead) return Error::New("request head too long");
    HV_ASSIGN_OR_RETURN(size_t n, c.Read(buf));
    data.append(reinterpret_cast<const char*>(buf), n);
  }
  Request r;
  std::string_view head(data.data(), head_end);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  // A single space makes both positions equal, so "GET /" is refused; "GET /a b HTTP/1.1" yields
  // the target "/a b".
  if (sp1 == std::string_view::npos || sp2 == sp1) return Error::New("malformed request line");
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  // In "GET / HTTP/1.1\r\nA: b" eol starts at 14, and dropping 16 bytes leaves "A: b". The next
  // search finds no break, so that field is the last.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view field = head.substr(0, eol);
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) return Error::New("malformed header field");
    r.header.Add(TrimField(field.substr(0, colon)), std::string(TrimField(field.substr(colon + 1))));
  }
  const size_t want = static_cast<size_t>(std::strtoull(r.header.Get("Content-Length").c_str(), nullptr, 10));
  // Reads for the head may already hold body bytes; the resize below drops any beyond the declared
  // length.
  r.body = data.substr(head_end + 4);
  while (r.body.size() < want) {
    HV_ASSIGN_OR_RETURN(size_t n, c.Read(buf));
    r.body.append(reinterpret_cast<const char*>(buf), n);
  }
  r.body.resize(want);
  return r;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(const netip::AddrPort& at, Handler handler,
                                              std::shared_ptr<const tlsconn::Config> tls) {
  std::unique_ptr<Server> s(new Server());
  s->handler_ = std::move(handler);
  s->tls_ = std::move(tls);
  HV_ASSIGN_OR_RETURN(s->ln_, netio::ListenTCP(at));
  s->addr_ = s->ln_->LocalAddr().ip;
  // The task uses the raw pointer at once, so every field it needs is set before this.
  s->task_ = Go("httpstub", [srv = s.get()] { srv->Serve(); });
  return s;
}

Server::~Server() {
  // A Start whose listen failed destroys a server that never had a listener.
  if (ln_) ln_->Close();
  // Waits for a connection still being served, so handler_ and tls_ outlive their last use.
  task_.Join();
}

void Server::Serve() {
  for (;;) {
    auto c = ln_->Accept();
    if (!c.ok()) return;
    ServeConn(*c);
  }
}

void Server::ServeConn(std::shared_ptr<netio::Conn> c) {
  // A client that never finishes its request must not hold the destructor.
  c->SetDeadline(Time::Now().Add(kConnLimit));
  if (tls_) {
    auto t = tlsconn::Server(c, *tls_);
    if (!t.ok()) {
      c->Close();
      return;
    }
    c = *t;
  }
  // A request that cannot be read is closed without a reply and is not counted.
  if (auto req = ReadRequest(*c); req.ok()) {
    const Reply reply = handler_(*req);
    requests_++;
    std::string out = Sprintf("HTTP/1.1 %d %s\r\n", reply.status, reply.reason);
    if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
    // Fields are copied as given, so the handler should leave Content-Length and Connection to the
    // lines below.
    for (const auto& [name, values] : reply.header.Fields()) {
      for (const std::string& v : values) out += name + ": " + v + "\r\n";
    }
    out += Sprintf("Content-Length: %d\r\nConnection: close\r\n\r\n", reply.body.size());
    out += reply.body;
    (void)c->Write(out);  // a client that left gets nothing
  }
  c->Close();
}

}  // namespace halvern::httpstub
