/*
 * Serves one connection as a loop: read a request, let the server's script replace the answer,
 * otherwise choose a handler by path and write its reply. The loop goes on only if the write
 * succeeded and the request allows keep-alive. An upgrade at /qv2021 leaves the loop for good and
 * hands the connection, with the bytes already read from it, to the Noise side. Handlers return a
 * status and a body, and the writing is done here.
 */
#include "devnet/control/http.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/sprintf.h"
#include "control/controlhttp/server.h"
#include "corvcfg/messages.h"
#include "net/beaststream/beaststream.h"
#include "types/wire/codec.h"

namespace halvern::devcontrol {
namespace {

namespace http = boost::beast::http;

// 16 KiB for the request line and headers together; a longer head ends in the general 400 answer.
constexpr size_t kHeaderLimit = 16 << 10;
// 1 MiB. A larger body is answered with 413 and the connection is closed, since the rest of it is
// still unread.
constexpr size_t kBodyLimit = 1 << 20;

std::string StatusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// Head and body go out in one write. For HEAD the length still states the size of the body that is
// left out. An Error that tests true means the write failed, and callers then give up the
// connection.
Error Respond(netio::Conn& c, int code, std::string_view content_type, std::string_view body, bool head_only = false) {
  std::string out = Sprintf("HTTP/1.1 %d %s\r\nContent-Length: %d\r\n", code, StatusText(code), body.size());
  if (!content_type.empty()) out += Sprintf("Content-Type: %s\r\n", content_type);
  out += "\r\n";
  if (!head_only) out += body;
  Result<size_t> n = c.Write(out);
  return n.ok() ? Error() : n.error();
}

Error RespondScripted(netio::Conn& c, const ScriptAction& a) {
  std::string out = Sprintf("HTTP/1.1 %d %s\r\nContent-Length: %d\r\n", a.status, StatusText(a.status), a.body.size());
  for (const auto& [k, v] : a.headers) {
    // A header that would split the head is left out.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    out += k + ": " + v + "\r\n";
  }
  out += "\r\n" + a.body;
  Result<size_t> n = c.Write(out);
  return n.ok() ? Error() : n.error();
}

// Holds the connection without answering until the peer goes.
void HoldSilent(netio::Conn& c) {
  // What arrives is thrown away; the first failed read ends the wait. ServeHTTP has lifted the
  // read deadline by then, so the idle timeout does not cut it short.
  uint8_t buf[1024];
  while (c.Read(buf).ok()) {
  }
}

std::string ScriptedKeyAnswer(Server& server, const ScriptAction& a) {
  if (a.type == ActionType::kNoiseKeyMismatch) {
    // The public half of a key made on the spot: well formed, but the server does not hold its
    // private half, so a handshake made with it fails.
    corvcfg::OverTLSPublicKeyResponse r{.LegacyPublicKey = server.LegacyKey(), .PublicKey = key::NewMachine().Public()};
    return *wire::Marshal(r);
  }
  return KeyAnswerBody(a, server.LegacyKey(), server.NoiseKey());
}

// The value of `user` in an urlencoded form body; empty when absent.
std::string FormUser(std::string_view body) {
  httpapi::Request r;
  // A form body has the same encoding as a query string, so the query parser can read it.
  r.raw_query = std::string(body);
  return r.FormValue("user");
}

}  // namespace

void ServeHTTP(Server& server, std::shared_ptr<netio::Conn> conn) {
  beaststream::ConnStream stream(*conn);
  // Lives across requests because a read may take in the start of the next one. The parser is made
  // anew each time, as it handles a single message.
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    boost::system::error_code ec;
    // Between requests and while one comes in.
    (void)conn->SetReadDeadline(Time::Now().Add(server.IdleTimeout()));
    // The deadline is a fixed moment set once per request, so sending a byte now and then does not
    // extend it.
    http::read(stream, buf, parser, ec);
    if (ec) {
      // A peer that simply left gets no answer; other errors get a 400. All of them end the
      // connection, because the place where the next request starts is unknown.
      if (ec == http::error::body_limit) {
        (void)Respond(*conn, 413, "text/plain", "request body too large\n");
      } else if (ec != http::error::end_of_stream && ec != boost::asio::error::eof &&
                 ec != boost::asio::error::connection_aborted) {
        (void)Respond(*conn, 400, "text/plain", "bad request\n");
      }
      break;
    }
    (void)conn->SetReadDeadline(Time());
    // The deadline was cleared above, so a handler, a silent hold or the Noise channel may last
    // longer than the idle timeout.
    const http::request<http::string_body>& req = parser.get();
    const std::string method(req.method_string());
    const std::string target(req.target());
    httpapi::Request head;
    head.method = method;
    // "/key?v=148" gives the path "/key" and the query "v=148". Without a question mark, substr
    // runs to the end and the query stays empty.
    const size_t q = target.find('?');
    head.path = target.substr(0, q);
    if (q != std::string::npos) head.raw_query = target.substr(q + 1);
    for (const auto& f : req) head.header.Add(std::string(f.name_string()), std::string(f.value()));
    head.remote_addr = conn->RemoteAddr().String();

    std::optional<ScriptMatch> scripted;
    if (head.path == "/key" || head.path == "/qv2021") {
      ScriptRequest sr{.method = method, .path = head.path};
      scripted = server.script().Match(sr);
    } else if (head.path.starts_with("/ping/")) {
      // Recorded with their bodies, so tests see what a node reported.
      ScriptRequest sr{.method = method, .path = head.path, .body = req.body()};
      for (const auto& f : req) sr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      scripted = server.script().Match(sr);
    }
    bool early_payload = true;
    // Status, close and silence apply to every path matched above. The other actions need their
    // own path; where that does not fit, the request goes on to the normal handling.
    if (scripted) {
      const ScriptAction& a = scripted->action;
      if (a.type == ActionType::kStatus) {
        if (RespondScripted(*conn, a) || !req.keep_alive()) break;
        continue;
      }
      if (a.type == ActionType::kClose) break;
      if (a.type == ActionType::kSilent) {
        HoldSilent(*conn);
        break;
      }
      if (head.path == "/key" && (a.type == ActionType::kKey || a.type == ActionType::kNoiseKeyMismatch)) {
        const std::string answer = ScriptedKeyAnswer(server, a);
        if (Respond(*conn, 200, answer.starts_with("{") ? "application/json" : "text/plain", answer) ||
            !req.keep_alive()) {
          break;
        }
        continue;
      }
      if (head.path == "/qv2021" && a.type == ActionType::kHandshakeError) {
        // The request has to be a proper upgrade even here. The 101 and the handshake error then
        // leave in one write, and the connection closes.
        if (!controlhttp::ParseUpgradeRequest(head).ok()) {
          (void)Respond(*conn, 400, "text/plain", "bad upgrade\n");
          break;
        }
        (void)conn->Write(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: corvane-control-protocol\r\nConnection: upgrade\r\n\r\n" +
            HandshakeErrorBytes(a.handshake_message));
        break;
      }
      if (a.type == ActionType::kEarlyPayload) early_payload = a.early_payload;
    }

    if (head.path == "/qv2021") {
      // The client may send its first Noise bytes right behind the request, and these are then
      // already in the buffer. They must be passed on, or the handshake would miss its start.
      const auto surplus = buf.data();
      std::string rest(static_cast<const char*>(surplus.data()), surplus.size());
      Result<std::shared_ptr<controlbase::Conn>> noise =
          controlhttp::AcceptUpgrade(Background(), conn, head, server.NoisePrivate(), std::move(rest));
      if (!noise.ok()) return;  // answered and closed
      server.ServeNoise(*noise, (*noise)->Peer(), early_payload);
      (void)(*noise)->Close();
      return;
    }
    Error err;
    if (head.path == "/key") {
      if (method != "GET") {
        err = Respond(*conn, 405, "text/plain", "method not allowed\n");
      } else {
        const std::string v = head.FormValue("v");
        char* end = nullptr;
        const long version = std::strtol(v.c_str(), &end, 10);
        // "148x" stops at the x and is refused, and an empty value is caught by its own test. A
        // number too large for long comes back as the largest long, which the upper bound rejects;
        // the bound also makes the cast to int exact.
        if (v.empty() || *end != '\0' || version < 0 || version > 1000000) {
          err = Respond(*conn, 400, "text/plain", "bad v\n");
        } else {
          const std::string answer = server.KeyAnswer(static_cast<int>(version));
          err = Respond(*conn, 200, answer.starts_with("{") ? "application/json" : "text/plain", answer);
        }
      }
    } else if (head.path.starts_with("/login/")) {
      // 7 is the length of "/login/"; what follows is the token, possibly empty.
      const std::string token = head.path.substr(7);
      std::pair<int, std::string> page;
      if (method == "GET") {
        page = server.LoginPage(token);
      } else if (method == "POST") {
        page = server.ApproveLoginToken(token, FormUser(req.body()));
      } else {
        page = {405, "method not allowed\n"};
      }
      err = Respond(*conn, page.first, "text/html; charset=utf-8", page.second);
    } else if (head.path.starts_with("/api/v2/")) {
      // The method, path and authorization go through unjudged; the API handler decides on them
      // and its answer is always sent as JSON.
      const auto [status, answer] =
          server.public_api().Handle(server, method, head.path, head.header.Get("Authorization"), req.body());
      err = Respond(*conn, status, "application/json", answer);
    } else if (head.path.starts_with("/webclient/check/")) {
      // 17 is the length of "/webclient/check/".
      const std::string id = head.path.substr(17);
      std::pair<int, std::string> page;
      if (method == "GET") {
        page = server.WebClientCheckPage(id);
      } else if (method == "POST") {
        // An empty user is the admin's completion; the page never gives it.
        const std::string user = FormUser(req.body());
        page = user.empty() ? std::pair<int, std::string>{400, "no user\n"} : server.CompleteWebClientCheck(id, user);
      } else {
        page = {405, "method not allowed\n"};
      }
      err = Respond(*conn, page.first, "text/html; charset=utf-8", page.second);
    } else if (head.path.starts_with("/ping/")) {
      // The recording was done by the script match above, so only an empty 200 is left to send.
      err = (method == "HEAD" || method == "POST") ? Respond(*conn, 200, "", "", method == "HEAD")
                                                   : Respond(*conn, 405, "text/plain", "method not allowed\n");
    } else {
      err = Respond(*conn, 404, "text/plain", "not found\n");
    }
    if (err || !req.keep_alive()) break;
  }
  (void)conn->Close();
}

}  // namespace halvern::devcontrol
