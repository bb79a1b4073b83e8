// File: devnet/svc/request.h
//
// The HTTP/1.1 messages the service API reads and writes. The request head
// is parsed here, bounded, so the server can decide on the first bytes
// whether a connection is its own or the coordination server's.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace halvern::svc {

inline constexpr size_t kMaxHeadBytes = 16 << 10;
inline constexpr size_t kMaxBodyBytes = 1 << 20;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  std::string query;   // after '?', empty when none
  // Names in lower case; a repeated header keeps its first value.
  std::map<std::string, std::string> headers;
  std::string body;
  size_t content_length = 0;
  bool keep_alive = true;
  bool tls = false;  // arrived on the HTTPS listener

  // The header's value, or empty.
  std::string Header(std::string_view name) const;
};

// Parses a request head: the request line and the headers, ending with the
// blank line (included in head). Refuses chunked bodies, bad lengths and
// anything that is not HTTP/1.x.
Result<Request> ParseRequestHead(std::string_view head);

// The value of one query or form parameter (percent-decoded, '+' as a
// blank), and whether it was present.
bool FormValue(std::string_view form, std::string_view name, std::string* value);
// Percent-encodes for a query parameter.
std::string QueryEscape(std::string_view s);

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Misframed on purpose (faults): a Content-Length other than the body's,
  // or none; either way the connection closes after the body.
  std::optional<size_t> announced_length;
  bool no_length = false;

  static Response JSON(int status, std::string body);
  static Response Text(int status, std::string body);
  std::string Header(std::string_view name) const;
  // The whole message, with Content-Length.
  std::string Serialize(bool keep_alive) const;
};

}  // namespace halvern::svc
