/*
 * Splits a URL into its parts and builds from them the forms the client needs. User information is
 * stored decoded and escaped again on output, while host, path and query stay as written. ParseURL
 * checks the scheme and authority, and the accessors rely on the host shape it lets through. The
 * transport uses the canonical address for dialling and pool keys, and the request URI for the
 * request line.
 */
#include "net/httpclient/url.h"

#include <cctype>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/sprintf.h"

namespace halvern::httpclient {
namespace {

// Decodes "p%40ss" to "p@ss"; a "+" stays a plus sign.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the "%": for "%4", 0 + 2 >= 2 fails before anything past the end
    // is read.
    if (i + 2 >= s.size()) return Errorf("invalid URL escape %q", s.substr(i));
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Errorf("invalid URL escape %q", s.substr(i, 3));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Escapes what may not stand in user information as is.
std::string EscapeUserinfo(std::string_view s) {
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values and c >> 4 must give an index
  // from 0 to 15. "@" is 0x40 and becomes "%40".
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kUpperHexDigits[c >> 4];
      out += kUpperHexDigits[c & 15];
    }
  }
  return out;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

Error CheckHost(std::string_view host) {
  // An empty host parses; RoundTrip is what refuses it.
  if (host.empty()) return Error();
  if (host.front() == '[') {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return Errorf("missing ']' in host %q", host);
    std::string_view rest = host.substr(end + 1);
    if (!rest.empty() && rest.front() != ':') return Errorf("invalid host %q", host);
    // Only the part after "]" is checked further: "[::1]:80" leaves ":80".
    host = rest;
    if (host.empty()) return Error();
  }
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return Error();
  // A second colon means an IPv6 address without brackets, such as "::1", whose port could not be
  // told apart.
  if (host.substr(0, colon).find(':') != std::string_view::npos) return Errorf("invalid host %q", host);
  // An empty port, as in "host:", passes, and CanonicalAddr then fills in the default.
  for (char c : host.substr(colon + 1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return Errorf("invalid port %q after host", host.substr(colon));
  }
  return Error();
}

std::string Format(const URL& u, bool redact) {
  std::string out = u.scheme + "://";
  if (u.has_user) {
    out += EscapeUserinfo(u.username);
    // The fixed text hides the password's length too.
    if (u.has_password) out += ":" + (redact ? std::string("xxxxx") : EscapeUserinfo(u.password));
    out += "@";
  }
  out += u.host + u.path;
  if (!u.raw_query.empty()) out += "?" + u.raw_query;
  return out;
}

}  // namespace

std::string URL::Hostname() const {
  // In "[::1]:80" the "]" is at 4, so substr(1, 3) gives "::1".
  if (!host.empty() && host.front() == '[') return host.substr(1, host.find(']') - 1);
  size_t colon = host.rfind(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

std::string URL::Port() const {
  // Starting at "]" skips the colons inside an IPv6 address.
  size_t start = host.empty() || host.front() != '[' ? 0 : host.find(']');
  size_t colon = host.find(':', start);
  return colon == std::string::npos ? std::string() : host.substr(colon + 1);
}

std::string URL::CanonicalAddr() const {
  std::string port = Port();
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  // Lower case lets "Example.COM" and "example.com" share pooled connections.
  std::string name = ascii::Lower(Hostname());
  // Hostname removed the brackets; they return so that the last colon is again the port's.
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  return name + ":" + port;
}

std::string URL::RequestURI() const {
  std::string out = path.empty() ? "/" : path;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string URL::String() const { return Format(*this, false); }
std::string URL::Redacted() const { return Format(*this, true); }

Result<URL> ParseURL(std::string_view s) {
  auto fail = [&](const Error& why) { return Errorf("parse %q: %v", s, why); };
  URL u;
  // The fragment goes first, so a "/", "?" or "@" inside it cannot affect the split.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  size_t sep = s.find("://");
  if (sep == std::string_view::npos || !ValidScheme(s.substr(0, sep))) {
    return fail(Error::New("missing protocol scheme"));
  }
  u.scheme = ascii::Lower(s.substr(0, sep));
  std::string_view rest = s.substr(sep + 3);
  size_t auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  // The last "@" ends the user information and the first colon in it ends the name: "u:a:b@c@h"
  // gives user "u", password "a:b@c" and host "h". Splitting comes before decoding, so an escaped
  // "%3A" does not separate.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = info.find(':');
    HV_ASSIGN_OR_RETURN(u.username, Unescape(info.substr(0, colon)));
    u.has_user = true;
    if (colon != std::string_view::npos) {
      HV_ASSIGN_OR_RETURN(u.password, Unescape(info.substr(colon + 1)));
      u.has_password = true;
    }
  }
  if (Error err = CheckHost(authority)) return fail(err);
  u.host = std::string(authority);
  size_t q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.raw_query = std::string(rest.substr(q + 1));
  return u;
}

}  // namespace halvern::httpclient
