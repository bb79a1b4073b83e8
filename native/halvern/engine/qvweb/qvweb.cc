/*
 * Answers failed HTTP requests, sets browser security headers and decides which requests may see
 * debug pages. The debug check tries a key held in a file first, then the peer's address, and
 * turns to the trusted network list last. That list is parsed once and kept for the life of the
 * process, while the key file is opened again for each comparison.
 */
#include "qvweb/qvweb.h"


#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "envknob/envknob.h"
#include "net/netio/host_port.h"
#include "net/qvaddr/qvaddr.h"

namespace halvern::qvweb {
namespace {

constexpr std::string_view kCSP =
    "default-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'self'; block-all-mixed-content; "
    "object-src 'none'";

// The trusted networks, parsed on first use; a malformed knob ends the
// process, as any malformed knob does.
const std::vector<netip::Prefix>& TrustedCIDRs() {
  static const std::vector<netip::Prefix>* nets = [] {
    static const auto knob = envknob::RegisterString("QV_DEBUG_TRUSTED_CIDRS");
    Result<std::vector<netip::Prefix>> r = qvweb_internal::ParseTrustedCIDRs(knob());
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().Message().c_str());
      // _Exit runs no destructors and need not flush stdio, so the message is flushed by hand
      // first.
      std::fflush(stderr);
      std::_Exit(1);
    }
    // Never freed, so references to the list stay valid until the process ends.
    return new std::vector<netip::Prefix>(std::move(r).value());
  }();
  return *nets;
}

bool DebugKeyMatches(std::string_view presented) {
  std::string path = envknob::String("QV_DEBUG_KEY_PATH");
  if (path.empty()) return false;
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return false;
  std::string contents = ss.str();
  // Only the file's side is trimmed; the presented key has to match byte for byte.
  return qvweb_internal::ConstantTimeEqual(ascii::TrimSpace(contents), presented);
}

}  // namespace

std::string HTTPError::Message() const { return Sprintf("httperror{%d, %q, %v}", Code, Msg, Err); }

std::vector<halvern::Error> HTTPError::Unwrap() const {
  if (!Err) return {};
  return {Err};
}

const ctxkey::Key<RequestID>& RequestIDKey() {
  static const auto* k = new ctxkey::Key<RequestID>(ctxkey::New<RequestID>("RequestID"));
  return *k;
}

void WriteHTTPError(httpapi::ResponseWriter& w, const httpapi::Request& r, const HTTPError& e) {
  if (r.ctx.Err()) return;
  if (e.Err && Is(e.Err, httpapi::ErrAbortHandler())) return;
  httpapi::Header& h = w.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // Applied after the defaults so that the error's own fields win, and before WriteHeader, because
  // headers go out with the status.
  if (e.Header) {
    for (const auto& [name, values] : e.Header->Fields()) h.SetValues(name, values);
  }
  w.WriteHeader(e.Code);
  w.Write(e.Msg);
  // Looks at the final header, not the default: with application/json from e.Header, the extra
  // lines would spoil the body.
  if (h.Get("Content-Type").rfind("text/plain", 0) == 0) {
    w.Write("\n");
    auto [id, ok] = RequestIDKey().ValueOk(r.ctx);
    if (ok && !id.IsZero()) {
      w.Write(id.String());
      w.Write("\n");
    }
  }
}

void AddBrowserHeaders(httpapi::ResponseWriter& w) {
  httpapi::Header& h = w.Header();
  h.Set("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
  h.Set("Content-Security-Policy", std::string(kCSP));
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-Content-Type-Options", "nosniff");
}

bool AllowDebugAccess(const httpapi::Request& r) {
  if (r.method == "GET") {
    std::string key = r.FormValue("debugkey");
    // An empty key is not compared, so a blank key file admits nobody. A wrong key is no refusal;
    // the address rules still run.
    if (!key.empty() && DebugKeyMatches(key)) return true;
  }
  // Behind a proxy remote_addr is the proxy's address and says nothing about the client.
  if (!r.header.Get("X-Forwarded-For").empty()) return false;
  Result<std::pair<std::string, std::string>> hp = netio::SplitHostPort(r.remote_addr);
  if (!hp.ok()) return false;
  const std::string& host = hp->first;
  Result<netip::Addr> ip = netip::ParseAddr(host);
  if (!ip.ok()) return false;
  if (qvaddr::IsCorvaneIP(*ip) || ip->IsLoopback()) return true;
  // Compares text, not parsed addresses, so the knob has to be spelled as the peer's host is.
  if (host == envknob::String("QV_ALLOW_DEBUG_IP")) return true;
  // Reached only when no earlier rule decided, so a loopback request does not parse the network
  // knob.
  for (const netip::Prefix& p : TrustedCIDRs()) {
    if (p.Contains(*ip)) return true;
  }
  return false;
}

namespace qvweb_internal {

Result<std::vector<netip::Prefix>> ParseTrustedCIDRs(std::string_view text) {
  std::vector<netip::Prefix> out;
  while (true) {
    size_t comma = text.find(',');
    // With no comma left, comma is npos and substr takes the whole rest.
    std::string_view piece = ascii::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) {
      Result<netip::Prefix> p = netip::ParsePrefix(piece);
      if (!p.ok()) return Errorf("invalid CIDR in QV_DEBUG_TRUSTED_CIDRS: %q: %v", piece, p.error());
      out.push_back(*p);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Being volatile, diff has to be updated for each byte, so the loop cannot stop at the first
  // mismatch.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace qvweb_internal

}  // namespace halvern::qvweb
