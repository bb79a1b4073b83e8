// File: devnet/svc/replies.h
//
// The pieces every route builds its reply from: the error object, JSON
// bodies, the account record and request members read strictly.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "devnet/svc/request.h"
#include "devnet/svc/store.h"

namespace halvern::svc {

using json = nlohmann::json;

// {"error":{"code","message","hint"}} with that status.
Response ErrorReply(int status, std::string_view code, std::string_view message, std::string_view hint = "");
Response JSONReply(int status, const json& body);
Response RateLimited();
Response Internal(std::string_view what);
Response BadRequest(std::string_view message);
Response NotFound();

// The request's JSON object, or nullopt (an empty body is an empty object).
std::optional<json> BodyObject(const Request& req);
// A member that must be a text; nullopt when absent or another type.
std::optional<std::string> TextMember(const json& obj, const char* name);

// UTC "YYYY-MM-DDTHH:MM:SSZ".
std::string ISOTime(int64_t unix_seconds);
// {"id","email","is_guest","created_at"}.
json UserJSON(const Account& a);

// A plausible e-mail in lower case, or nullopt.
std::optional<std::string> NormalizeEmail(std::string_view email);

}  // namespace halvern::svc
