// The local OAuth provider: the authorization-code flow with PKCE (S256)
// for loopback redirects, as a native app's browser sign-in uses it.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>

#include "base/html.h"
#include "base/sprintf.h"
#include "devnet/svc/api.h"
#include "devnet/svc/replies.h"
#include "util/rands/rands.h"

namespace halvern::svc {
namespace {

// In seconds, like opts_.now(). Authorization codes and ID tokens share it, and the token reply
// repeats it as expires_in: 600.
constexpr int64_t kOAuthLifetime = 10 * 60;

// Filled by ReadAuthorize alone, so a value of this type has passed its checks. The state is the
// client's own string, kept only to be handed back by Redirect.
struct AuthorizeParams {
  std::string client_id, redirect_uri, state, challenge;
};

// "http://127.0.0.1:<port>/..." and nothing else: the code goes only to a
// listener on this machine.
bool LoopbackRedirect(const std::string& uri) {
  const std::string prefix = "http://127.0.0.1:";
  if (!uri.starts_with(prefix)) return false;
  size_t i = prefix.size();
  int port = 0;
  // Stopping once port reaches 65536 keeps the int from overflowing on a long run of digits.
  // "8080/cb" gives 8080 and stops at the slash; "99999/cb" gives 99999 and fails the range test
  // below.
  while (i < uri.size() && std::isdigit(static_cast<unsigned char>(uri[i])) && port < 65536) {
    port = port * 10 + (uri[i++] - '0');
  }
  // Port 0 also stands for no digits at all. A '#' is refused because Redirect appends its
  // parameters at the end, where they would land in the fragment and not reach the listener.
  return port > 0 && port < 65536 && i < uri.size() && uri[i] == '/' && uri.find('#') == std::string::npos;
}

// Letters, digits and "-", "_", ".", "~", the set PKCE allows in a verifier. An empty string
// passes, so both callers test the length themselves.
bool Base64URL(std::string_view s) {
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.' && c != '~') return false;
  }
  return true;
}

// The checked parameters, or the reason they are refused.
Result<AuthorizeParams> ReadAuthorize(std::string_view form, const std::string& client_id) {
  std::string v;
  AuthorizeParams p;
  if (!FormValue(form, "client_id", &p.client_id) || p.client_id != client_id) return Error::New("unknown client_id");
  if (!FormValue(form, "redirect_uri", &p.redirect_uri) || !LoopbackRedirect(p.redirect_uri)) {
    return Error::New("redirect_uri must be http://127.0.0.1:<port>/");
  }
  if (!FormValue(form, "response_type", &v) || v != "code") return Error::New("response_type must be code");
  // Both words are looked for anywhere in the value, so their order and additional scopes make no
  // difference.
  if (!FormValue(form, "scope", &v) || v.find("openid") == std::string::npos || v.find("email") == std::string::npos) {
    return Error::New("scope must include openid and email");
  }
  if (!FormValue(form, "code_challenge_method", &v) || v != "S256") return Error::New("code_challenge_method must be S256");
  // A SHA-256 digest is 32 bytes, which is 44 base64 characters with one '=' of padding, hence 43
  // without it.
  if (!FormValue(form, "code_challenge", &p.challenge) || p.challenge.size() != 43 || !Base64URL(p.challenge)) {
    return Error::New("code_challenge must be 43 base64url characters");
  }
  // The state is optional: when it is absent the field stays empty and the redirect carries
  // "&state=" with nothing after it.
  FormValue(form, "state", &p.state);
  return p;
}

// The caller passes params already encoded; only the state, which came from the client, is escaped
// here. The redirect URI may have a query of its own: "/cb?x=1" is continued with '&', "/cb" with
// '?'.
Response Redirect(const AuthorizeParams& p, const std::string& params) {
  const char sep = p.redirect_uri.find('?') == std::string::npos ? '?' : '&';
  Response r = Response::Text(302, "");
  r.headers.emplace_back("Location", p.redirect_uri + sep + params + "&state=" + QueryEscape(p.state));
  return r;
}

Response ConsentPage(const std::string& form) {
  // The checked parameters go back as hidden fields, the user adds an e-mail.
  std::string hidden;
  for (const char* name : {"client_id", "redirect_uri", "response_type", "scope", "state", "code_challenge",
                           "code_challenge_method"}) {
    std::string v;
    FormValue(form, name, &v);
    // The values come from the request, so they are escaped before they enter the attributes. The
    // form posts them back to /oauth/authorize, where ReadAuthorize checks them all again; nothing
    // is remembered between the GET and the POST.
    hidden += Sprintf("<input type=\"hidden\" name=\"%s\" value=\"%s\">", name, HTMLEscape(v));
  }
  Response r = Response::Text(200, Sprintf(
      "<!doctype html><title>Sign in</title><form method=\"post\" action=\"/oauth/authorize\">%s"
      "<label>E-mail <input name=\"email\" type=\"email\"></label>"
      "<button name=\"action\" value=\"approve\">Continue</button>"
      "<button name=\"action\" value=\"deny\">Cancel</button></form>",
      hidden));
  // Overwrites the value of the first header, so this relies on Response::Text putting the content
  // type there.
  r.headers[0].second = "text/html; charset=utf-8";
  return r;
}

Response TokenError(std::string_view error) { return JSONReply(400, {{"error", error}}); }

}  // namespace

// Computes the challenge that belongs to a verifier, in the unpadded form the client sent, so the
// token step can compare the two as plain strings.
std::string S256Challenge(std::string_view verifier) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(verifier.data()), verifier.size(), d);
  // 32 bytes encode to 44 characters and a terminating NUL, which EVP_EncodeBlock writes but
  // leaves out of the returned count.
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, d, sizeof d);
  std::string out(reinterpret_cast<const char*>(b64), static_cast<size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

Response Api::OAuth(const Request& req) {
  if (req.path == "/oauth/authorize" && (req.method == "GET" || req.method == "POST")) {
    // A GET brings its parameters in the query, the consent form's POST in the body; both have the
    // same encoding.
    const std::string& form = req.method == "GET" ? req.query : req.body;
    Result<AuthorizeParams> p = ReadAuthorize(form, opts_.oauth_client_id);
    // Never a redirect to a URI that failed its check.
    if (!p.ok()) return Response::Text(400, p.error().Message());
    // A consent rule takes the place of the user, and is looked up only after the parameters
    // passed. "silence" answers without a redirect, so the client's listener hears nothing;
    // "approve-as" skips the page even on a GET.
    const std::optional<FaultRule> consent = faults_.Match("/oauth/consent");
    std::string email, action;
    if (consent && consent->fault == "silence") return Response::Text(200, "waiting for the user");
    if (consent && consent->fault == "deny") return Redirect(*p, "error=access_denied");
    if (consent && consent->fault == "approve-as") {
      email = consent->email;
    } else if (req.method == "GET") {
      return ConsentPage(form);
    } else {
      FormValue(form, "action", &action);
      if (action == "deny") return Redirect(*p, "error=access_denied");
      FormValue(form, "email", &email);
    }
    const std::optional<std::string> normal = NormalizeEmail(email);
    if (!normal) return Response::Text(400, "a valid e-mail is required");
    const std::string code = rands::HexString(48);
    // The store is given the hash as key, while the code itself leaves only in the redirect. The
    // challenge, redirect URI and client are kept with it because the token request must match all
    // three.
    if (Error e = store_.PutOAuthCode(SecretHash(code), {.email = *normal, .challenge = p->challenge,
                                                          .redirect_uri = p->redirect_uri,
                                                          .client_id = p->client_id},
                                      opts_.now() + kOAuthLifetime)) {
      return Response::Text(500, "store failed");
    }
    return Redirect(*p, "code=" + code);
  }
  if (req.path == "/oauth/token" && req.method == "POST") {
    std::string grant, code, redirect_uri, client_id, verifier;
    if (!FormValue(req.body, "grant_type", &grant) || grant != "authorization_code") {
      return TokenError("unsupported_grant_type");
    }
    if (!FormValue(req.body, "code", &code) || !FormValue(req.body, "redirect_uri", &redirect_uri) ||
        !FormValue(req.body, "client_id", &client_id) || !FormValue(req.body, "code_verifier", &verifier)) {
      return TokenError("invalid_request");
    }
    // Tested before the code is taken from the store, so a malformed verifier does not touch it.
    if (verifier.size() < 43 || verifier.size() > 128 || !Base64URL(verifier)) return TokenError("invalid_request");
    Result<std::optional<OAuthCode>> c = store_.TakeOAuthCode(SecretHash(code), opts_.now());
    if (!c.ok()) return Response::Text(500, "store failed");
    // The empty case must come first, since the later tests dereference the record. The redirect
    // URI is compared as an exact string, port and query included. Every mismatch gets the same
    // error, whichever value was wrong.
    if (!*c || (*c)->client_id != client_id || (*c)->redirect_uri != redirect_uri ||
        S256Challenge(verifier) != (*c)->challenge) {
      return TokenError("invalid_grant");
    }
    // The ID token is a random string, not a signed document: its meaning is the e-mail stored
    // under its hash.
    const std::string id_token = rands::HexString(64);
    if (Error e = store_.PutIDToken(SecretHash(id_token), (*c)->email, opts_.now() + kOAuthLifetime)) {
      return Response::Text(500, "store failed");
    }
    return JSONReply(200, {{"id_token", id_token}, {"token_type", "Bearer"}, {"expires_in", kOAuthLifetime}});
  }
  // Also reached by a known path with another method, such as GET /oauth/token.
  return Response::Text(404, "not found");
}

}  // namespace halvern::svc
