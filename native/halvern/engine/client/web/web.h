// File: client/web/web.h
//
// The device web client: an HTTP handler that lets a browser on the mesh
// view and manage this node. In "manage" mode viewers prove who they are
// with a session that the coordination server confirms; "login" and
// "readonly" modes rely on a NAS's own sign-in.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "client/web/local_client.h"
#include "corvcfg/capability.h"
#include "corvcfg/messages.h"
#include "net/httpapi/httpapi.h"
#include "runtime/context.h"
#include "types/apitype/apitype.h"
#include "types/logger/logger.h"
#include "types/wire/codec.h"

namespace halvern::web {

using ServerMode = std::string;
inline constexpr std::string_view kLoginServerMode = "login";
inline constexpr std::string_view kManageServerMode = "manage";
inline constexpr std::string_view kReadOnlyServerMode = "readonly";

using WebClientAuthResponse = corvcfg::WebClientAuthResponse;
using NewAuthURLFunc = std::function<Result<WebClientAuthResponse>(const Context&, corvcfg::NodeID)>;
using WaitAuthURLFunc =
    std::function<Result<WebClientAuthResponse>(const Context&, const std::string&, corvcfg::NodeID)>;

// Session errors; told apart by identity.
const Error& errNoSession();
const Error& errNotUsingCorvane();
const Error& errTaggedRemoteSource();
const Error& errTaggedLocalSource();
const Error& errNotOwner();

// The coordination server answered the identity check's start with 404:
// it does not offer the check. Its text is "failed request: " and the body.
class CheckNotSupportedError final : public ErrorImpl {
 public:
  explicit CheckNotSupportedError(std::string body) : body_(std::move(body)) {}
  std::string Message() const override { return "failed request: " + body_; }

 private:
  std::string body_;
};

inline constexpr Duration kSessionLifetime = 30 * 24 * kHour;
inline constexpr std::string_view kSessionCookieName = "QV-Web-Session";
// Sessions kept at most; beyond it the oldest expired or pending goes first.
inline constexpr size_t kMaxSessions = 1000;

struct browserSession {
  std::string ID;
  corvcfg::NodeID SrcNode;
  corvcfg::UserID SrcUser;
  std::string AuthID;
  std::string AuthURL;
  Time Created;
  bool Authenticated = false;
  bool PendingAuth = false;
  // The coordination server offers no identity check: never authenticated.
  bool CheckUnsupported = false;

  Time expires() const { return Created.Add(kSessionLifetime); }
  bool isExpired(Time now) const { return !Created.IsZero() && now.After(expires()); }
  bool isAuthorized(Time now) const { return Authenticated && !isExpired(now); }
};
using SessionPtr = std::shared_ptr<const browserSession>;

using capFeature = std::string;
// feature -> may edit
struct peerCapabilities {
  std::map<capFeature, bool> caps;
  bool canEdit(std::string_view feature) const;
  bool isEmpty() const;
};

// One grant of the web-UI capability.
struct capRule {
  wire::List<std::string> CanEdit;  // "canEdit"
};
HV_WIRE_DECLARE(capRule);

// The peer capability under which tagged nodes grant capRule lists.
inline std::string PeerCapabilityWebUI() { return corvcfg::CapabilityName("webui"); }

// The answer of the QNAP login service.
struct qnapAuthResponse {
  int AuthPassed = 0;
  int IsAdmin = 0;
  std::string AuthSID;
  int ErrorValue = 0;
};
Result<qnapAuthResponse> parseQNAPAuthResponse(std::string_view xml);

struct ServerSettings {
  ServerMode mode;
  bool cgiMode = false;
  std::string pathPrefix;
  std::shared_ptr<LocalClient> lc;  // none: the engine's default local API client
  std::function<Time()> timeNow;
  logger::Logf logf;
  NewAuthURLFunc newAuthURL;
  WaitAuthURLFunc waitAuthURL;
  std::string originOverride;
  // NAS sign-in: the distribution ("qnap", "synology"; empty: detected),
  // the QNAP login service's origin and the Synology check program.
  std::string distro;
  std::string qnapOrigin = "http://localhost";
  std::string synologyAuthCGI = "/usr/syno/synoman/webman/modules/authenticate.cgi";
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Use NewServer.
  explicit Server(ServerSettings s);
  void ServeHTTP(httpapi::ResponseWriter& w, const httpapi::Request& r);
  void Shutdown();

  // Sessions held now (for tests and bounds).
  size_t sessionCount() HV_EXCLUDES(sessionsMu_);

 private:
  friend struct ServerTestAccess;
  friend Result<std::shared_ptr<Server>> NewServer(ServerSettings s);

  void serve(httpapi::ResponseWriter& w, const httpapi::Request& r);
  bool requireCorvaneIP(httpapi::ResponseWriter& w, const httpapi::Request& r);
  bool hostAllowed(const httpapi::Request& r);
  std::pair<std::string, std::string> selfNodeAddresses(const httpapi::Request& r, const ipnstate::Status& st);
  bool authorizeRequest(httpapi::ResponseWriter& w, const httpapi::Request& r);
  void csrfProtect(httpapi::ResponseWriter& w, const httpapi::Request& r);
  void serveAssets(httpapi::ResponseWriter& w, const httpapi::Request& r);
  void serveMetrics(httpapi::ResponseWriter& w, const httpapi::Request& r);

  // sessions
  struct sessionLookup {
    SessionPtr session;
    std::optional<apitype::WhoIsResponse> whois;
    std::optional<ipnstate::Status> status;
    Error err;
  };
  sessionLookup getSession(const httpapi::Request& r);
  Result<SessionPtr> newSession(const Context& ctx, const apitype::WhoIsResponse& src);
  Error awaitUserAuth(const Context& ctx, SessionPtr& session);
  Result<std::string> newSessionID() HV_EXCLUDES(sessionsMu_);
  SessionPtr loadSession(const std::string& id) HV_EXCLUDES(sessionsMu_);
  void storeSession(SessionPtr s) HV_EXCLUDES(sessionsMu_);
  void deleteSession(const std::string& id) HV_EXCLUDES(sessionsMu_);

  // NAS sign-in
  std::string distro() const;
  Result<bool> authorizeQNAP(const httpapi::Request& r);
  Result<bool> authorizeSynology(const httpapi::Request& r);

  // API
  void serveAPI(httpapi::ResponseWriter& w, const httpapi::Request& r);
  void serveLoginAPI(httpapi::ResponseWriter& w, const httpapi::Request& r);
  void serveAPIAuth(httpapi::ResponseWriter& w, const httpapi::Request& r);
  void serveAPIAuthSessionNew(httpapi::ResponseWriter& w, const httpapi::Request& r);
  void serveAPIAuthSessionWait(httpapi::ResponseWriter& w, const httpapi::Request& r);
  void serveGetNodeData(httpapi::ResponseWriter& w, const httpapi::Request& r);
  void serveGetExitNodes(httpapi::ResponseWriter& w, const httpapi::Request& r);
  void serveDeviceDetailsClick(httpapi::ResponseWriter& w, const httpapi::Request& r);
  void serveCorvaneUp(httpapi::ResponseWriter& w, const httpapi::Request& r);
  void proxyRequestToLocalAPI(httpapi::ResponseWriter& w, const httpapi::Request& r);
  Result<std::string> corvaneUp(const Context& ctx, const ipnstate::Status& st, const struct corvaneUpOptions& opt);
  void countMetric(std::string_view name);

  const ServerMode mode_;
  const logger::Logf logf_;
  const std::shared_ptr<LocalClient> lc_;
  const std::function<Time()> timeNow_;
  const bool cgiMode_;
  const std::string pathPrefix_;
  const std::string originOverride_;
  const NewAuthURLFunc newAuthURL_;
  const WaitAuthURLFunc waitAuthURL_;
  const std::string distro_;
  const std::string qnapOrigin_;
  const std::string synologyAuthCGI_;

  Mutex sessionsMu_;
  std::map<std::string, SessionPtr> browserSessions_ HV_GUARDED_BY(sessionsMu_);
};

// Errors: "must specify a Mode", "invalid Mode provided", "must provide a
// NewAuthURL implementation", "must provide WaitAuthURL implementation".
Result<std::shared_ptr<Server>> NewServer(ServerSettings s);

// Writes v as JSON and a newline with Content-Type "application/json".
template <typename T>
void writeJSON(httpapi::ResponseWriter& w, const T& v);
void writeJSONText(httpapi::ResponseWriter& w, Result<std::string> json);

// The viewer's capabilities; empty without either input or for a tagged
// viewer. "failed to unmarshal capability: %v" for a bad grant.
Result<peerCapabilities> toPeerCapabilities(const ipnstate::Status* status, const apitype::WhoIsResponse* whois);

// The Content-Security-Policy the page is served with.
const std::string& contentSecurityPolicy();

// Decodes body as each of the API's request records (SSH switch, routes,
// login-mode start); the first failure. For the fuzzer.
Error decodeAPIBodies(std::string_view body);

// Host checks of the cross-site protection, exposed for the fuzzer: the
// refusal's text, or empty when the request passes.
std::string csrfRefusal(const httpapi::Request& r, std::string_view originOverride);

template <typename T>
void writeJSON(httpapi::ResponseWriter& w, const T& v) {
  writeJSONText(w, wire::Marshal(v));
}

}  // namespace halvern::web
