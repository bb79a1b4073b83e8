// File: app/services/auth_service.h
//
// `AuthService`: signs the user in to the service API and keeps the result
// in the credential store: the bearer token, the user's record and this
// installation's device id (for guest accounts; never wiped). Sign-in and
// sign-out are announced as AuthEvents, delivered after the current step of
// the event loop to the listeners present when they happened. GUI thread
// only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/services/api_client.h"
#include "app/services/credential_store.h"
#include "app/util/json_strict.h"
#include "app/util/pending.h"

namespace velmora::services {

struct AuthUser {
  int64_t id = 0;
  std::string email;  // empty for guests
  bool isGuest = false;
  std::string createdAt;  // ISO 8601

  static halvern::Result<AuthUser> fromJson(const util::Json& j);
  util::Json toJson() const;
};

// What the engine needs to come up under the account. The auth key is a
// credential: never logged.
struct ConnectParams {
  std::string controlUrl;
  std::string authKey;
  std::string hostname;

  static halvern::Result<ConnectParams> fromJson(const util::Json& j);
  util::Json toJson() const;
};

enum class AuthEvent { signedIn, signedOut };

class AuthService {
 public:
  // The engine's device id (Halvern.deviceId); an empty answer or a failure
  // makes the service create one.
  using EngineDeviceId = std::function<util::Pending<std::string>()>;
  // An ID token from the browser sign-in (GoogleOAuth::idToken).
  using GoogleIdToken = std::function<util::Pending<std::string>()>;

  AuthService(ApiClient& api, CredentialStore& store, EngineDeviceId engineDeviceId, GoogleIdToken googleIdToken);

  util::Pending<AuthUser> login(const std::string& email, const std::string& password);
  util::Pending<AuthUser> registerAccount(const std::string& email, const std::string& password,
                                          const std::string& code);
  util::Pending<util::Unit> sendCode(const std::string& email, const std::string& purpose, const std::string& lang);
  util::Pending<util::Unit> resetPassword(const std::string& email, const std::string& code,
                                          const std::string& newPassword);
  util::Pending<util::Unit> changePassword(const std::string& oldPassword, const std::string& newPassword);
  util::Pending<AuthUser> loginAsGuest();
  // Through the browser; its GoogleOAuthException ("canceled", "failed")
  // reaches the caller as it is.
  util::Pending<AuthUser> signInWithGoogle();
  // With an ID token from the browser sign-in.
  util::Pending<AuthUser> signInWithIdToken(const std::string& idToken);
  util::Pending<AuthUser> fetchMe();
  util::Pending<ConnectParams> meConnect();
  util::Pending<ConnectParams> migrateNode(const std::string& nodeId);
  // Never fails: the service's answer is ignored.
  util::Pending<util::Unit> logout();
  util::Pending<util::Unit> deleteAccount();
  util::Pending<util::Unit> clearAuthQuietly();
  util::Pending<std::optional<AuthUser>> currentUser();
  util::Pending<std::optional<std::string>> getToken();
  util::Pending<bool> isAuthenticated();

  // A listener id, for unlisten.
  int listen(std::function<void(AuthEvent)> fn);
  void unlisten(int id);

 private:
  util::Pending<AuthUser> storeAndReturn(const util::Pending<ApiClient::Body>& reply);
  util::Pending<util::Unit> wipe();
  util::Pending<std::string> getOrCreateDeviceId();
  void announce(AuthEvent e);

  ApiClient& api_;
  CredentialStore& store_;
  const EngineDeviceId engineDeviceId_;
  const GoogleIdToken googleIdToken_;
  std::shared_ptr<std::map<int, std::function<void(AuthEvent)>>> listeners_;
  int nextListener_ = 1;
};

// 16 random bytes as an RFC 4122 version-4 UUID in lower-case hex.
std::string generateUuidV4();

}  // namespace velmora::services
