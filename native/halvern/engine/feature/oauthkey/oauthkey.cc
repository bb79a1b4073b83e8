#include "feature/oauthkey/oauthkey.h"

#include <memory>
#include <mutex>

#include "base/sprintf.h"
#include "client/corvane/corvane.h"
#include "feature/feature.h"
#include "net/httpapi/httpapi.h"
#include "net/httpclient/transport.h"
#include "net/httpclient/url.h"
#include "net/netip/netip.h"
#include "types/wire/record.h"

namespace halvern::oauthkey {

namespace {

constexpr std::string_view kPrefix = HALVERN_OAUTH_CLIENT_SECRET_PREFIX;
static_assert(kPrefix.size() == 13, "the client-secret prefix has 13 characters");
constexpr std::string_view kClientID = "yfaq-nqlbfs-vn";
constexpr std::string_view kFeature = "oauthkey";

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Error::New(Sprintf("invalid URL escape %q", bad));
      }
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Go's strconv.ParseBool forms.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

Result<httpclient::Response> platformHTTP(httpclient::Request req) {
  static httpclient::Transport* t = new httpclient::Transport();
  return t->RoundTrip(std::move(req));
}

struct tokenResponse {
  std::string AccessToken;
  std::string TokenType;
  std::string Error;
};
HV_WIRE_DECLARE(tokenResponse);
constexpr auto kTokenResponseFields = wire::Fields(HV_WIRE_FIELD_AS(tokenResponse, AccessToken, "access_token"),
                                                   HV_WIRE_FIELD_AS(tokenResponse, TokenType, "token_type"),
                                                   HV_WIRE_FIELD_AS(tokenResponse, Error, "error"));
HV_WIRE_DEFINE(tokenResponse, kTokenResponseFields)

// The OAuth 2.0 client-credentials exchange: the first request fetches an
// access token, every request carries it.
class clientCredentials {
 public:
  clientCredentials(std::string secret, std::string tokenURL)
      : secret_(std::move(secret)), tokenURL_(std::move(tokenURL)) {}

  Result<httpclient::Response> Do(httpclient::Request req) {
    HV_ASSIGN_OR_RETURN(std::string token, Token(req.ctx));
    req.header.Set("Authorization", "Bearer " + token);
    return platformHTTP(std::move(req));
  }

 private:
  Result<std::string> Token(const Context& ctx) {
    std::lock_guard l(mu_);
    if (!token_.empty()) return token_;
    std::string form = corvane::EncodeValues({{"grant_type", {"client_credentials"}},
                                              {"client_id", {std::string(kClientID)}},
                                              {"client_secret", {secret_}}});
    HV_ASSIGN_OR_RETURN(httpclient::Request req, httpclient::NewRequest(ctx, "POST", tokenURL_));
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.content_length = static_cast<int64_t>(form.size());
    req.body = httpapi::StringBody(std::move(form));
    Result<httpclient::Response> res = platformHTTP(std::move(req));
    if (!res.ok()) return Errorf("oauth2: cannot fetch token: %w", res.error());
    Result<std::string> body = httpclient::ReadAll(*res->body, 1 << 20);
    if (!body.ok()) return Errorf("oauth2: cannot fetch token: %w", body.error());
    tokenResponse tr;
    const Error decodeErr = wire::Unmarshal(*body, &tr);
    if (res->status_code < 200 || res->status_code > 299) {
      // The server's error code only: its body is not repeated.
      return Error::New(Sprintf("oauth2: cannot fetch token: %s%s", res->status,
                                tr.Error.empty() ? std::string() : " (" + tr.Error + ")"));
    }
    if (decodeErr) return Errorf("oauth2: cannot parse token response: %w", decodeErr);
    if (tr.AccessToken.empty()) return Error::New("oauth2: server response missing access_token");
    token_ = tr.AccessToken;
    return token_;
  }

  const std::string secret_;
  const std::string tokenURL_;
  std::mutex mu_;
  std::string token_;
};

}  // namespace

std::string_view ClientSecretPrefix() { return kPrefix; }

void Init() {
  if (!feature::Register(kFeature)) return;
  corvane::I_Acknowledge_This_API_Is_Unstable = true;
  feature::HookResolveAuthKey.Set(resolveAuthKey, kFeature);
}

Result<std::vector<std::pair<std::string, std::string>>> parseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::string_view part = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), part.size() + 1));
    if (part.find(';') != std::string_view::npos) return Error::New("invalid semicolon separator in query");
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    HV_ASSIGN_OR_RETURN(std::string k, queryUnescape(part.substr(0, eq)));
    std::string v;
    if (eq != std::string_view::npos) {
      HV_ASSIGN_OR_RETURN(v, queryUnescape(part.substr(eq + 1)));
    }
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

Result<attributes> parseOptionalAttributes(std::string_view keyOrSecret) {
  attributes a;
  const size_t q = keyOrSecret.find('?');
  a.clientSecret = std::string(keyOrSecret.substr(0, q));
  const std::string_view query = q == std::string_view::npos ? std::string_view() : keyOrSecret.substr(q + 1);
  HV_ASSIGN_OR_RETURN(auto params, parseQuery(query));
  std::map<std::string, std::string> first;
  for (auto& [k, v] : params) {
    if (k != "ephemeral" && k != "preauthorized" && k != "baseURL") {
      return Error::New(Sprintf("unknown attribute %q", k));
    }
    first.try_emplace(k, v);
  }
  auto readBool = [&](const std::string& name, bool def) -> Result<bool> {
    auto it = first.find(name);
    if (it == first.end() || it->second.empty()) return def;
    std::optional<bool> b = parseBool(it->second);
    if (!b) return Error::New(Sprintf("invalid attribute boolean attribute %s value %q", name, it->second));
    return *b;
  };
  HV_ASSIGN_OR_RETURN(a.ephemeral, readBool("ephemeral", true));
  HV_ASSIGN_OR_RETURN(a.preauthorized, readBool("preauthorized", false));
  a.baseURL = corvane::DefaultBaseURL();
  if (auto it = first.find("baseURL"); it != first.end() && !it->second.empty()) a.baseURL = it->second;

  // The client secret goes only to an https API, or one on this machine.
  Result<httpclient::URL> u = httpclient::ParseURL(a.baseURL);
  if (!u.ok()) return Errorf("invalid oauth baseURL: %w", u.error());
  if (u->scheme != "https") {
    Result<netip::Addr> host = netip::ParseAddr(u->Hostname());
    const bool loopback = u->Hostname() == "localhost" || (host.ok() && host->IsLoopback());
    if (u->scheme != "http" || !loopback) return Error::New("oauth baseURL must use https");
  }
  return a;
}

Result<std::string> resolveAuthKey(const Context& ctx, const std::string& keyOrSecret,
                                   const std::vector<std::string>& tags) {
  if (!keyOrSecret.starts_with(kPrefix)) return keyOrSecret;
  if (tags.empty()) return Error::New("oauth authkeys require --advertise-tags");
  HV_ASSIGN_OR_RETURN(attributes attrs, parseOptionalAttributes(keyOrSecret));

  auto creds = std::make_shared<clientCredentials>(attrs.clientSecret, attrs.baseURL + "/api/v2/oauth/token");
  corvane::Client client{
      .Corvnet = "-",
      .BaseURL = attrs.baseURL,
      .HTTP = [creds](httpclient::Request req) { return creds->Do(std::move(req)); },
      .UserAgent = "corvane-cli",
  };
  corvane::KeyCapabilities caps;
  caps.Devices.Create = corvane::KeyDeviceCreateCapabilities{
      .Reusable = false, .Ephemeral = attrs.ephemeral, .Preauthorized = attrs.preauthorized, .Tags = tags};
  HV_ASSIGN_OR_RETURN(corvane::Client::CreatedKey k, client.CreateKeyWithExpiry(ctx, caps, Duration::zero()));
  return std::move(k.secret);
}

}  // namespace halvern::oauthkey
