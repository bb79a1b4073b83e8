/*
 * Checks the bearer token, then tries path and method in a flat run of tests that return as soon
 * as one fits. A known path with another method falls through to the final 404, and so does a
 * route that needs a JSON object when the body is not one. State lives in the Api passed in, so a
 * change here affects the requests it serves.
 */
#include "devnet/svc/admin.h"

#include <openssl/crypto.h>

#include "devnet/svc/replies.h"

namespace halvern::svc {
namespace {

// An empty token refuses everyone, even a bare "Bearer ". The sizes must be compared first,
// because CRYPTO_memcmp reads want.size() bytes from both sides.
bool TokenMatches(const std::string& token, const std::string& authorization) {
  const std::string want = "Bearer " + token;
  return !token.empty() && authorization.size() == want.size() &&
         CRYPTO_memcmp(authorization.data(), want.data(), want.size()) == 0;
}

Response Plain(int status, const json& body) { return JSONReply(status, body); }

}  // namespace

Response HandleAdmin(Api& api, const std::string& token, const Request& req) {
  if (!TokenMatches(token, req.Header("authorization"))) {
    return Plain(401, {{"error", "missing or wrong admin token"}});
  }
  const std::string& p = req.path;
  const std::string& m = req.method;
  if (p == "/admin/faults") {
    if (m == "GET") return Response::JSON(200, api.faults().RulesJSON());
    if (m == "DELETE") {
      api.faults().Clear();
      return Plain(200, json::object());
    }
    if (m == "POST") {
      Result<int64_t> id = api.faults().Add(req.body);
      if (!id.ok()) return Plain(400, {{"error", id.error().Message()}});
      return Plain(200, {{"id", *id}});
    }
  }
  if (p == "/admin/recorded") {
    if (m == "GET") return Response::JSON(200, api.recorder().JSON());
    if (m == "DELETE") {
      api.recorder().Clear();
      return Plain(200, json::object());
    }
  }
  if (p == "/admin/codes" && m == "GET") {
    std::string email;
    FormValue(req.query, "email", &email);
    const std::optional<std::string> normal = NormalizeEmail(email);
    // SendCode files codes under the normalized address, so the lookup has to use the same form.
    // An invalid address gets the same 404 as one without a code.
    const std::string code = normal ? api.LastCode(*normal) : "";
    if (code.empty()) return Plain(404, {{"error", "no code for that address"}});
    return Plain(200, {{"code", code}});
  }
  const std::optional<json> body = BodyObject(req);
  if (p == "/admin/accounts" && m == "POST" && body) {
    const std::string password = TextMember(*body, "password").value_or("");
    // SeedAccount does not check the length itself, so this is where short passwords are stopped.
    if (password.size() < 8) return Plain(400, {{"error", "password: at least 8 characters"}});
    Result<Account> a = api.SeedAccount(TextMember(*body, "email").value_or(""), password);
    if (!a.ok()) return Plain(400, {{"error", a.error().Message()}});
    return Plain(200, {{"id", a->id}});
  }
  // The type is tested before get<bool>(), which would throw on a text or a number.
  if (p == "/admin/gateway" && m == "POST" && body && body->contains("enabled") && (*body)["enabled"].is_boolean()) {
    api.SetGatewayEnabled((*body)["enabled"].get<bool>());
    return Plain(200, json::object());
  }
  if (p == "/admin/connect-hostname" && m == "POST" && body) {
    api.SetConnectHostname(TextMember(*body, "hostname").value_or(""));
    return Plain(200, json::object());
  }
  return Plain(404, {{"error", "not found"}});
}

}  // namespace halvern::svc
