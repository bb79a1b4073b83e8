// File: net/httpclient/url.h
//
// The parts of a URL the HTTP client needs: scheme, user information, host,
// path and query. Parsing is strict about the authority and loose about the
// path (it is kept as written). `Redacted` is the form for log lines: a
// password never appears in it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace halvern::httpclient {

struct URL {
  std::string scheme;    // lower case: "http", "https", ...
  std::string username;  // user information, percent-decoded
  std::string password;
  bool has_user = false;
  bool has_password = false;  // "user:" has an empty password
  std::string host;           // "name", "name:port", "[v6]" or "[v6]:port"
  std::string path;           // as written, "" or starting with "/"
  std::string raw_query;      // without the "?"

  // The host without port and brackets.
  std::string Hostname() const;
  // The port as written, "" when absent.
  std::string Port() const;
  // "host:port" with the scheme's default port when none is given
  // (80 for http, 443 for https); the host in lower case.
  std::string CanonicalAddr() const;
  // The request target in origin form: path (or "/") and query.
  std::string RequestURI() const;

  std::string String() const;
  // String with a password shown as "xxxxx".
  std::string Redacted() const;
};

// Parses "scheme://[user[:password]@]host[:port][/path][?query][#fragment]".
Result<URL> ParseURL(std::string_view s);

}  // namespace halvern::httpclient
