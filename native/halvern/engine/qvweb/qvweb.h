// File: qvweb/qvweb.h
//
// Small helpers for the engine's web endpoints:
//   - `HTTPError`, an error meant for an HTTP client, and `WriteHTTPError`,
//     which answers with it as plain text;
//   - `RequestID`, carried in a request's context under `RequestIDKey`;
//   - `AddBrowserHeaders`, the browser security headers;
//   - `AllowDebugAccess`, the rule that decides who may see debug pages.
//
// Knobs: "QV_DEBUG_KEY_PATH" (a file holding the debug key),
// "QV_ALLOW_DEBUG_IP" (one more allowed address, read on every decision) and
// "QV_DEBUG_TRUSTED_CIDRS" (allowed networks, read once on first use; a
// malformed entry ends the process).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "net/httpapi/httpapi.h"
#include "net/netip/netip.h"
#include "util/ctxkey/ctxkey.h"

namespace halvern::qvweb {

// An error meant for an HTTP client. Its text is
// "httperror{<code>, <quoted message>, <underlying error or <nil>>}"; the
// underlying error is its cause, so Is/As see through it.
class HTTPError final : public ErrorImpl {
 public:
  HTTPError(int code, std::string msg, halvern::Error err = {},
            std::optional<httpapi::Header> header = std::nullopt)
      : Code(code), Msg(std::move(msg)), Err(std::move(err)), Header(std::move(header)) {}

  std::string Message() const override;
  std::vector<halvern::Error> Unwrap() const override;

  int Code;                               // HTTP status
  std::string Msg;                        // shown to the client
  halvern::Error Err;                     // may be nil
  std::optional<httpapi::Header> Header;  // extra response headers
};

// An error that can present itself as an HTTPError (find it with
// As<HTTPStatuser>(err)).
class HTTPStatuser {
 public:
  virtual ~HTTPStatuser() = default;
  virtual HTTPError HTTPStatus() const = 0;
};

// Names one request.
struct RequestID {
  std::string id;
  const std::string& String() const { return id; }
  bool IsZero() const { return id.empty(); }
  friend bool operator==(const RequestID&, const RequestID&) = default;
};

// The context key a request's RequestID travels under.
const ctxkey::Key<RequestID>& RequestIDKey();

// Answers r with e: nothing when r's context has ended or e's cause is (or
// wraps) httpapi::ErrAbortHandler(); otherwise "text/plain; charset=utf-8"
// and "X-Content-Type-Options: nosniff" (which e.Header may replace), status
// e.Code, body e.Msg, and for a text/plain answer a newline and, when the
// context carries one, the request ID and a newline.
void WriteHTTPError(httpapi::ResponseWriter& w, const httpapi::Request& r, const HTTPError& e);

// Sets Strict-Transport-Security, Content-Security-Policy, X-Frame-Options
// and X-Content-Type-Options, replacing earlier values.
void AddBrowserHeaders(httpapi::ResponseWriter& w);

// Whether r may see debug pages. In order, first match wins: a GET with the
// right "debugkey" form value (compared in constant time with the trimmed
// contents of the file named by QV_DEBUG_KEY_PATH) is allowed; a request
// with an X-Forwarded-For header is refused; a peer address that does not
// parse is refused; a mesh or loopback peer is allowed; a peer equal to
// QV_ALLOW_DEBUG_IP is allowed; a peer inside a trusted network is allowed;
// anything else is refused.
bool AllowDebugAccess(const httpapi::Request& r);

namespace qvweb_internal {
// The trusted networks from the knob's text: comma-separated, blanks
// trimmed, empty pieces skipped; a piece that is not a CIDR prefix fails
// with "invalid CIDR in QV_DEBUG_TRUSTED_CIDRS: %q: %v".
Result<std::vector<netip::Prefix>> ParseTrustedCIDRs(std::string_view text);
// Whether a and b are equal, taking the same time for every pair of
// equally long texts.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
}  // namespace qvweb_internal

}  // namespace halvern::qvweb
