/*
 * Answers two HTTP endpoints, one trading a client secret for a bearer token and the other trading
 * that token for an auth key made by the Server. Handle routes by path and method, and each
 * outcome, failures included, comes back as a status and a JSON body. A secret has to be added
 * with AddClient before Token accepts it, and CreateKey accepts just the tokens that Token has
 * stored. Both maps lead to a user name, which is how a key ends up under the user its client was
 * added for; mu_ guards them both.
 */
#include "devnet/control/public_api.h"

#include <openssl/crypto.h>

#include "base/sprintf.h"
#include "devnet/control/server.h"
#include "types/wire/json.h"
#include "types/wire/record.h"
#include "util/rands/rands.h"

namespace halvern::devcontrol {

namespace {

// The innermost object of the key request. It sits under capabilities, devices and create, and the
// wrapper structs below exist to reproduce that nesting in JSON.
struct apiCreate {
  bool Reusable = false;
  bool Ephemeral = false;
  bool Preauthorized = false;
  wire::List<std::string> Tags;
};
HV_WIRE_DECLARE(apiCreate);
constexpr auto kApiCreateFields = wire::Fields(
    HV_WIRE_FIELD_AS(apiCreate, Reusable, "reusable"), HV_WIRE_FIELD_AS(apiCreate, Ephemeral, "ephemeral"),
    HV_WIRE_FIELD_AS(apiCreate, Preauthorized, "preauthorized"),
    HV_WIRE_FIELD_AS(apiCreate, Tags, "tags", wire::kOmitEmpty));
HV_WIRE_DEFINE(apiCreate, kApiCreateFields)

struct apiDevices {
  apiCreate Create;
};
HV_WIRE_DECLARE(apiDevices);
constexpr auto kApiDevicesFields = wire::Fields(HV_WIRE_FIELD_AS(apiDevices, Create, "create"));
HV_WIRE_DEFINE(apiDevices, kApiDevicesFields)

struct apiCapabilities {
  apiDevices Devices;
};
HV_WIRE_DECLARE(apiCapabilities);
constexpr auto kApiCapabilitiesFields = wire::Fields(HV_WIRE_FIELD_AS(apiCapabilities, Devices, "devices"));
HV_WIRE_DEFINE(apiCapabilities, kApiCapabilitiesFields)

struct apiKeyRequest {
  apiCapabilities Capabilities;
  int64_t ExpirySeconds = 0;
};
HV_WIRE_DECLARE(apiKeyRequest);
constexpr auto kApiKeyRequestFields =
    wire::Fields(HV_WIRE_FIELD_AS(apiKeyRequest, Capabilities, "capabilities"),
                 HV_WIRE_FIELD_AS(apiKeyRequest, ExpirySeconds, "expirySeconds", wire::kOmitZero));
HV_WIRE_DEFINE(apiKeyRequest, kApiKeyRequestFields)

struct apiKeyAnswer {
  // ID, Key and both times are taken from the key the server made; Capabilities repeats the
  // request's own.
  std::string ID;
  std::string Key;
  Time Created;
  Time Expires;
  apiCapabilities Capabilities;
};
HV_WIRE_DECLARE(apiKeyAnswer);
constexpr auto kApiKeyAnswerFields = wire::Fields(
    HV_WIRE_FIELD_AS(apiKeyAnswer, ID, "id"), HV_WIRE_FIELD_AS(apiKeyAnswer, Key, "key"),
    HV_WIRE_FIELD_AS(apiKeyAnswer, Created, "created"), HV_WIRE_FIELD_AS(apiKeyAnswer, Expires, "expires"),
    HV_WIRE_FIELD_AS(apiKeyAnswer, Capabilities, "capabilities"));
HV_WIRE_DEFINE(apiKeyAnswer, kApiKeyAnswerFields)

std::pair<int, std::string> apiError(int status, std::string_view field, std::string_view msg) {
  wire::Writer w;
  w.BeginObject();
  w.Key(field);
  w.String(msg);
  w.EndObject();
  return {status, w.Take()};
}

// Returns -1 for a character that is no hex digit, so callers test for >= 0 before using the
// value.
int unhexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one form name or value: "a+b%41" becomes "a bA", as %41 is 4 * 16 + 1 = 65. A % without
// two hex digits after it is kept as it stands, so malformed input is not an error.
std::string formUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && unhexDigit(s[i + 1]) >= 0 && unhexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(unhexDigit(s[i + 1]) * 16 + unhexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before unescaping, so that an escaped & or = stays part of its name or value. A part
// without = is skipped, and the first of two equal names wins.
std::map<std::string, std::string> parseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    std::string_view part = body.substr(0, body.find('&'));
    // Drops the part and its &. The last part has no &, so the min keeps remove_prefix within the
    // view: for "b=2" it removes 3, not 4.
    body.remove_prefix(std::min(body.size(), part.size() + 1));
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    out.try_emplace(formUnescape(part.substr(0, eq)), formUnescape(part.substr(eq + 1)));
  }
  return out;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ; it needs equal lengths, hence the
// size test first.
bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void PublicAPI::AddClient(const std::string& secret, const std::string& user) {
  MutexLock l(mu_);
  // Adding a secret again replaces its user.
  clients_[secret] = user;
}

std::pair<int, std::string> PublicAPI::Handle(Server& server, const std::string& method, const std::string& path,
                                              const std::string& authorization, const std::string& body) {
  // Paths must match exactly, and the path is tested before the method: an unknown path gives 404
  // whatever the method.
  if (path == "/api/v2/oauth/token") {
    if (method != "POST") return apiError(405, "message", "method not allowed");
    return Token(body);
  }
  if (path == "/api/v2/corvnet/-/keys") {
    if (method != "POST") return apiError(405, "message", "method not allowed");
    return CreateKey(server, authorization, body);
  }
  return apiError(404, "message", "not found");
}

std::pair<int, std::string> PublicAPI::Token(const std::string& body) {
  const std::map<std::string, std::string> form = parseForm(body);
  auto get = [&](const char* k) {
    auto it = form.find(k);
    return it == form.end() ? std::string() : it->second;
  };
  if (get("grant_type") != "client_credentials") return apiError(400, "error", "unsupported_grant_type");
  const std::string secret = get("client_secret");
  std::string user;
  {
    MutexLock l(mu_);
    // Goes through the whole map instead of calling find or stopping at a match, so that
    // sameSecret does the comparing. Keys are unique, so at most one entry matches.
    for (const auto& [s, u] : clients_) {
      if (sameSecret(s, secret)) user = u;
    }
    // An empty user stands for "no match", so a client added with an empty user name is refused
    // too.
    if (user.empty()) return apiError(401, "error", "invalid_client");
    const std::string token = rands::HexString(32);
    tokens_[token] = user;
    wire::Writer w;
    w.BeginObject();
    w.Key("access_token");
    w.String(token);
    w.Key("token_type");
    w.String("Bearer");
    w.Key("expires_in");
    w.Int(3600);
    w.EndObject();
    return {200, w.Take()};
  }
}

std::pair<int, std::string> PublicAPI::CreateKey(Server& server, const std::string& authorization,
                                                 const std::string& body) {
  // Stays empty unless a stored token matches, so a missing header, another scheme and an unknown
  // token all end in the same 401.
  std::string user;
  {
    // The lock covers just the token lookup and is released before the server is called.
    MutexLock l(mu_);
    if (authorization.starts_with("Bearer ")) {
      const std::string token = authorization.substr(7);
      for (const auto& [t, u] : tokens_) {
        if (sameSecret(t, token)) user = u;
      }
    }
  }
  if (user.empty()) return apiError(401, "message", "unauthorized");
  apiKeyRequest req;
  if (Error err = wire::Unmarshal(body, &req)) return apiError(400, "message", err.Message());
  if (req.ExpirySeconds < 0) return apiError(400, "message", "negative expirySeconds");
  const apiCreate& c = req.Capabilities.Devices.Create;
  // Tags are copied, not moved, because req.Capabilities is sent back in the answer. Absent tags
  // become an empty list.
  AuthKeyOptions opts{.Reusable = c.Reusable,
                      .Ephemeral = c.Ephemeral,
                      .Preauthorized = c.Preauthorized,
                      .Tags = c.Tags ? *c.Tags : std::vector<std::string>{}};
  // With 0 or no expirySeconds, Expires is left at its default for CreateAuthKey to deal with; the
  // answer reports the expiry found in the new key's Info.
  if (req.ExpirySeconds > 0) opts.Expires = Time::Now().Add(std::chrono::seconds(req.ExpirySeconds));
  Result<NewAuthKey> k = server.CreateAuthKey(user, std::move(opts));
  if (!k.ok()) return apiError(500, "message", k.error().Message());
  Result<std::string> out = wire::Marshal(apiKeyAnswer{.ID = k->Info.ID,
                                                       .Key = k->Key,
                                                       .Created = k->Info.Created,
                                                       .Expires = k->Info.Expires,
                                                       .Capabilities = req.Capabilities});
  if (!out.ok()) return apiError(500, "message", "encoding failed");
  return {200, *out};
}

}  // namespace halvern::devcontrol
