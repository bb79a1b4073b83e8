/*
 * Answers HTTP/1.1 requests on one connection in a loop, until a read or write fails, a request
 * does not ask for keep-alive, or the client upgrades. Ordinary paths get a short reply through
 * Respond; for /bootstrap-dns, QueryValue extracts the name and BootstrapDNS builds the JSON. An
 * upgrade on /zuzu leaves HTTP: the connection goes to server.Accept together with the bytes
 * already read.
 */
#include "devnet/zuzu/http.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>

#include "base/hex.h"
#include "base/sprintf.h"
#include "net/beaststream/beaststream.h"
#include "net/netip/netip.h"
#include "types/wire/json.h"

namespace halvern::devzuzu {
namespace {

namespace http = boost::beast::http;

// 16 KiB; a longer head makes the read fail and is answered with 400.
constexpr size_t kHeaderLimit = 16 << 10;
// Covers the idle wait for the next request as well as the reading of its head.
constexpr Duration kHeadTimeout = 30 * kSecond;

std::string StatusText(int code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 426: return "Upgrade Required";
    default: return "Error";
  }
}

Error Respond(netio::Conn& c, int code, std::string_view content_type, std::string_view body) {
  std::string out = Sprintf("HTTP/1.1 %d %s\r\n", code, StatusText(code));
  // A 204 has no body and must not carry a length. Other replies need one, even 0, so that a
  // client keeping the connection knows where the reply ends.
  if (code != 204) out += Sprintf("Content-Length: %d\r\n", body.size());
  if (!content_type.empty()) out += Sprintf("Content-Type: %s\r\n", content_type);
  out += "\r\n";
  out += body;
  Result<size_t> n = c.Write(out);
  return n.ok() ? Error() : n.error();
}

// A query component's value, %XX and '+' decoded; nullopt when malformed.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  // The first pair with this name wins. A missing name gives an empty string, not nullopt. For
  // "q=a%2Eb" the digits 2 and 14 make 2 << 4 | 14 = 46, a '.', so the result is "a.b".
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
      if (v[i] == '+') {
        out += ' ';
      } else if (v[i] == '%') {
        // Two digits must follow: in "%4", i + 2 is 2 and equals the size, so the value is
        // malformed.
        if (i + 2 >= v.size()) return std::nullopt;
        const int hi = HexValue(v[i + 1]), lo = HexValue(v[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
      } else {
        out += v[i];
      }
    }
    return out;
  }
  return std::string();
}

std::string BootstrapDNS(const HostTable& hosts, const std::string& name) {
  wire::Writer w;
  w.BeginObject();
  // An unknown name gives an empty object, still with status 200.
  if (auto it = hosts.find(name); it != hosts.end()) {
    w.Key(name);
    w.BeginArray();
    for (const std::string& a : it->second) w.String(a);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

bool IsZuzuUpgrade(const http::request<http::empty_body>& req) {
  return boost::beast::iequals(req[http::field::upgrade], "zuzu");
}

}  // namespace

void ServeHTTP(Server& server, const HostTable& hosts, std::shared_ptr<netio::Conn> conn) {
  beaststream::ConnStream stream(*conn);
  boost::beast::flat_buffer buf;
  for (;;) {
    // A Beast parser handles one message only, so each request gets a new one, while buf outlives
    // it and may already hold the start of the next request.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    boost::system::error_code ec;
    (void)conn->SetReadDeadline(Time::Now().Add(kHeadTimeout));
    http::read(stream, buf, parser, ec);
    if (ec) {
      // A stream that ends or fails between requests gets no answer.
      if (ec != http::error::end_of_stream && ec != boost::asio::error::eof &&
          ec != boost::asio::error::connection_aborted) {
        (void)Respond(*conn, 400, "text/plain", "bad request\n");
      }
      break;
    }
    (void)conn->SetReadDeadline(Time());
    const http::request<http::empty_body>& req = parser.get();
    // This view and those cut from it point into the parser's request and last only for this pass
    // of the loop.
    const std::string_view target(req.target().data(), req.target().size());
    const size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

    if (path == "/zuzu") {
      if (!IsZuzuUpgrade(req)) {
        if (Respond(*conn, 426, "text/plain", "ZUZU relay: upgrade required\n")) break;
        continue;
      }
      // A client that sends this header as "1" gets no 101 reply; the relay protocol starts at
      // once.
      if (req["Zuzu-Fast-Start"] != "1") {
        if (conn->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: ZUZU\r\nConnection: Upgrade\r\n\r\n").ok() ==
            false) {
          break;
        }
      }
      // Bytes the client sent right behind its request head are already in buf and would be lost
      // to the relay if they were not handed over.
      const auto surplus = buf.data();
      auto br = std::make_shared<zuzu::BufReader>(
          conn, zuzu::kBufferSize, std::span(static_cast<const uint8_t*>(surplus.data()), surplus.size()));
      (void)server.Accept(conn, std::move(br));
      // Returns instead of breaking out, as the Close below is only for connections that stayed
      // with HTTP.
      return;
    }
    Error err;
    if (path == "/zuzu/latency-check") {
      err = Respond(*conn, 200, "text/plain", "");
    } else if (path == "/generate_204") {
      err = Respond(*conn, 204, "", "");
    } else if (path == "/bootstrap-dns") {
      std::optional<std::string> name = QueryValue(query, "q");
      err = name ? Respond(*conn, 200, "application/json", BootstrapDNS(hosts, *name))
                 : Respond(*conn, 400, "text/plain", "bad q\n");
    } else {
      err = Respond(*conn, 404, "text/plain", "not found\n");
    }
    if (err || !req.keep_alive()) break;
  }
  conn->Close();
}

}  // namespace halvern::devzuzu
