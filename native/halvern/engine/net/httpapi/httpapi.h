// File: net/httpapi/httpapi.h
//
// The small request/response surface that engine web endpoints are written
// against, so they do not depend on one HTTP implementation. The HTTP layer
// adapts its server's requests and responses to these types; tests use
// `ResponseRecorder`.
//
//   void Serve(httpapi::ResponseWriter& w, const httpapi::Request& r) {
//     w.Header().Set("Content-Type", "text/plain");
//     w.WriteHeader(200);
//     w.Write("ok\n");
//   }
//
// Header names are kept in canonical form ("content-type" is stored as
// "Content-Type"), so lookups ignore letter case. A response writer is used
// by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "net/netio/conn.h"
#include "runtime/context.h"

namespace halvern::httpapi {

// A request or response body: read to its end (ErrEOF() of net/netio), then
// closed. Read returns at least one byte or an error.
class Body {
 public:
  virtual ~Body() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual halvern::Error Close() = 0;
};

// The body of a request that has none: ErrEOF() at once.
std::shared_ptr<Body> NoBody();
// A body over bytes held in memory.
std::unique_ptr<Body> StringBody(std::string data);

// "Content-type" and "content-TYPE" both give "Content-Type": the first
// letter and every letter after a "-" upper case, the rest lower case. A name
// holding a blank or another character not allowed in a header name is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// For a query value: RFC 3986 unreserved bytes stay, a space becomes '+', the
// rest %XX.
std::string QueryEscape(std::string_view s);

// For one path segment: RFC 3986 unreserved bytes and "$&+,;=:@" stay, the
// rest %XX (so "/" and "?" are escaped).
std::string PathEscape(std::string_view segment);
// Undoes PathEscape ("+" stays "+"); a malformed escape is an error naming it.
Result<std::string> PathUnescape(std::string_view segment);

// Header fields: canonical name to values, in name order.
class Header {
 public:
  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  // All values of the field (empty when absent).
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces the field's values with one value.
  void Set(std::string_view name, std::string value);
  // Replaces the field's values with a list (an empty list keeps the field
  // with no values).
  void SetValues(std::string_view name, std::vector<std::string> values);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;

  const std::map<std::string, std::vector<std::string>>& Fields() const { return fields_; }
  bool operator==(const Header&) const = default;

 private:
  std::map<std::string, std::vector<std::string>> fields_;
};

// One incoming request, as the HTTP layer hands it over.
struct Request {
  std::string method = "GET";
  // The request target's path, escaped as sent, and its query without the
  // "?".
  std::string path = "/";
  std::string raw_query;
  Header header;
  // The Host header, or the host of an absolute request target.
  std::string host;
  int proto_major = 1;
  // Streamed from the connection; usable only while the handler runs. Never
  // null.
  std::shared_ptr<Body> body = NoBody();
  // Bytes in body; -1 when unknown (chunked).
  int64_t content_length = 0;
  // The peer's address as "host:port" ("[v6]:port" for IPv6).
  std::string remote_addr;
  // Ended when the client goes away or the server shuts down.
  Context ctx = Background();

  // The first value of the query parameter `key` (percent-decoded, "+" as a
  // blank), or "" when absent. The body is not read.
  std::string FormValue(std::string_view key) const;
};

// A response writer that can send what it holds before the handler returns.
class Flusher {
 public:
  virtual ~Flusher() = default;
  // Sends the status line and header (status 200 when none was set) and the
  // body bytes written so far; an error once the client is gone.
  virtual halvern::Error Flush() = 0;
};

// The connection of a hijacked request, now the handler's to use and close.
struct HijackedConn {
  std::shared_ptr<netio::Conn> conn;
  // Bytes the client sent after the request head that the server had already
  // read; they come before anything read from conn.
  std::string buffered;
};

// A response writer that can hand the connection over to the handler.
class Hijacker {
 public:
  virtual ~Hijacker() = default;
  // Sends the response head when one was written, then gives up the
  // connection: the server never touches it again.
  virtual Result<HijackedConn> Hijack() = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response header; changes after WriteHeader (or the first Write) have
  // no effect on what is sent.
  virtual httpapi::Header& Header() = 0;
  // Sends the status line and header; only the first call counts.
  virtual void WriteHeader(int code) = 0;
  // Sends body bytes, sending status 200 and the header first when
  // WriteHeader was not called.
  virtual void Write(std::string_view data) = 0;

  // Optional capabilities; null when not supported.
  virtual Flusher* flusher() { return nullptr; }
  virtual Hijacker* hijacker() { return nullptr; }
};

using Handler = std::function<void(ResponseWriter& w, const Request& r)>;

// "net/http: abort Handler": a handler that ends with this error (or one
// wrapping it) gave up on the response on purpose; nothing more is written.
const halvern::Error& ErrAbortHandler();

// Answers a failure as plain text: the status, "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff" and msg with a line feed.
void Error(ResponseWriter& w, std::string_view msg, int code);

// A ResponseWriter that keeps what was written, for tests.
class ResponseRecorder final : public ResponseWriter {
 public:
  httpapi::Header& Header() override { return header_; }
  void WriteHeader(int code) override;
  void Write(std::string_view data) override;

  // 200 when nothing set a status.
  int code() const { return code_; }
  bool wrote_header() const { return wrote_header_; }
  // The header as it was when the status was sent (the live header before).
  const httpapi::Header& sent_header() const { return wrote_header_ ? sent_ : header_; }
  const std::string& body() const { return body_; }

 private:
  httpapi::Header header_;
  httpapi::Header sent_;
  int code_ = 200;
  bool wrote_header_ = false;
  std::string body_;
};

}  // namespace halvern::httpapi
