/*
 * Builds the service's JSON replies and checks what comes in with requests. Failures share one
 * body shape, an error object with code, message and hint, which the fixed-status helpers fill
 * through ErrorReply. The parsing helpers report bad input as nullopt and leave the choice of
 * reply to the caller.
 */
#include "devnet/svc/replies.h"

#include <ctime>

namespace halvern::svc {

Response ErrorReply(int status, std::string_view code, std::string_view message, std::string_view hint) {
  const json body = {{"error", {{"code", code}, {"message", message}, {"hint", hint}}}};
  return Response::JSON(status, body.dump());
}

Response JSONReply(int status, const json& body) { return Response::JSON(status, body.dump()); }

Response RateLimited() {
  Response r = ErrorReply(429, "RATE_LIMITED", "too many attempts", "wait a minute and try again");
  // In seconds, and in step with the minute named in the hint.
  r.headers.emplace_back("Retry-After", "60");
  return r;
}

Response Internal(std::string_view what) {
  return ErrorReply(500, "INTERNAL", what, "try again in a few seconds");
}

Response BadRequest(std::string_view message) { return ErrorReply(400, "BAD_REQUEST", message); }

Response NotFound() { return ErrorReply(404, "NOT_FOUND", "not found"); }

// An empty body counts as an empty object, so a request whose members are all optional may omit
// it. Malformed JSON and non-objects such as [] give nullopt.
std::optional<json> BodyObject(const Request& req) {
  if (req.body.empty()) return json::object();
  json j = json::parse(req.body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

std::optional<std::string> TextMember(const json& obj, const char* name) {
  auto it = obj.find(name);
  // A member of another type is treated like a missing one.
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string ISOTime(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // UTC, as the literal Z in the format claims; 0 gives 1970-01-01T00:00:00Z.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

json UserJSON(const Account& a) {
  return {{"id", a.id}, {"email", a.email}, {"is_guest", a.is_guest()}, {"created_at", ISOTime(a.created_at)}};
}

std::optional<std::string> NormalizeEmail(std::string_view email) {
  if (email.empty() || email.size() > 254) return std::nullopt;
  std::string out;
  for (unsigned char c : email) {
    if (c <= 32 || c >= 127 || c == '"' || c == '\\' || c == '/' || c == '<' || c == '>') return std::nullopt;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  const size_t at = out.find('@');
  if (at == 0 || at == std::string::npos || out.find('@', at + 1) != std::string::npos) return std::nullopt;
  const std::string domain = out.substr(at + 1);
  const size_t dot = domain.find('.');
  if (dot == 0 || dot == std::string::npos || domain.back() == '.') return std::nullopt;
  return out;
}

}  // namespace halvern::svc
