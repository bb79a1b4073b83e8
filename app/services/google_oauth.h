// File: app/services/google_oauth.h
//
// `GoogleOAuth`: a Google ID token through the default browser: the
// authorization-code flow with PKCE (S256) and a one-shot loopback listener
// on 127.0.0.1 for the redirect. The client and the provider's endpoints
// come from a configuration file (--oauth-config); none is built in.
// Nothing of an attempt outlives it. GUI thread only.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QUrl>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/util/pending.h"
#include "app/util/ui_clock.h"
#include "base/error.h"

namespace velmora::services {

class GoogleOAuthException final : public halvern::ErrorImpl {
 public:
  GoogleOAuthException(std::string code, std::string message) : code(std::move(code)), message(std::move(message)) {}
  std::string Message() const override { return "GoogleOAuthException(" + code + "): " + message; }
  const std::string code;  // "failed" or "canceled"
  const std::string message;
};

struct OAuthConfig {
  std::string clientId;
  std::string clientSecret;
  std::string authorizationEndpoint;
  std::string tokenEndpoint;

  // {"client_id","client_secret","authorization_endpoint","token_endpoint"};
  // the endpoints https, or http to this machine.
  static halvern::Result<OAuthConfig> Load(const std::string& path);
};

// Opens a URL in the default browser: true when it did, false when it
// could not; an error when the launcher itself failed.
class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  virtual util::Pending<bool> open(const QUrl& url) = 0;
};

// QDesktopServices.
std::unique_ptr<UrlLauncher> NewDesktopUrlLauncher();

// The query parameters of a request head's target; none when the head is
// no HTTP request line (the listener answers 400).
std::optional<std::map<std::string, std::string>> CallbackParams(std::string_view head);

// 64 characters drawn uniformly from the 66 unreserved ones.
std::string NewCodeVerifier();
// BASE64URL(SHA256(verifier)) without padding.
std::string CodeChallenge(std::string_view verifier);

class GoogleOAuth {
 public:
  static constexpr std::chrono::seconds kWait{120};
  static constexpr size_t kMaxHead = 8 << 10;

  // config none: every attempt fails with "Google sign-in is not
  // configured". refocus brings the app's window back.
  GoogleOAuth(std::optional<OAuthConfig> config, UrlLauncher& launcher, util::UiClock& clock,
              std::function<void()> refocus, QList<QSslCertificate> extraRoots = {});
  ~GoogleOAuth();

  util::Pending<std::string> idToken();

 private:
  struct Attempt;
  util::Pending<std::string> exchangeCode(const std::string& code, const std::string& redirect,
                                          const std::string& verifier);

  const std::optional<OAuthConfig> config_;
  UrlLauncher& launcher_;
  util::UiClock& clock_;
  const std::function<void()> refocus_;
  const QList<QSslCertificate> extraRoots_;
};

}  // namespace velmora::services
