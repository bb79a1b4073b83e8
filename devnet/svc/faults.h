// File: devnet/svc/faults.h
//
// Misbehaviour on purpose, set through the admin API so clients can be
// tested against the replies a real service may give. A rule names a path
// (exact, or a prefix ending in '*') and a fault:
//   "retry-after-120", "retry-after-date", "retry-after-none"
//                        429 RATE_LIMITED with that Retry-After
//   "plain-500"          500 with a text body
//   "null-code"          500 whose error code is null
//   "empty-hint"         the real error reply with its hint ""
//   "non-object"         200 with a JSON list
//   "not-found"          404 NOT_FOUND
//   "delay"              the real reply after delay_ms
//   "no-token", "no-created-at"
//                        a sign-in reply without token / user.created_at
//   "empty-ticket", "bitrate-zero"
//                        a desk-relay offer without ticket / with a 0 cap
//   "approve-as", "deny", "silence"
//                        on the path "/oauth/consent": the OAuth consent
//                        approved for `email`, refused, or never answered
//   "truncated", "wrong-bytes", "no-length"
//                        on "/releases/<file>": half the archive under its
//                        full length, one byte flipped, or no length (the
//                        connection ends the body)
// Also the recorded requests, with their secrets as "len=N".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace halvern::svc {

struct FaultRule {
  int64_t id = 0;
  std::string path;
  std::string fault;
  int64_t delay_ms = 0;
  std::string email;
};

class Faults {
 public:
  // Parses {"path","fault","delay_ms","email"}; the rule's id.
  Result<int64_t> Add(const std::string& json) HV_EXCLUDES(mu_);
  void Clear() HV_EXCLUDES(mu_);
  // The newest rule for path.
  std::optional<FaultRule> Match(const std::string& path) const HV_EXCLUDES(mu_);
  std::string RulesJSON() const HV_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  int64_t next_id_ HV_GUARDED_BY(mu_) = 1;
  std::vector<FaultRule> rules_ HV_GUARDED_BY(mu_);
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string authorization;  // "len=N", or empty
  std::string body;           // secrets replaced by "len=N"
};

class Recorder {
 public:
  void Add(RecordedRequest r) HV_EXCLUDES(mu_);
  std::string JSON() const HV_EXCLUDES(mu_);
  void Clear() HV_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::vector<RecordedRequest> requests_ HV_GUARDED_BY(mu_);
};

// body with the values of secret members (JSON) or fields (a form) as
// "len=N"; a body that is neither is kept as "len=N" only.
std::string RedactBody(const std::string& body);

}  // namespace halvern::svc
