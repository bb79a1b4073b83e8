/*
 * Signs accounts in and out through the service and keeps the credential store, the ApiClient's
 * token and the listeners in step. Each sign-in route ends in storeAndReturn, which saves the
 * token and the user before it sets the client's token and announces the event. The ways out share
 * wipe, which clears the stored pair. The steps are chained on Pending and many capture this, so
 * the service has to outlive its calls in flight.
 */
#include "app/services/auth_service.h"

#include <QRandomGenerator>

#include "app/services/api_error.h"
#include "app/util/logger.h"
#include "base/hex.h"

namespace velmora::services {
namespace {

using halvern::Error;
using halvern::Result;
using util::Json;
using util::Pending;
using util::Unit;
using Body = ApiClient::Body;

template <typename T>
Pending<T> Fail(Error e) {
  return Pending<T>::Ready(std::move(e));
}

// A reply without a body and one that is not an object fail alike, so callers can look up keys
// without further checks.
Result<Json> Object(const Body& body) {
  if (!body || !body->is_object()) return ReplyShapeError("reply is not an object");
  return *body;
}

// The first of keys that is present, as text; empty when none.
Result<std::string> FirstText(const Json& j, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    // A key whose value cannot be read as optional text ends the search with an error; later
    // spellings are not tried.
    HV_ASSIGN_OR_RETURN(std::optional<std::string> v, util::OptionalString(j, k));
    if (v) return *v;
  }
  return std::string();
}

// The body is dropped unread, so a success reply of any shape will do.
Pending<Unit> Ignore(const Pending<Body>& p) {
  return p.Then([](const Result<Body>& r) -> Result<Unit> {
    if (!r.ok()) return r.error();
    return Unit();
  });
}

}  // namespace

Result<AuthUser> AuthUser::fromJson(const Json& j) {
  if (!j.is_object()) return ReplyShapeError("user is not an object");
  AuthUser u;
  HV_ASSIGN_OR_RETURN(double id, util::AsNumber(j.contains("id") ? j["id"] : Json()));
  // The fraction is cut off: 7.9 becomes 7.
  u.id = static_cast<int64_t>(id);
  HV_ASSIGN_OR_RETURN(u.email, util::StringOr(j, "email", ""));
  HV_ASSIGN_OR_RETURN(u.isGuest, util::BoolOr(j, "is_guest", false));
  HV_ASSIGN_OR_RETURN(std::optional<std::string> created, util::OptionalString(j, "created_at"));
  // The date only has to be non-empty text. It is kept as sent and not parsed here.
  if (!created || created->empty()) return ReplyShapeError("user without created_at");
  u.createdAt = *created;
  return u;
}

// Writes the same keys that fromJson reads, because currentUser() parses this text back from the
// store.
Json AuthUser::toJson() const {
  return Json{{"id", id}, {"email", email}, {"is_guest", isGuest}, {"created_at", createdAt}};
}

// None of the fields is required: a missing one becomes an empty string, and callers have to check
// for that. The service's snake_case spelling is tried before the others.
Result<ConnectParams> ConnectParams::fromJson(const Json& j) {
  if (!j.is_object()) return ReplyShapeError("connect parameters are not an object");
  ConnectParams p;
  HV_ASSIGN_OR_RETURN(p.controlUrl, FirstText(j, {"control_url", "controlURL"}));
  HV_ASSIGN_OR_RETURN(p.authKey, FirstText(j, {"auth_key", "authKey", "authkey"}));
  HV_ASSIGN_OR_RETURN(p.hostname, FirstText(j, {"hostname"}));
  return p;
}

Json ConnectParams::toJson() const {
  return Json{{"control_url", controlUrl}, {"auth_key", authKey}, {"hostname", hostname}};
}

std::string generateUuidV4() {
  uint8_t b[16];
  // bounded(256) excludes its limit, so each byte is 0 to 255, drawn from the system's generator.
  for (uint8_t& x : b) x = static_cast<uint8_t>(QRandomGenerator::system()->bounded(256));
  // Puts the version, 4, in the high half of byte 6 and keeps the random low half: 0xab becomes
  // 0x4b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits to the UUID variant, binary 10: 0xff becomes 0xbf and 0x00 becomes 0x80.
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (int i = 0; i < 16; i++) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    halvern::AppendHexByte(out, b[i]);
  }
  return out;
}

AuthService::AuthService(ApiClient& api, CredentialStore& store, EngineDeviceId engineDeviceId,
                         GoogleIdToken googleIdToken)
    : api_(api), store_(store), engineDeviceId_(std::move(engineDeviceId)), googleIdToken_(std::move(googleIdToken)),
      listeners_(std::make_shared<std::map<int, std::function<void(AuthEvent)>>>()) {}

int AuthService::listen(std::function<void(AuthEvent)> fn) {
  const int id = nextListener_++;
  (*listeners_)[id] = std::move(fn);
  return id;
}

void AuthService::unlisten(int id) { listeners_->erase(id); }

void AuthService::announce(AuthEvent e) {
  // The listeners present now, after the current step of the event loop.
  std::vector<std::function<void(AuthEvent)>> now;
  // The functions are copied, so a listener may call listen or unlisten while the event is
  // delivered without disturbing the loop. One removed after announce() still gets this event.
  for (const auto& [id, fn] : *listeners_) now.push_back(fn);
  Pending<Unit>::Ready(Unit()).Then([now = std::move(now), e](const Result<Unit>&) {
    for (const auto& fn : now) fn(e);
  });
}

// The whole reply is checked before anything is stored, so a malformed one leaves the present
// sign-in as it was.
Pending<AuthUser> AuthService::storeAndReturn(const Pending<Body>& reply) {
  return reply.Then([this](Result<Body> r) -> Pending<AuthUser> {
    if (!r.ok()) return Fail<AuthUser>(r.error());
    Result<Json> obj = Object(*r);
    if (!obj.ok()) return Fail<AuthUser>(obj.error());
    auto token = obj->find("token");
    auto user = obj->find("user");
    if (token == obj->end() || !token->is_string()) return Fail<AuthUser>(ReplyShapeError("sign-in reply without token"));
    if (user == obj->end()) return Fail<AuthUser>(ReplyShapeError("sign-in reply without user"));
    Result<AuthUser> parsed = AuthUser::fromJson(*user);
    if (!parsed.ok()) return Fail<AuthUser>(parsed.error());
    const AuthUser u = *parsed;
    const std::string t = token->get<std::string>();
    // The writes run one after the other, and a failed one ends the sign-in with its error: the
    // client's token is not set and no event is sent.
    return store_.write(CredentialKey::token, t)
        .Then([this, u](const Result<Unit>& w) -> Pending<Unit> {
          if (!w.ok()) return Fail<Unit>(w.error());
          return store_.write(CredentialKey::user, util::DumpJson(u.toJson()));
        })
        .Then([this, u, t](const Result<Unit>& w) -> Result<AuthUser> {
          if (!w.ok()) return w.error();
          // Set before the announcement, so listeners find the client already signed in.
          api_.setToken(t);
          announce(AuthEvent::signedIn);
          return u;
        });
  });
}

Pending<AuthUser> AuthService::login(const std::string& email, const std::string& password) {
  return storeAndReturn(api_.post("/api/v1/auth/login", Json{{"email", email}, {"password", password}}, false));
}

Pending<AuthUser> AuthService::registerAccount(const std::string& email, const std::string& password,
                                               const std::string& code) {
  return storeAndReturn(
      api_.post("/api/v1/auth/register", Json{{"email", email}, {"password", password}, {"code", code}}, false));
}

Pending<Unit> AuthService::sendCode(const std::string& email, const std::string& purpose, const std::string& lang) {
  return Ignore(api_.post("/api/v1/auth/send-code", Json{{"email", email}, {"purpose", purpose}, {"lang", lang}}, false));
}

Pending<Unit> AuthService::resetPassword(const std::string& email, const std::string& code,
                                         const std::string& newPassword) {
  return Ignore(
      api_.post("/api/v1/auth/reset", Json{{"email", email}, {"code", code}, {"password", newPassword}}, false));
}

Pending<Unit> AuthService::changePassword(const std::string& oldPassword, const std::string& newPassword) {
  return Ignore(api_.post("/api/v1/auth/change-password",
                          Json{{"old_password", oldPassword}, {"new_password", newPassword}}));
}

Pending<std::string> AuthService::getOrCreateDeviceId() {
  return store_.read(CredentialKey::deviceId)
      .Then([this](const Result<std::optional<std::string>>& stored) -> Pending<std::string> {
        // A stored id wins, so the device keeps the same one between sign-ins. A failed read is
        // treated like a missing id.
        if (stored.ok() && *stored && !(*stored)->empty()) return Pending<std::string>::Ready(**stored);
        // Without an engine callback the id is empty, which leads to a generated UUID below.
        Pending<std::string> engine =
            engineDeviceId_ ? engineDeviceId_() : Pending<std::string>::Ready(std::string());
        return engine.Then([this](const Result<std::string>& e) -> Pending<std::string> {
          const std::string id = e.ok() && !e->empty() ? *e : generateUuidV4();
          // Kept for the next guest sign-in; a failure still uses it now.
          return store_.write(CredentialKey::deviceId, id).Then([id](const Result<Unit>&) { return id; });
        });
      });
}

Pending<AuthUser> AuthService::loginAsGuest() {
  return getOrCreateDeviceId().Then([this](const Result<std::string>& id) -> Pending<AuthUser> {
    if (!id.ok()) return Fail<AuthUser>(id.error());
    return storeAndReturn(api_.post("/api/v1/auth/guest", Json{{"device_id", *id}}, false));
  });
}

Pending<AuthUser> AuthService::signInWithGoogle() {
  return googleIdToken_().Then([this](const Result<std::string>& idToken) -> Pending<AuthUser> {
    // A failed or abandoned browser sign-in is passed on as it is, and the service is not called.
    if (!idToken.ok()) return Fail<AuthUser>(idToken.error());
    return signInWithIdToken(*idToken);
  });
}

Pending<AuthUser> AuthService::signInWithIdToken(const std::string& idToken) {
  return storeAndReturn(api_.post("/api/v1/auth/oauth/google/native", Json{{"id_token", idToken}}, false));
}

Pending<AuthUser> AuthService::fetchMe() {
  return api_.get("/api/v1/me").Then([this](Result<Body> r) -> Pending<AuthUser> {
    // The error is passed on unchanged, which lets classifyBootstrapError tell a 401 or 403 from
    // failures worth retrying.
    if (!r.ok()) return Fail<AuthUser>(r.error());
    Result<Json> obj = Object(*r);
    if (!obj.ok()) return Fail<AuthUser>(obj.error());
    Result<AuthUser> parsed = AuthUser::fromJson(*obj);
    if (!parsed.ok()) return Fail<AuthUser>(parsed.error());
    const AuthUser u = *parsed;
    // Refreshes the stored user but leaves the token alone, since the client already has it.
    // Listeners get signedIn even when the session was signed in before.
    return store_.write(CredentialKey::user, util::DumpJson(u.toJson()))
        .Then([this, u](const Result<Unit>& w) -> Result<AuthUser> {
          if (!w.ok()) return w.error();
          announce(AuthEvent::signedIn);
          return u;
        });
  });
}

Pending<ConnectParams> AuthService::meConnect() {
  // The reply must be an object, but missing fields come through as empty strings and not as an
  // error.
  return api_.get("/api/v1/me/connect").Then([](Result<Body> r) -> Result<ConnectParams> {
    if (!r.ok()) return r.error();
    HV_ASSIGN_OR_RETURN(Json obj, Object(*r));
    return ConnectParams::fromJson(obj);
  });
}

Pending<ConnectParams> AuthService::migrateNode(const std::string& nodeId) {
  return api_.post("/api/v1/auth/migrate-node", Json{{"node_id", nodeId}}).Then([](Result<Body> r) -> Result<ConnectParams> {
    if (!r.ok()) return r.error();
    HV_ASSIGN_OR_RETURN(Json obj, Object(*r));
    return ConnectParams::fromJson(obj);
  });
}

// Removes the token and then the user, and goes on after a failure: warnIfFailed logs it and
// returns nothing, so the next step sees success. The device id is kept for the next guest
// sign-in.
Pending<Unit> AuthService::wipe() {
  auto warnIfFailed = [](CredentialKey key) {
    return [key](const Result<Unit>& r) {
      if (!r.ok()) {
        util::Log().Warning("secure storage delete(" + keyText(key) + ") failed (ignored): " + r.error().Message());
      }
    };
  };
  return store_.remove(CredentialKey::token)
      .Then(warnIfFailed(CredentialKey::token))
      .Then([this](const Result<Unit>&) { return store_.remove(CredentialKey::user); })
      .Then(warnIfFailed(CredentialKey::user));
}

Pending<Unit> AuthService::logout() {
  // The service is told only when there is a token, and its answer is ignored, so signing out
  // works offline too.
  Pending<Unit> sent = api_.token() ? Ignore(api_.post("/api/v1/auth/logout")) : Pending<Unit>::Ready(Unit());
  return sent.Then([this](const Result<Unit>&) { return wipe(); }).Then([this](const Result<Unit>&) {
    // Cleared last, because the logout call above still needs the token.
    api_.setToken(std::nullopt);
    announce(AuthEvent::signedOut);
  });
}

Pending<Unit> AuthService::deleteAccount() {
  return api_.del("/api/v1/me").Then([this](Result<Body> r) -> Pending<Unit> {
    // Unlike logout, a refusal stops here: the account still exists, so the local sign-in is kept.
    if (!r.ok()) return Fail<Unit>(r.error());
    return wipe().Then([this](const Result<Unit>&) {
      api_.setToken(std::nullopt);
      announce(AuthEvent::signedOut);
    });
  });
}

// Makes no service call and sends no signedOut event, so a caller that needs listeners to react
// must tell them itself.
Pending<Unit> AuthService::clearAuthQuietly() {
  return wipe().Then([this](const Result<Unit>&) { api_.setToken(std::nullopt); });
}

// A failed read, a missing entry, broken JSON and an incomplete user all give no user, never an
// error.
Pending<std::optional<AuthUser>> AuthService::currentUser() {
  return store_.read(CredentialKey::user).Then([](const Result<std::optional<std::string>>& r) {
    if (!r.ok() || !*r) return std::optional<AuthUser>();
    Result<Json> doc = util::ParseJson(**r);
    if (!doc.ok()) return std::optional<AuthUser>();
    Result<AuthUser> u = AuthUser::fromJson(*doc);
    return u.ok() ? std::optional<AuthUser>(*u) : std::nullopt;
  });
}

// Passes a read failure on to the caller, unlike currentUser() and isAuthenticated().
Pending<std::optional<std::string>> AuthService::getToken() { return store_.read(CredentialKey::token); }

// Tells only whether a token is stored. The service is not asked, so a token it would refuse still
// counts, while a failed read counts as signed out.
Pending<bool> AuthService::isAuthenticated() {
  return store_.read(CredentialKey::token).Then([](const Result<std::optional<std::string>>& r) {
    return r.ok() && r->has_value();
  });
}

}  // namespace velmora::services
