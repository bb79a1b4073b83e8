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

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runtime/context.h"

namespace halvern::httpapi {

// "Content-type" and "content-TYPE" both give "Content-Type": the first
// letter and every letter after a "-" upper case, the rest lower case. A name
// holding a blank or another character not allowed in a header name is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// For a query value: RFC 3986 unreserved bytes stay, a space becomes '+', the
// rest %XX.
std::string QueryEscape(std::string_view s);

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
  // The request target's path and its query without the "?".
  std::string path = "/";
  std::string raw_query;
  Header header;
  // The peer's address as "host:port" ("[v6]:port" for IPv6).
  std::string remote_addr;
  // Ended when the client goes away or the server shuts down.
  Context ctx = Background();

  // The first value of the query parameter `key` (percent-decoded, "+" as a
  // blank), or "" when absent. Request bodies are not read.
  std::string FormValue(std::string_view key) const;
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
};

using Handler = std::function<void(ResponseWriter& w, const Request& r)>;

// "net/http: abort Handler": a handler that ends with this error (or one
// wrapping it) gave up on the response on purpose; nothing more is written.
const Error& ErrAbortHandler();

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
