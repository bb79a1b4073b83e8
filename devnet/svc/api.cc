/*
 * Answers the service API: Handle records a request, looks for a fault rule, hands the request to
 * Route and may reshape the reply on its way out. Route picks a handler by path and, for the
 * routes of a signed-in account, runs Authenticate first. The sign-in handlers meet in SignedIn,
 * which issues the token, and new accounts get the demo share on the way there. Codes, tokens and
 * passwords reach the store as hashes, while mu_ guards the few values that admin routes read or
 * set between requests.
 */
#include "devnet/svc/api.h"

#include <argon2.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>
#include <variant>

#include "atomicfile/atomicfile.h"
#include "base/sprintf.h"
#include "devnet/svc/releases.h"
#include "devnet/svc/replies.h"
#include "util/rands/rands.h"

namespace halvern::svc {
namespace {

constexpr int64_t kCodeLifetime = 10 * 60;
constexpr int kCodeTries = 5;
constexpr int64_t kRateWindow = 10 * 60;
// The limits are tested with >=, so five failures within the window are answered normally and the
// sixth attempt is refused.
constexpr int64_t kMaxLoginFailures = 5;
constexpr int64_t kMaxCodesPerEmail = 3;
// Counted in bytes. The admin route for seeded accounts tests a literal 8 of its own, and the
// reply texts name 8 too, so they change together.
constexpr size_t kMinPassword = 8;

// Argon2id with 2 passes, 19 MiB of memory (m counts KiB) and one lane. The encoded text carries
// the salt and these parameters, so PasswordMatches needs nothing else and hashes made before a
// change of t or m still verify.
Result<std::string> HashPassword(const std::string& password) {
  uint8_t salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) return Error::New("no random bytes");
  constexpr uint32_t t = 2, m = 19 * 1024, p = 1;
  const size_t len = argon2_encodedlen(t, m, p, sizeof salt, 32, Argon2_id);
  std::string out(len, '\0');
  if (argon2id_hash_encoded(t, m, p, password.data(), password.size(), salt, sizeof salt, 32, out.data(), len) !=
      ARGON2_OK) {
    return Error::New("argon2id failed");
  }
  // argon2_encodedlen counts the closing NUL, so the text is cut there; otherwise the stored hash
  // would end in zero bytes.
  out.resize(out.find('\0'));
  return out;
}

// An empty hash marks an account without a password, such as one made by GoogleNative. It matches
// nothing, not even an empty password.
bool PasswordMatches(const std::string& encoded, const std::string& password) {
  return !encoded.empty() && argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

std::string SixDigits() {
  for (;;) {
    uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v) != 1) continue;
    // Rejects the top of the range so every code is equally likely.
    if (v >= 4294000000u) continue;
    // The limit 4294000000 is 4294 times 1000000, so each remainder can come up exactly 4294
    // times. A draw of 4293000042 gives "000042": the padding keeps six digits.
    return Sprintf("%06d", v % 1000000);
  }
}

Response InvalidEmail() {
  return ErrorReply(400, "INVALID_EMAIL", "invalid email address", "double-check the address for typos");
}
Response InvalidPassword() {
  return ErrorReply(400, "INVALID_PASSWORD", "password too short", "use at least 8 characters");
}
Response InvalidCode() {
  return ErrorReply(400, "INVALID_CODE", "invalid or expired code", "request a new code and try again");
}

// What registering and resetting both take: an address, a new password and
// the code mailed to the address.
struct CodedPassword {
  std::string email, password, code;
};

// The request's CodedPassword, or the reply that refuses it.
std::variant<CodedPassword, Response> ParseCodedPassword(const Request& req) {
  const std::optional<json> body = BodyObject(req);
  if (!body) return BadRequest("body must be a JSON object");
  const std::optional<std::string> email = NormalizeEmail(TextMember(*body, "email").value_or(""));
  std::string password = TextMember(*body, "password").value_or("");
  std::string code = TextMember(*body, "code").value_or("");
  if (!email) return InvalidEmail();
  if (password.size() < kMinPassword) return InvalidPassword();
  return CodedPassword{.email = *email, .password = std::move(password), .code = std::move(code)};
}

// An archive reply spoilt as a fault asks: cut short under its full
// length, one byte changed, or sent without a length.
Response MisframeArchive(Response r, const std::string& fault) {
  // The full length is noted before the body is cut: 1001 bytes are announced as 1001 and sent as
  // 500. An empty body is left alone.
  if (fault == "truncated" && !r.body.empty()) {
    r.announced_length = r.body.size();
    r.body.resize(r.body.size() / 2);
  }
  // Flipping one bit keeps the length right, so only a check of the contents can notice it. The
  // size test also keeps the index within the body.
  if (fault == "wrong-bytes" && !r.body.empty()) r.body[r.body.size() / 2] ^= 0x01;
  if (fault == "no-length") r.no_length = true;
  return r;
}

}  // namespace

// Guest 7 becomes "u7-guest". Node ownership is decided by comparing this text with a node's user,
// and MigrateNode knows guests by the "-guest" ending, so a new format would cut accounts off from
// their nodes.
std::string LoginName(const Account& a) { return a.is_guest() ? Sprintf("u%d-guest", a.id) : a.email; }

// A guest has no e-mail; its login name holds no "@", so it meets none.
std::string ShareRecipient(const Account& a) { return a.is_guest() ? LoginName(a) : a.email; }

// The store is held by reference and must outlive the Api. opts.now has to be set, since calling
// an empty std::function throws.
Api::Api(Store& store, ControlLink control, ApiOptions opts)
    : store_(store), control_(std::move(control)), opts_(std::move(opts)) {}

std::string Api::LastCode(const std::string& email) const {
  MutexLock l(mu_);
  auto it = last_codes_.find(email);
  return it == last_codes_.end() ? "" : it->second;
}

void Api::SetConnectHostname(std::string h) {
  MutexLock l(mu_);
  connect_hostname_ = std::move(h);
}

void Api::SetGatewayEnabled(bool on) {
  MutexLock l(mu_);
  gateway_enabled_ = on;
}

// Faults act in two stages: those that replace the reply return before Route, so the request has
// no effect on accounts, and the others edit what Route answered. Recording comes first, so
// requests that a fault cuts short are seen too.
Response Api::Handle(const Request& req) {
  const std::string auth = req.Header("authorization");
  recorder_.Add({.method = req.method, .path = req.path,
                 .authorization = auth.empty() ? "" : Sprintf("len=%d", auth.size()),
                 .body = RedactBody(req.body)});
  const std::optional<FaultRule> fault = faults_.Match(req.path);
  if (fault) {
    const std::string& f = fault->fault;
    // A delay does not return: the request is then routed as usual. The sleep blocks the calling
    // thread, with mu_ not held.
    if (f == "delay") std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    // A name with this prefix but neither known ending gives a 429 without a Retry-After header.
    if (f.starts_with("retry-after-")) {
      Response r = ErrorReply(429, "RATE_LIMITED", "too many requests", "slow down");
      if (f == "retry-after-120") r.headers.emplace_back("Retry-After", "120");
      if (f == "retry-after-date") r.headers.emplace_back("Retry-After", "Wed, 21 Oct 2037 07:28:00 GMT");
      return r;
    }
    if (f == "plain-500") return Response::Text(500, "upstream exploded");
    if (f == "null-code") {
      return Response::JSON(500, json{{"error", {{"code", nullptr}, {"message", "no code"}, {"hint", nullptr}}}}.dump());
    }
    if (f == "non-object") return Response::JSON(200, "[1,2,3]");
    if (f == "not-found") return NotFound();
  }
  Response r = Route(req);
  if (!fault) return r;
  const std::string& f = fault->fault;
  // Only a successful archive is misframed; an error reply under the same path goes on to the JSON
  // edits below.
  if (r.status == 200 && req.path.starts_with("/releases/")) return MisframeArchive(std::move(r), f);
  // With exceptions off, text that is not JSON parses to a discarded value, which the next test
  // turns away, and the reply leaves unchanged.
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return r;
  if (f == "empty-hint" && body.contains("error") && body["error"].is_object()) body["error"]["hint"] = "";
  if (f == "no-token") body.erase("token");
  if (f == "no-created-at" && body.contains("user") && body["user"].is_object()) body["user"].erase("created_at");
  if (f == "empty-ticket" && body.contains("ticket")) body["ticket"] = "";
  // DeskRelay sends no max_bitrate_bps, so the member is added here, and only to a reply that
  // makes an offer.
  if (f == "bitrate-zero" && body.contains("relay")) body["max_bitrate_bps"] = 0;
  r.body = body.dump();
  return r;
}

Response Api::Release(const Request& req) {
  if (req.method != "GET") return ErrorReply(405, "METHOD_NOT_ALLOWED", "use GET");
  if (req.path == "/api/v1/release/latest") {
    const std::string host = req.Header("host");
    return ReleaseManifestReply(opts_.releases_dir, host.empty() ? opts_.origin : (req.tls ? "https://" : "http://") + host);
  }
  // "/releases/" has 10 characters, so "/releases/a.zip" passes on "a.zip". Route lets only this
  // prefix and the manifest path in, which keeps substr in range.
  return ReleaseFileReply(opts_.releases_dir, std::string_view(req.path).substr(10));
}

Response Api::Route(const Request& req) {
  std::string_view path = req.path;
  if (path == "/api/v1/release/latest" || path.starts_with("/releases/")) return Release(req);
  if (path.starts_with("/oauth/")) return OAuth(req);
  if (path.starts_with("/api/v1/auth/")) {
    // "/api/v1/auth/" has 13 characters, so "/api/v1/auth/login" leaves "login".
    const std::string_view op = path.substr(13);
    // These three need an account. The token is checked before the method, so a GET without a
    // token gets 401, not 405.
    if (op == "logout" || op == "change-password" || op == "migrate-node") {
      Result<std::optional<Account>> a = Authenticate(req);
      if (!a.ok()) return Internal("store failed");
      if (!*a) return ErrorReply(401, "UNAUTHORIZED", "invalid or missing token", "sign in again");
      if (req.method != "POST") return ErrorReply(405, "METHOD_NOT_ALLOWED", "use POST");
      if (op == "logout") {
        // Authenticate has accepted this header, so it begins with the 7 characters of "Bearer "
        // and has at least one more.
        const std::string token = req.Header("authorization").substr(7);
        if (Error e = store_.DeleteToken(SecretHash(token))) return Internal("store failed");
        return JSONReply(200, json::object());
      }
      if (op == "change-password") return ChangePassword(req, **a);
      return MigrateNode(req, **a);
    }
    if (req.method != "POST") return ErrorReply(405, "METHOD_NOT_ALLOWED", "use POST");
    return Auth(req, op);
  }
  // Testing the exact path or a following slash keeps "/api/v1/mexico" out. Cutting 10 characters
  // leaves "" for the account itself and "/nodes" for "/api/v1/me/nodes".
  if (path == "/api/v1/me" || path.starts_with("/api/v1/me/")) {
    Result<std::optional<Account>> a = Authenticate(req);
    if (!a.ok()) return Internal("store failed");
    if (!*a) return ErrorReply(401, "UNAUTHORIZED", "invalid or missing token", "sign in again");
    return Me(req, **a, path.substr(10));
  }
  return NotFound();
}

// Callers must tell three results apart: an error means the store failed (500), an empty optional
// means no valid token (401), and otherwise it holds the account.
Result<std::optional<Account>> Api::Authenticate(const Request& req) {
  const std::string auth = req.Header("authorization");
  if (!auth.starts_with("Bearer ") || auth.size() < 8) return std::optional<Account>();
  HV_ASSIGN_OR_RETURN(std::optional<int64_t> id, store_.TokenAccount(SecretHash(auth.substr(7))));
  if (!id) return std::optional<Account>();
  return store_.AccountByID(*id);
}

// These operations need no token, and Route has already insisted on POST. op is the whole
// remaining path, so it may hold slashes.
Response Api::Auth(const Request& req, std::string_view op) {
  if (op == "login") return Login(req);
  if (op == "send-code") return SendCode(req);
  if (op == "register") return Register(req);
  if (op == "reset") return Reset(req);
  if (op == "guest") return Guest(req);
  if (op == "oauth/google/native") return GoogleNative(req);
  return NotFound();
}

// The store gets only the token's hash, so the plain token exists in this reply and cannot be
// looked up later.
Response Api::SignedIn(const Account& a) {
  const std::string token = rands::HexString(64);
  if (Error e = store_.AddToken(SecretHash(token), a.id, opts_.now())) return Internal("store failed");
  return JSONReply(200, {{"token", token}, {"user", UserJSON(a)}});
}

// Run before a request that names the user to devnet-control, so that the user exists there by
// then. A status other than 200 is an error.
Error Api::EnsureUser(const std::string& login_name) {
  HV_ASSIGN_OR_RETURN(auto reply, control_.Admin("POST", "/admin/users", json{{"loginName", login_name}}.dump()));
  if (reply.first != 200) return Errorf("devnet-control: users: %d", reply.first);
  return Error();
}

// An empty password_hash makes an account without a password. CreateAccount's error is passed on
// unchanged, because Register tells ErrTaken from other failures.
Result<Account> Api::NewAccount(const std::string& email, const std::string& password_hash) {
  HV_ASSIGN_OR_RETURN(Account a, store_.CreateAccount(email, password_hash, opts_.now()));
  AddDemoShare(a);
  return a;
}

void Api::AddDemoShare(const Account& a) {
  if (opts_.demo_share.empty()) return;
  // The account is both owner and recipient, and the node is given by host name without an id.
  // Nodes has a match by name for such shares.
  Share s{.owner_id = a.id, .node_hostname = opts_.demo_share, .recipient_email = ShareRecipient(a),
          .status = "active", .created_at = opts_.now()};
  (void)store_.AddShare(s);
}

// No code is asked for and the password's length is not checked, which is left to the caller.
Result<Account> Api::SeedAccount(const std::string& email, const std::string& password) {
  std::optional<std::string> e = NormalizeEmail(email);
  if (!e) return Error::New("invalid email");
  HV_ASSIGN_OR_RETURN(std::string hash, HashPassword(password));
  return NewAccount(*e, hash);
}

Response Api::Login(const Request& req) {
  const std::optional<json> body = BodyObject(req);
  if (!body) return BadRequest("body must be a JSON object");
  const std::optional<std::string> email = NormalizeEmail(TextMember(*body, "email").value_or(""));
  const std::string password = TextMember(*body, "password").value_or("");
  if (!email) return InvalidEmail();
  const int64_t now = opts_.now();
  // Failures are counted by address before the account is looked up, so addresses without an
  // account are limited as well. At the limit even the right password is refused until older
  // failures leave the window; a successful sign-in clears them.
  Result<int64_t> fails = store_.CountEvents("login-fail", *email, now - kRateWindow);
  if (!fails.ok()) return Internal("store failed");
  if (*fails >= kMaxLoginFailures) return RateLimited();
  Result<std::optional<Account>> a = store_.AccountByEmail(*email);
  if (!a.ok()) return Internal("store failed");
  // An unknown address is not a store failure: it goes on with an empty hash to the shared 401
  // below.
  Result<std::string> hash = *a ? store_.PasswordHash((*a)->id) : Result<std::string>(std::string());
  if (!hash.ok()) return Internal("store failed");
  if (!*a || !PasswordMatches(*hash, password)) {
    (void)store_.AddEvent("login-fail", *email, now);
    return ErrorReply(401, "INVALID_CREDENTIALS", "email or password is incorrect");
  }
  (void)store_.ClearEvents("login-fail", *email);
  return SignedIn(**a);
}

Response Api::SendCode(const Request& req) {
  const std::optional<json> body = BodyObject(req);
  if (!body) return BadRequest("body must be a JSON object");
  const std::optional<std::string> email = NormalizeEmail(TextMember(*body, "email").value_or(""));
  const std::string purpose = TextMember(*body, "purpose").value_or("");
  if (!email) return InvalidEmail();
  if (purpose != "register" && purpose != "reset") return BadRequest("purpose must be register or reset");
  if (opts_.mail_dir.empty()) {
    return ErrorReply(503, "EMAIL_NOT_CONFIGURED", "email is not configured on this server",
                      "contact the operator");
  }
  const int64_t now = opts_.now();
  Result<int64_t> sent = store_.CountEvents("code", *email, now - kRateWindow);
  if (!sent.ok()) return Internal("store failed");
  // The event is added before the early answer for unknown addresses, so a reset reaches this
  // limit after the same number of requests either way.
  if (*sent >= kMaxCodesPerEmail) return RateLimited();
  Result<std::optional<Account>> a = store_.AccountByEmail(*email);
  if (!a.ok()) return Internal("store failed");
  if (purpose == "register" && *a) {
    return ErrorReply(409, "EMAIL_TAKEN", "email already registered", "sign in instead");
  }
  (void)store_.AddEvent("code", *email, now);
  // A reset for an unknown address answers as if sent: the reply does not
  // tell which addresses have accounts.
  if (purpose == "reset" && !*a) return JSONReply(200, json::object());
  const std::string code = SixDigits();
  // Only the hash is stored, good for 600 seconds from now, and tied to its purpose.
  if (Error e = store_.PutCode(*email, purpose, SecretHash(code), now + kCodeLifetime)) return Internal("store failed");
  int64_t seq;
  {
    // The plain code is kept in memory for LastCode, the newest replacing the one before. The lock
    // ends before the file is written, so other requests do not wait for the disk.
    MutexLock l(mu_);
    last_codes_[*email] = code;
    seq = ++mail_seq_;
  }
  // File names come from a counter: the address is outside input.
  const std::string mail = Sprintf("To: %s\nPurpose: %s\nLanguage: %s\nCode: %s\n", *email, purpose,
                                   TextMember(*body, "lang").value_or(""), code);
  // The third mail at second 1700000000 is code-1700000000-3.txt. The counter starts again with
  // each Api, and the time tells its files from earlier ones.
  if (Error e = atomicfile::WriteFile(Sprintf("%s/code-%d-%d.txt", opts_.mail_dir, now, seq), mail, 0600)) {
    opts_.logf("svc: mail: %v", e);
    return Internal("could not send the code");
  }
  return JSONReply(200, json::object());
}

Response Api::Register(const Request& req) {
  std::variant<CodedPassword, Response> parsed = ParseCodedPassword(req);
  if (Response* refused = std::get_if<Response>(&parsed)) return std::move(*refused);
  // The names refer into parsed, which has to live as long as they are used.
  const auto& [email, password, code] = std::get<CodedPassword>(parsed);
  // Looked up before the code is consumed, so a taken address is refused without using up the code
  // or one of its tries.
  Result<std::optional<Account>> existing = store_.AccountByEmail(email);
  if (!existing.ok()) return Internal("store failed");
  if (*existing) return ErrorReply(409, "EMAIL_TAKEN", "email already registered", "sign in instead");
  Result<bool> ok = store_.ConsumeCode(email, "register", SecretHash(code), opts_.now(), kCodeTries);
  if (!ok.ok()) return Internal("store failed");
  if (!*ok) return InvalidCode();
  Result<std::string> hash = HashPassword(password);
  if (!hash.ok()) return Internal("hashing failed");
  Result<Account> a = NewAccount(email, *hash);
  if (!a.ok()) {
    // Another request may have taken the address since the lookup above; that is still a 409 and
    // not a store failure.
    if (Is(a.error(), ErrTaken())) return ErrorReply(409, "EMAIL_TAKEN", "email already registered");
    return Internal("store failed");
  }
  return SignedIn(*a);
}

Response Api::Reset(const Request& req) {
  std::variant<CodedPassword, Response> parsed = ParseCodedPassword(req);
  if (Response* refused = std::get_if<Response>(&parsed)) return std::move(*refused);
  const auto& [email, password, code] = std::get<CodedPassword>(parsed);
  Result<bool> ok = store_.ConsumeCode(email, "reset", SecretHash(code), opts_.now(), kCodeTries);
  if (!ok.ok()) return Internal("store failed");
  Result<std::optional<Account>> a = store_.AccountByEmail(email);
  if (!a.ok()) return Internal("store failed");
  // A wrong code and a missing account get the same answer. A reset issues no token, so the user
  // signs in afterwards.
  if (!*ok || !*a) return InvalidCode();
  Result<std::string> hash = HashPassword(password);
  if (!hash.ok() || store_.SetPasswordHash((*a)->id, *hash)) return Internal("store failed");
  return JSONReply(200, json::object());
}

Response Api::ChangePassword(const Request& req, const Account& a) {
  const std::optional<json> body = BodyObject(req);
  if (!body) return BadRequest("body must be a JSON object");
  const std::string old_pw = TextMember(*body, "old_password").value_or("");
  const std::string new_pw = TextMember(*body, "new_password").value_or("");
  Result<std::string> hash = store_.PasswordHash(a.id);
  if (!hash.ok()) return Internal("store failed");
  // Tested before the comparison, which an empty hash would fail, so that these accounts are told
  // the real reason.
  if (hash->empty()) {
    return ErrorReply(400, "NO_PASSWORD_SET", "this account has no password", "sign in with your provider instead");
  }
  if (!PasswordMatches(*hash, old_pw)) return ErrorReply(400, "WRONG_CURRENT_PASSWORD", "current password is incorrect");
  if (new_pw.size() < kMinPassword) return InvalidPassword();
  Result<std::string> next = HashPassword(new_pw);
  if (!next.ok() || store_.SetPasswordHash(a.id, *next)) return Internal("store failed");
  return JSONReply(200, json::object());
}

Response Api::Guest(const Request& req) {
  const std::optional<json> body = BodyObject(req);
  if (!body) return BadRequest("body must be a JSON object");
  const std::string device_id = TextMember(*body, "device_id").value_or("");
  if (device_id.empty() || device_id.size() > 128) return BadRequest("device_id is required");
  Result<Store::Guest> g = store_.GuestAccount(device_id, opts_.now());
  if (!g.ok()) return Internal("store failed");
  // The same device gets its account back on later calls, so the demo share is added only when the
  // account is new.
  if (g->created) AddDemoShare(g->account);
  return SignedIn(g->account);
}

Response Api::GoogleNative(const Request& req) {
  const std::optional<json> body = BodyObject(req);
  if (!body) return BadRequest("body must be a JSON object");
  const std::string id_token = TextMember(*body, "id_token").value_or("");
  // The ID token is not parsed here: the store finds the e-mail by the token's hash.
  Result<std::optional<std::string>> email = store_.TakeIDToken(SecretHash(id_token), opts_.now());
  if (!email.ok()) return Internal("store failed");
  if (id_token.empty() || !*email) {
    return ErrorReply(401, "INVALID_OAUTH_TOKEN", "the ID token is not valid", "try signing in with Google again");
  }
  Result<std::optional<Account>> a = store_.AccountByEmail(**email);
  if (!a.ok()) return Internal("store failed");
  if (*a) return SignedIn(**a);
  // The empty hash means Login refuses this account and ChangePassword answers NO_PASSWORD_SET.
  Result<Account> created = NewAccount(**email, "");
  if (!created.ok()) return Internal("store failed");
  return SignedIn(*created);
}

}  // namespace halvern::svc
