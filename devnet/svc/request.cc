/*
 * Converts between HTTP/1.x wire text and the Request and Response structs. ParseRequestHead takes
 * a head that has already been read in full, splits it into request line and headers, and fixes
 * content_length and keep_alive, so the caller knows how many body bytes follow and whether to go
 * on afterwards; it does not read the body itself. FormValue and QueryEscape handle URL-encoded
 * parameters in the two directions. Response::Serialize produces the reply, including the headers
 * that tell the client where the body ends.
 */
#include "devnet/svc/request.h"

#include <cctype>
#include <charconv>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/sprintf.h"

namespace halvern::svc {
namespace {

// Accepts a non-empty run of visible ASCII without separators. Both the method and header names go
// through it, so "Host : a" is refused for the blank before the colon.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A status missing from the table still gets a reason phrase, so the status line keeps its three
// parts.
const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Decodes leniently: a '%' without two hex digits after it is copied as it stands, so decoding
// cannot fail.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The bound i + 2 < size holds there (2 < 3) but
      // not for a trailing "%2", which stays literal.
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Finds names in any case, because ParseRequestHead stores the keys in lower case. A missing
// header and an empty one look the same.
std::string Request::Header(std::string_view name) const {
  auto it = headers.find(ascii::Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

Result<Request> ParseRequestHead(std::string_view head) {
  const size_t line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return Error::New("no request line");
  const std::string_view line = head.substr(0, line_end);
  const size_t sp1 = line.find(' ');
  // With no first blank, sp2 becomes npos too, so one check below covers both missing blanks.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two blanks are allowed; "GET  / HTTP/1.1" has three and is refused.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Error::New("malformed request line");
  }
  Request r;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(r.method)) return Error::New("bad method");
  if (r.target.empty() || r.target[0] != '/') return Error::New("bad request target");
  for (unsigned char c : r.target) {
    if (c <= 32 || c >= 127) return Error::New("bad request target");
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Error::New("unsupported HTTP version");
  r.keep_alive = version == "HTTP/1.1";
  const size_t q = r.target.find('?');
  // Without a '?', q is npos and substr takes the whole target.
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);

  // For a head without headers, rest is just the final CRLF, so the first pass sees an empty line
  // and leaves the loop.
  std::string_view rest = head.substr(line_end + 2);
  for (;;) {
    const size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) return Error::New("unterminated header");
    const std::string_view h = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    if (h.empty()) break;
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos || !IsToken(h.substr(0, colon))) return Error::New("malformed header");
    const std::string_view value = ascii::Trim(h.substr(colon + 1), " \t");
    for (unsigned char c : value) {
      if ((c < 32 && c != '\t') || c == 127) return Error::New("bad header value");
    }
    const std::string name = ascii::Lower(h.substr(0, colon));
    // emplace below keeps the first value, so a differing second length would go unnoticed and
    // leave the end of the body ambiguous. Equal repeats are accepted.
    if (name == "content-length" && r.headers.contains(name) && r.headers[name] != value) {
      return Error::New("conflicting Content-Length");
    }
    r.headers.emplace(name, std::string(value));
  }
  if (!rest.empty()) return Error::New("bytes after the head");
  // The body is read by Content-Length alone, so any other framing has to be refused here.
  if (r.headers.contains("transfer-encoding")) return Error::New("chunked bodies are not accepted");
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    const std::string& v = it->second;
    size_t n = 0;
    // Parsing into an unsigned type refuses "-1", ec reports overflow, and the check on p refuses
    // trailing characters as in "12x".
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return Error::New("bad Content-Length");
    if (n > kMaxBodyBytes) return Error::New("body too large");
    r.content_length = n;
  }
  // Overrides the default taken from the version. The whole value is compared, so a list such as
  // "keep-alive, Upgrade" leaves the default in place.
  const std::string conn = ascii::Lower(r.Header("connection"));
  if (conn == "close") r.keep_alive = false;
  if (conn == "keep-alive") r.keep_alive = true;
  return r;
}

// Walks the pairs from the left and stops at the first match; *value is left untouched when the
// name is absent. Names are decoded before comparing.
bool FormValue(std::string_view form, std::string_view name, std::string* value) {
  while (!form.empty()) {
    const size_t amp = form.find('&');
    const std::string_view pair = form.substr(0, amp);
    form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
    // A pair without '=' is all name, and its value is empty.
    const size_t eq = pair.find('=');
    if (Unescape(pair.substr(0, eq)) != name) continue;
    *value = eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1));
    return true;
  }
  return false;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The byte is unsigned, so the shift gives an index from 0 to 15: 0xC3 becomes 12 and 3,
      // written "%C3".
      out += kUpperHexDigits[c >> 4];
      out += kUpperHexDigits[c & 15];
    }
  }
  return out;
}

Response Response::JSON(int status, std::string body) {
  return {status, {{"Content-Type", "application/json; charset=utf-8"}}, std::move(body)};
}

Response Response::Text(int status, std::string body) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii::Lower(k) == ascii::Lower(name)) return v;
  }
  return "";
}

std::string Response::Serialize(bool keep_alive) const {
  std::string out = Sprintf("HTTP/1.1 %d %s\r\n", status, StatusText(status));
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // An announced length replaces the real body size; no_length wins over both.
  if (!no_length) out += Sprintf("Content-Length: %d\r\n", announced_length.value_or(body.size()));
  // Misframed replies announce the close even when keep_alive is true, since the client cannot
  // tell where a next reply would begin.
  if (!keep_alive || no_length || announced_length) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace halvern::svc
