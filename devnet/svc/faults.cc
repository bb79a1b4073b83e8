/*
 * Holds two mutex-guarded lists, the fault rules and the newest recorded requests, and a stateless
 * function that masks secrets in request bodies. A rule is checked in full before the lock is
 * taken, so a refused one uses up no id and leaves nothing behind. A lookup returns a copy, which
 * stays valid after the rules are cleared. The recorder stores what it is given, so masking has to
 * come before a request is added.
 */
#include "devnet/svc/faults.h"

#include <nlohmann/json.hpp>

#include <set>

#include "base/sprintf.h"
#include "devnet/svc/request.h"

namespace halvern::svc {
namespace {

using json = nlohmann::json;

// A new fault has to be listed here too, or Add refuses its name.
const std::set<std::string>& Known() {
  static const std::set<std::string> k = {"retry-after-120", "retry-after-date", "retry-after-none", "plain-500",
                                          "null-code",       "empty-hint",       "non-object",       "delay",
                                          "no-token",        "no-created-at",    "empty-ticket",     "bitrate-zero",
                                          "approve-as",      "deny",             "silence",
                                          "truncated",       "wrong-bytes",      "no-length",
                                          "not-found"};
  return k;
}

const std::set<std::string>& SecretKeys() {
  static const std::set<std::string> k = {"password", "old_password", "new_password", "code",     "id_token",
                                          "token",    "auth_key",     "code_verifier", "client_secret", "ticket"};
  return k;
}

std::string Len(const std::string& s) { return Sprintf("len=%d", s.size()); }

// Masks in place. A secret name holding an object is walked into, not replaced:
// {"token":{"code":"123456"}} becomes {"token":{"code":"len=6"}}.
void RedactJSON(json& v) {
  if (v.is_object()) {
    for (auto& [k, member] : v.items()) {
      if (SecretKeys().contains(k) && member.is_string()) {
        member = Len(member.get<std::string>());
      } else {
        RedactJSON(member);
      }
    }
  } else if (v.is_array()) {
    for (json& e : v) RedactJSON(e);
  }
}

bool PathMatches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*') return path.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == path;
}

}  // namespace

Result<int64_t> Faults::Add(const std::string& text) {
  // With exceptions off, bad text gives a discarded value, which is no object and so fails the
  // next check.
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("path") || !j["path"].is_string() || !j.contains("fault") ||
      !j["fault"].is_string()) {
    return Error::New("want {\"path\",\"fault\"}");
  }
  FaultRule r{.path = j["path"].get<std::string>(), .fault = j["fault"].get<std::string>()};
  if (!Known().contains(r.fault)) return Errorf("unknown fault %q", r.fault);
  if (j.contains("delay_ms")) {
    if (!j["delay_ms"].is_number_integer() || j["delay_ms"].get<int64_t>() < 0 ||
        j["delay_ms"].get<int64_t>() > 60000) {
      return Error::New("delay_ms: 0 to 60000");
    }
    r.delay_ms = j["delay_ms"].get<int64_t>();
  }
  if (j.contains("email")) {
    if (!j["email"].is_string()) return Error::New("email: a text");
    r.email = j["email"].get<std::string>();
  }
  if (r.fault == "approve-as" && r.email.empty()) return Error::New("approve-as needs an email");
  MutexLock l(mu_);
  // Taken under the same lock as the push, so ids rise in list order. Clear does not reset the
  // counter, so an id is not reused.
  r.id = next_id_++;
  rules_.push_back(r);
  return r.id;
}

void Faults::Clear() {
  MutexLock l(mu_);
  rules_.clear();
}

std::optional<FaultRule> Faults::Match(const std::string& path) const {
  MutexLock l(mu_);
  // Searched from the back: a later rule hides an earlier one, even a prefix over an exact path.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (PathMatches(it->path, path)) return *it;
  }
  return std::nullopt;
}

std::string Faults::RulesJSON() const {
  MutexLock l(mu_);
  json out = json::array();
  for (const FaultRule& r : rules_) {
    out.push_back({{"id", r.id}, {"path", r.path}, {"fault", r.fault}, {"delay_ms", r.delay_ms}, {"email", r.email}});
  }
  return out.dump();
}

void Recorder::Add(RecordedRequest r) {
  MutexLock l(mu_);
  // Bounded: a long test run keeps the newest.
  if (requests_.size() >= 1000) requests_.erase(requests_.begin());
  requests_.push_back(std::move(r));
}

std::string Recorder::JSON() const {
  MutexLock l(mu_);
  json out = json::array();
  for (const RecordedRequest& r : requests_) {
    out.push_back({{"method", r.method}, {"path", r.path}, {"authorization", r.authorization}, {"body", r.body}});
  }
  return out.dump();
}

void Recorder::Clear() {
  MutexLock l(mu_);
  requests_.clear();
}

std::string RedactBody(const std::string& body) {
  if (body.empty()) return body;
  json j = json::parse(body, nullptr, false);
  if (!j.is_discarded()) {
    RedactJSON(j);
    return j.dump();
  }
  // A form: every field kept, each secret one by its length.
  std::string out;
  size_t start = 0;
  // The last pair sets start to size + 1, which ends the loop. A trailing '&' leaves an empty pair
  // without '=', so the whole body is then reduced to its length.
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    if (amp == std::string::npos) amp = body.size();
    const std::string pair = body.substr(start, amp - start);
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) return Len(body);
    std::string name = pair.substr(0, eq), value;
    FormValue(pair, name, &value);
    if (!out.empty()) out += '&';
    // "code=123456&x=1" comes out as "code=len=6&x=1".
    out += name + "=" + (SecretKeys().contains(name) ? Len(value) : QueryEscape(value));
    start = amp + 1;
  }
  return out;
}

}  // namespace halvern::svc
