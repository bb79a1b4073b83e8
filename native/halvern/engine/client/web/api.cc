// The API routes under "/api/" and the narrow proxy to the local API.
#include <ctime>

#include "base/sprintf.h"
#include "client/web/web.h"
#include "envknob/envknob.h"
#include "feature/feature.h"
#include "feature/featureknob/featureknob.h"
#include "hostinfo/hostinfo.h"
#include "net/httpclient/message.h"
#include "net/netutil/routes.h"
#include "net/qvaddr/qvaddr.h"
#include "qvweb/qvweb.h"
#include "runtime/callback_pool.h"
#include "types/wire/record.h"
#include "util/ctxkey/ctxkey.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "version/version.h"

namespace halvern::web {

// Workers for calls that must not hold up the request; countMetric and corvaneUp submit to this
// pool.
CallbackPool& webClientPool();
std::string cookieValue(const httpapi::Request& r, std::string_view name);

// Filled by serveAPIAuth from the who-is answer. The login name and picture stay empty when that
// answer has no user profile, and NodeIP when the node has no address.
struct viewerIdentity {
  std::string LoginName;
  std::string NodeName;
  std::string NodeIP;
  std::string ProfilePicURL;
  std::map<std::string, bool> Capabilities;
};
// The third argument is the JSON key, so a member can be renamed without changing what the client
// reads.
constexpr auto kViewerIdentityFields = wire::Fields(
    HV_WIRE_FIELD_AS(viewerIdentity, LoginName, "loginName"), HV_WIRE_FIELD_AS(viewerIdentity, NodeName, "nodeName"),
    HV_WIRE_FIELD_AS(viewerIdentity, NodeIP, "nodeIP"),
    HV_WIRE_FIELD_AS(viewerIdentity, ProfilePicURL, "profilePicUrl", wire::kOmitEmpty),
    HV_WIRE_FIELD_AS(viewerIdentity, Capabilities, "capabilities"));
HV_WIRE_DEFINE(viewerIdentity, kViewerIdentityFields)

struct authResponse {
  std::string ServerMode;
  // True only for an authorized session whose viewer also has some capability.
  bool Authorized = false;
  // Unset, and so left out of the JSON, when the viewer's node is not known.
  wire::Ref<viewerIdentity> ViewerIdentity;
  bool NeedsSynoAuth = false;
};
constexpr auto kAuthResponseFields =
    wire::Fields(HV_WIRE_FIELD_AS(authResponse, ServerMode, "serverMode"),
                 HV_WIRE_FIELD_AS(authResponse, Authorized, "authorized"),
                 HV_WIRE_FIELD_AS(authResponse, ViewerIdentity, "viewerIdentity", wire::kOmitEmpty),
                 HV_WIRE_FIELD_AS(authResponse, NeedsSynoAuth, "needsSynoAuth", wire::kOmitEmpty));
HV_WIRE_DEFINE(authResponse, kAuthResponseFields)

struct newSessionAuthResponse {
  // Taken from the session, whether new or reused.
  std::string AuthURL;
};
constexpr auto kNewSessionAuthResponseFields =
    wire::Fields(HV_WIRE_FIELD_AS(newSessionAuthResponse, AuthURL, "authUrl", wire::kOmitEmpty));
HV_WIRE_DEFINE(newSessionAuthResponse, kNewSessionAuthResponseFields)

struct exitNode {
  // serveGetExitNodes fills this type by position, so the order ID, Name, Location, Online must
  // stay.
  corvcfg::StableNodeID ID;
  std::string Name;
  wire::Ref<corvcfg::Location> Location;
  bool Online = false;
};
constexpr auto kExitNodeFields = wire::Fields(HV_WIRE_FIELD(exitNode, ID), HV_WIRE_FIELD(exitNode, Name),
                                              HV_WIRE_FIELD(exitNode, Location), HV_WIRE_FIELD(exitNode, Online));
HV_WIRE_DEFINE(exitNode, kExitNodeFields)

struct subnetRoute {
  // Filled by position in serveGetNodeData. Approved means that the same prefix is also in the
  // node's AllowedIPs.
  std::string Route;
  bool Approved = false;
};
constexpr auto kSubnetRouteFields = wire::Fields(HV_WIRE_FIELD(subnetRoute, Route), HV_WIRE_FIELD(subnetRoute, Approved));
HV_WIRE_DEFINE(subnetRoute, kSubnetRouteFields)

struct nodeData {
  corvcfg::StableNodeID ID;
  std::string Status;
  std::string DeviceName;
  std::string CorvnetName;
  std::string DomainName;
  std::string IPv4;
  std::string IPv6;
  std::string OS;
  std::string IPNVersion;
  corvcfg::UserProfile Profile;
  bool IsTagged = false;
  wire::List<std::string> Tags;
  // RFC 3339 in UTC, or empty when the key has no expiry.
  std::string KeyExpiry;
  bool KeyExpired = false;
  bool TUNMode = false;
  bool IsSynology = false;
  int DSMVersion = 0;
  bool IsUnraid = false;
  std::string UnraidToken;
  std::string URLPrefix;
  wire::Ref<exitNode> UsingExitNode;
  bool AdvertisingExitNode = false;
  bool AdvertisingExitNodeApproved = false;
  // Holds no default routes; those are reported through AdvertisingExitNode.
  wire::List<subnetRoute> AdvertisedRoutes;
  bool RunningSSHServer = false;
  wire::Ref<corvcfg::ClientVersion> ClientVersion;
  bool ACLAllowsAnyIncomingTraffic = false;
  std::string ControlAdminURL;
  std::string LicensesURL;
  std::map<std::string, bool> Features;
};
// A member added to nodeData must be listed here too, or it does not reach the JSON.
constexpr auto kNodeDataFields = wire::Fields(
    HV_WIRE_FIELD(nodeData, ID), HV_WIRE_FIELD(nodeData, Status), HV_WIRE_FIELD(nodeData, DeviceName),
    HV_WIRE_FIELD(nodeData, CorvnetName), HV_WIRE_FIELD(nodeData, DomainName), HV_WIRE_FIELD(nodeData, IPv4),
    HV_WIRE_FIELD(nodeData, IPv6), HV_WIRE_FIELD(nodeData, OS), HV_WIRE_FIELD(nodeData, IPNVersion),
    HV_WIRE_FIELD(nodeData, Profile), HV_WIRE_FIELD(nodeData, IsTagged), HV_WIRE_FIELD(nodeData, Tags),
    HV_WIRE_FIELD(nodeData, KeyExpiry), HV_WIRE_FIELD(nodeData, KeyExpired), HV_WIRE_FIELD(nodeData, TUNMode),
    HV_WIRE_FIELD(nodeData, IsSynology), HV_WIRE_FIELD(nodeData, DSMVersion), HV_WIRE_FIELD(nodeData, IsUnraid),
    HV_WIRE_FIELD(nodeData, UnraidToken), HV_WIRE_FIELD(nodeData, URLPrefix), HV_WIRE_FIELD(nodeData, UsingExitNode),
    HV_WIRE_FIELD(nodeData, AdvertisingExitNode), HV_WIRE_FIELD(nodeData, AdvertisingExitNodeApproved),
    HV_WIRE_FIELD(nodeData, AdvertisedRoutes), HV_WIRE_FIELD(nodeData, RunningSSHServer),
    HV_WIRE_FIELD(nodeData, ClientVersion), HV_WIRE_FIELD(nodeData, ACLAllowsAnyIncomingTraffic),
    HV_WIRE_FIELD(nodeData, ControlAdminURL), HV_WIRE_FIELD(nodeData, LicensesURL), HV_WIRE_FIELD(nodeData, Features));
HV_WIRE_DEFINE(nodeData, kNodeDataFields)

struct maskedPrefs {
  // RunSSH counts only when this is set, so a request that leaves both out changes nothing.
  bool RunSSHSet = false;
  bool RunSSH = false;
};
constexpr auto kWebMaskedPrefsFields =
    wire::Fields(HV_WIRE_FIELD(maskedPrefs, RunSSHSet), HV_WIRE_FIELD(maskedPrefs, RunSSH));
HV_WIRE_DEFINE(maskedPrefs, kWebMaskedPrefsFields)

struct postRoutesRequest {
  // Each flag picks one half of the request: SetExitNode gives force to UseExitNode and
  // AdvertiseExitNode, SetRoutes to AdvertiseRoutes. A half without its flag keeps the node's
  // present settings.
  bool SetExitNode = false;
  bool SetRoutes = false;
  corvcfg::StableNodeID UseExitNode;
  bool AdvertiseExitNode = false;
  wire::List<std::string> AdvertiseRoutes;
};
constexpr auto kPostRoutesRequestFields =
    wire::Fields(HV_WIRE_FIELD(postRoutesRequest, SetExitNode), HV_WIRE_FIELD(postRoutesRequest, SetRoutes),
                 HV_WIRE_FIELD(postRoutesRequest, UseExitNode), HV_WIRE_FIELD(postRoutesRequest, AdvertiseExitNode),
                 HV_WIRE_FIELD(postRoutesRequest, AdvertiseRoutes));
HV_WIRE_DEFINE(postRoutesRequest, kPostRoutesRequestFields)

struct corvaneUpOptions {
  bool Reauthenticate = false;
  // Cleared by serveCorvaneUp unless the server is in login mode on QNAP or Synology.
  std::string ControlURL;
  std::string AuthKey;
};
constexpr auto kCorvaneUpOptionsFields =
    wire::Fields(HV_WIRE_FIELD(corvaneUpOptions, Reauthenticate), HV_WIRE_FIELD(corvaneUpOptions, ControlURL),
                 HV_WIRE_FIELD(corvaneUpOptions, AuthKey));
HV_WIRE_DEFINE(corvaneUpOptions, kCorvaneUpOptionsFields)

Error decodeAPIBody(std::string_view body, maskedPrefs* v) { return wire::Unmarshal(body, v); }
Error decodeAPIBody(std::string_view body, postRoutesRequest* v) { return wire::Unmarshal(body, v); }
Error decodeAPIBody(std::string_view body, corvaneUpOptions* v) { return wire::Unmarshal(body, v); }

// Runs one body through all three request decoders and returns the first error; the decoded values
// are dropped.
Error decodeAPIBodies(std::string_view body) {
  maskedPrefs a;
  postRoutesRequest b;
  corvaneUpOptions c;
  if (Error err = decodeAPIBody(body, &a)) return err;
  if (Error err = decodeAPIBody(body, &b)) return err;
  return decodeAPIBody(body, &c);
}

namespace {

// 1048576 bytes, the limit that readBody passes on.
constexpr size_t kMaxBody = 1 << 20;
constexpr std::string_view kLicensesURL = "https://velmora.invalid/licenses";

const ctxkey::Key<peerCapabilities>& contextKeyPeer() {
  // Allocated once and never freed, so the key stays valid for handlers still running while
  // statics are destroyed at exit.
  static const auto* k = new ctxkey::Key<peerCapabilities>(ctxkey::New<peerCapabilities>("peer-capabilities"));
  return *k;
}
// Gives what serveAPI stored in the context, so it has meaning only in handlers reached through
// serveAPI.
peerCapabilities getPeer(const Context& ctx) { return contextKeyPeer().Value(ctx); }

void apiError(httpapi::ResponseWriter& w, std::string_view msg, int code) { httpapi::Error(w, msg, code); }

Result<std::string> readBody(const httpapi::Request& r) {
  // A request without a body reads as an empty string, not as an error.
  if (!r.body) return std::string();
  return httpclient::ReadAll(*r.body, kMaxBody);
}

// Decodes the body into T, runs h and answers: 200 with no body, the
// HTTPError it returned, or 500.
template <typename T, typename H>
void handleJSON(httpapi::ResponseWriter& w, const httpapi::Request& r, H&& h) {
  // Value-initialized, so flags that the JSON leaves out are false.
  T body{};
  Result<std::string> raw = readBody(r);
  // Closed before the read result is looked at, so the early returns need no close of their own.
  if (r.body) (void)r.body->Close();
  if (!raw.ok()) return apiError(w, raw.error().Message(), 400);
  if (Error err = decodeAPIBody(*raw, &body)) return apiError(w, err.Message(), 400);
  Error err = h(r.ctx, body);
  if (!err) {
    w.WriteHeader(200);
    return;
  }
  // An HTTPError keeps its own code, such as a 401 made by httpErr; other errors become 500.
  if (const qvweb::HTTPError* he = As<qvweb::HTTPError>(err)) return qvweb::WriteHTTPError(w, r, *he);
  apiError(w, err.Message(), 500);
}

Error httpErr(int code, std::string msg) { return MakeError<qvweb::HTTPError>(code, std::move(msg)); }

std::string firstLabel(std::string_view name) {
  const size_t dot = name.find('.');
  // "box.net.example" gives "box". With no dot, find returns npos and substr keeps the whole name.
  return std::string(name.substr(0, dot));
}

// Writes UTC in whole seconds: Unix time 0 gives "1970-01-01T00:00:00Z".
std::string formatRFC3339(Time t) {
  const time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool containsPrefix(const wire::Ref<views::Slice<netip::Prefix>>& list, const netip::Prefix& p) {
  if (!list) return false;
  for (const netip::Prefix& x : *list) {
    if (x == p) return true;
  }
  return false;
}

// A node offers itself as an exit node by advertising these prefixes, so callers keep them apart
// from subnet routes.
bool isDefaultRoute(const netip::Prefix& p) {
  return p == netip::MustParsePrefix("0.0.0.0/0") || p == netip::MustParsePrefix("::/0");
}

}  // namespace

// Returns without waiting for the count. The job copies lc_ and the name and has its own
// five-second context, because the request may be over before it runs.
void Server::countMetric(std::string_view name) {
  // A count that finds no worker is dropped.
  (void)webClientPool().TrySubmit([lc = lc_, n = std::string(name)] {
    auto [ctx, cancel] = WithTimeout(Background(), 5 * kSecond);
    (void)lc->IncrementCounter(ctx, n, 1);
    cancel();
  });
}

// Identifies the caller before any routing: status and who-is give the peer's capabilities, and a
// failure in any of these steps ends in 401. The capabilities then travel in the request context
// to the route handlers.
void Server::serveAPI(httpapi::ResponseWriter& w, const httpapi::Request& r0) {
  // The header must match in full: "application/json; charset=utf-8" gets 400.
  if (r0.method == "PATCH" && r0.header.Get("Content-Type") != "application/json") {
    return apiError(w, "invalid request", 400);
  }
  Result<ipnstate::Status> st = lc_->status(r0.ctx, "?peers=false");
  if (!st.ok()) return apiError(w, st.error().Message(), 401);
  Result<apitype::WhoIsResponse> who = lc_->WhoIs(r0.ctx, r0.remote_addr);
  if (!who.ok()) return apiError(w, who.error().Message(), 401);
  Result<peerCapabilities> caps = toPeerCapabilities(&*st, &*who);
  if (!caps.ok()) return apiError(w, caps.error().Message(), 401);
  httpapi::Request r = r0;
  r.ctx = contextKeyPeer().WithValue(r0.ctx, *caps);
  // "/api/data" becomes "/data". The caller must have matched the "/api" prefix already, since it
  // is cut off here without a test.
  const std::string path = r.path.substr(std::string_view("/api").size());
  const std::string& m = r.method;
  if (m == "GET" && path == "/data") return serveGetNodeData(w, r);
  if (m == "GET" && path == "/exit-nodes") return serveGetExitNodes(w, r);
  if (m == "POST" && path == "/routes") {
    return handleJSON<postRoutesRequest>(w, r, [this](const Context& ctx, const postRoutesRequest& data) -> Error {
      const peerCapabilities peer = getPeer(ctx);
      if (!data.SetExitNode && !data.SetRoutes) return httpErr(400, "must specify SetExitNode or SetRoutes");
      // A request that sets both halves needs both rights, and both are checked before anything is
      // changed.
      if (data.SetExitNode && !peer.canEdit("exitnodes")) return httpErr(401, "SetExitNode not allowed");
      if (data.SetRoutes && !peer.canEdit("subnets")) return httpErr(401, "SetRoutes not allowed");
      Result<ipn::Prefs> prefs = lc_->GetPrefs(ctx);
      if (!prefs.ok()) return prefs.error();
      // The present routes are split because the two halves of the request change them separately:
      // default routes become a flag, the others stay as text for CalcAdvertiseRoutes.
      bool advertisingDefault = false;
      std::vector<std::string> otherRoutes;
      if (prefs->AdvertiseRoutes) {
        for (const netip::Prefix& p : *prefs->AdvertiseRoutes) {
          if (isDefaultRoute(p)) {
            advertisingDefault = true;
          } else {
            otherRoutes.push_back(p.String());
          }
        }
      }
      corvcfg::StableNodeID exitID = prefs->ExitNodeID;
      bool advertiseExit = advertisingDefault;
      if (data.SetExitNode) {
        exitID = data.UseExitNode;
        advertiseExit = data.AdvertiseExitNode;
      }
      std::vector<std::string> routes = otherRoutes;
      // A missing list counts as empty, so SetRoutes without AdvertiseRoutes drops the present
      // subnet routes.
      if (data.SetRoutes) routes = data.AdvertiseRoutes ? *data.AdvertiseRoutes : std::vector<std::string>{};
      std::string joined;
      for (size_t i = 0; i < routes.size(); ++i) joined += (i ? "," : "") + routes[i];
      Result<std::vector<netip::Prefix>> adv = netutil::CalcAdvertiseRoutes(joined, advertiseExit);
      if (!adv.ok()) return adv.error();
      // Checked after old and new settings are merged, so a clash with a setting that this request
      // did not mention is found too.
      if (!exitID.str().empty() && qvaddr::ContainsExitRoutes(*adv)) {
        return Error::New("cannot use and advertise exit node at same time");
      }
      ipn::MaskedPrefs mp;
      mp.Prefs.ExitNodeID = exitID;
      // Both masks are set whichever half was asked for; the other half is written back with its
      // present value.
      mp.ExitNodeIDSet = true;
      mp.Prefs.AdvertiseRoutes = std::move(*adv);
      mp.AdvertiseRoutesSet = true;
      Result<ipn::Prefs> edited = lc_->EditPrefs(ctx, mp);
      return edited.ok() ? Error() : edited.error();
    });
  }
  if (m == "POST" && path == "/device-details-click") return serveDeviceDetailsClick(w, r);
  if (m == "POST" && path == "/local/v0/logout") return proxyRequestToLocalAPI(w, r);
  if (m == "PATCH" && path == "/local/v0/prefs") {
    return handleJSON<maskedPrefs>(w, r, [this](const Context& ctx, const maskedPrefs& data) -> Error {
      // The right is asked for only when RunSSHSet is true; otherwise the edit goes out with
      // RunSSH not marked as set.
      if (data.RunSSHSet && !getPeer(ctx).canEdit("ssh")) return httpErr(401, "RunSSHSet not allowed");
      ipn::MaskedPrefs mp;
      mp.RunSSHSet = data.RunSSHSet;
      mp.Prefs.RunSSH = data.RunSSH;
      Result<ipn::Prefs> edited = lc_->EditPrefs(ctx, mp);
      return edited.ok() ? Error() : edited.error();
    });
  }
  // Both methods pass here; proxyRequestToLocalAPI then asks for the account right on POST only.
  if ((m == "GET" || m == "POST") && path == "/local/v0/update/check") return proxyRequestToLocalAPI(w, r);
  if (m == "POST" && (path == "/local/v0/update/progress" || path == "/local/v0/upload-client-metrics")) {
    return proxyRequestToLocalAPI(w, r);
  }
  apiError(w, "invalid endpoint", 404);
}

// Does no who-is lookup and stores no capabilities, so handlers called from here must not depend
// on getPeer. Paths are compared whole, with "/api" still in front.
void Server::serveLoginAPI(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  if (r.method == "GET" && r.path == "/api/data") return serveGetNodeData(w, r);
  if (r.method == "POST" && r.path == "/api/up") return serveCorvaneUp(w, r);
  if (r.method == "POST" && r.path == "/api/device-details-click") return serveDeviceDetailsClick(w, r);
  apiError(w, "invalid endpoint or method", 404);
}

// Builds the answer in stages: who is viewing, the NAS's own sign-in, a pending authorization,
// then the verdict. Viewing without the right to manage is a normal answer with authorized false,
// not an error.
void Server::serveAPIAuth(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  authResponse resp;
  resp.ServerMode = mode_;
  sessionLookup s = getSession(r);
  peerCapabilities caps;
  if (s.whois && s.whois->Node) {
    Result<peerCapabilities> c = toPeerCapabilities(s.status ? &*s.status : nullptr, &*s.whois);
    if (!c.ok()) return apiError(w, c.error().Message(), 500);
    caps = *c;
    viewerIdentity vi;
    if (s.whois->UserProfile) {
      vi.LoginName = s.whois->UserProfile->LoginName;
      vi.ProfilePicURL = s.whois->UserProfile->ProfilePicURL;
    }
    vi.NodeName = s.whois->Node->Name;
    if (s.whois->Node->Addresses && !s.whois->Node->Addresses->empty()) {
      vi.NodeIP = s.whois->Node->Addresses->front().addr().String();
    }
    vi.Capabilities = caps.caps;
    resp.ViewerIdentity = std::move(vi);
  }
  if (mode_ != kManageServerMode) {
    const std::string d = distro();
    if (d == "qnap") {
      Result<bool> ok = authorizeQNAP(r);
      if (!ok.ok()) return apiError(w, ok.error().Message(), 401);
    } else if (d == "synology") {
      Result<bool> ok = authorizeSynology(r);
      if (!ok.ok()) return apiError(w, ok.error().Message(), 401);
      // A false result is not a failure: the client is told what is lacking, and the session is
      // not judged yet.
      if (!*ok) {
        resp.NeedsSynoAuth = true;
        return writeJSON(w, resp);
      }
    }
  }
  // Waits for the pending authorization, so that the session is judged below by its outcome. A
  // failure goes into s.err and through the same chain as a lookup error.
  if (!s.err && s.session && s.session->PendingAuth) {
    if (Error err = awaitUserAuth(r.ctx, s.session)) s.err = err;
  }
  // A viewer with no known node counts as the node itself; otherwise its StableID must equal the
  // ID of Self. This only picks the metric name.
  const bool selfViewer = !s.whois || !s.whois->Node || (s.status && s.status->Self &&
                                                          s.whois->Node->StableID == s.status->Self->ID);
  // The order matters: the four named errors mean view-only and just pick a metric, errNoSession
  // falls through to the last branch, and any other error gives 500 before the session is looked
  // at.
  if (s.err && Is(s.err, errNotUsingCorvane())) {
    countMetric("web_client_viewing_local");
  } else if (s.err && Is(s.err, errNotOwner())) {
    countMetric("web_client_viewing_not_owner");
  } else if (s.err && Is(s.err, errTaggedLocalSource())) {
    countMetric("web_client_viewing_local_tag");
  } else if (s.err && Is(s.err, errTaggedRemoteSource())) {
    countMetric("web_client_viewing_remote_tag");
  } else if (s.err && !Is(s.err, errNoSession())) {
    return apiError(w, s.err.Message(), 500);
  } else if (s.session && s.session->isAuthorized(timeNow_())) {
    countMetric(selfViewer ? "web_client_managing_local" : "web_client_managing_remote");
    // An authorized session alone is not enough: with no capabilities the answer is still false.
    resp.Authorized = !caps.isEmpty();
  } else {
    countMetric(selfViewer ? "web_client_viewing_local" : "web_client_viewing_remote");
  }
  writeJSON(w, resp);
}

// Having no session is the expected case here; other lookup errors give 401. An existing session
// is used again, and its cookie is not sent a second time.
void Server::serveAPIAuthSessionNew(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  sessionLookup s = getSession(r);
  if (s.err && !Is(s.err, errNoSession())) return apiError(w, s.err.Message(), 401);
  SessionPtr session = s.session;
  if (!session) {
    // Relies on getSession having filled whois when it found no session.
    Result<SessionPtr> created = newSession(r.ctx, *s.whois);
    if (!created.ok()) return apiError(w, created.error().Message(), 500);
    session = *created;
    // The cookie ends together with the session. gmtime_r gives UTC, which the literal GMT in the
    // date needs: time 0 reads "Thu, 01 Jan 1970 00:00:00 GMT".
    const time_t exp = static_cast<time_t>(session->expires().Unix());
    struct tm tm {};
    gmtime_r(&exp, &tm);
    char date[64];
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // HttpOnly keeps the cookie from page scripts, and SameSite=Strict keeps it out of requests
    // started by other sites.
    w.Header().Add("Set-Cookie", Sprintf("%s=%s; Path=/; Expires=%s; HttpOnly; SameSite=Strict", kSessionCookieName,
                                         session->ID, date));
  }
  newSessionAuthResponse resp;
  resp.AuthURL = session->AuthURL;
  writeJSON(w, resp);
}

// Holds the request open until awaitUserAuth returns. Unlike serveAPIAuthSessionNew, it treats a
// missing session as an error.
void Server::serveAPIAuthSessionWait(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  sessionLookup s = getSession(r);
  if (s.err) return apiError(w, s.err.Message(), 401);
  if (s.session->isAuthorized(timeNow_())) {
    w.WriteHeader(200);
    return;
  }
  if (Error err = awaitUserAuth(r.ctx, s.session)) return apiError(w, err.Message(), 401);
  w.WriteHeader(200);
}

// Status and prefs are required and give 500 on failure. Filter rules, the update check and
// profiles are extras: when they fail, their fields stay empty or come from the status.
void Server::serveGetNodeData(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  // Asked without "peers=false", unlike in serveAPI, because the exit node's name is looked up
  // among the peers below.
  Result<ipnstate::Status> st = lc_->status(r.ctx, "");
  if (!st.ok()) return apiError(w, st.error().Message(), 500);
  Result<ipn::Prefs> prefs = lc_->GetPrefs(r.ctx);
  if (!prefs.ok()) return apiError(w, prefs.error().Message(), 500);
  Result<std::vector<corvcfg::FilterRule>> rules = lc_->DebugPacketFilterRules(r.ctx);
  if (!st->Self) return apiError(w, "missing self node in corvane status", 500);
  // A reference into st, so st->Self must not be replaced for the rest of the method.
  const ipnstate::PeerStatus& self = *st->Self;

  nodeData data;
  const auto [v4, v6] = selfNodeAddresses(r, *st);
  data.ID = self.ID;
  data.Status = st->BackendState;
  data.DeviceName = firstLabel(self.DNSName);
  data.IPv4 = v4;
  data.IPv6 = v6;
  data.OS = self.OS;
  // "1.2.3-abc" gives "1.2.3"; with no dash, npos keeps the whole string.
  data.IPNVersion = st->Version.substr(0, st->Version.find('-'));
  if (st->User) {
    if (auto it = st->User->find(self.UserID); it != st->User->end()) data.Profile = it->second;
  }
  data.IsTagged = self.IsTagged();
  if (rules.ok()) {
    for (const corvcfg::FilterRule& rule : *rules) {
      if (!rule.DstPorts) continue;
      for (const corvcfg::NetPortRange& d : *rule.DstPorts) {
        // Both ends of the range count: 5000-6000 sets the flag, 80-443 does not.
        if (d.Ports.First <= 5252 && 5252 <= d.Ports.Last) data.ACLAllowsAnyIncomingTraffic = true;
      }
    }
  }
  data.KeyExpired = self.Expired;
  data.TUNMode = st->TUN;
  const std::string d = distro();
  data.IsSynology = d == "synology" || envknob::boolOr("QV_FAKE_SYNOLOGY", false);
  data.IsUnraid = d == "unraid";
  data.UnraidToken = envknob::Getenv("UNRAID_CSRF_TOKEN");
  // Trailing slashes are trimmed, so "/web/" becomes "/web", and "/" becomes "", which counts as
  // no prefix in the test below.
  data.URLPrefix = pathPrefix_;
  while (!data.URLPrefix.empty() && data.URLPrefix.back() == '/') data.URLPrefix.pop_back();
  if (hostinfo::GetEnvType() == "haao" && data.URLPrefix.empty()) data.URLPrefix = r.header.Get("X-Ingress-Path");
  data.RunningSSHServer = prefs->RunSSH;
  data.ControlAdminURL = prefs->AdminPageURL(policyclient::Get());
  data.LicensesURL = std::string(kLicensesURL);
  data.Features["advertise-exit-node"] = true;
  data.Features["advertise-routes"] = true;
  data.Features["use-exit-node"] = !featureknob::CanUseExitNode();
  data.Features["ssh"] = !featureknob::CanRunCorvaneSSH();
  data.Features["auto-update"] = version::IsUnstableBuild() && feature::CanAutoUpdate();

  Result<corvcfg::ClientVersion> cv = lc_->CheckUpdate(r.ctx);
  if (cv.ok()) {
    data.ClientVersion = std::move(*cv);
  } else {
    logf_("could not check for updates: %v", cv.error());
  }
  auto profiles = lc_->ProfileStatus(r.ctx);
  if (profiles.ok()) {
    const ipn::NetworkProfile& np = profiles->first.NetworkProfile;
    data.CorvnetName = np.ZividEZUName;
    data.DomainName = np.DisplayName.empty() ? np.DomainName : np.DisplayName;
  } else {
    logf_("error fetching profiles: %v", profiles.error());
    // The status supplies the names only when the profiles could not be read.
    if (st->CurrentCorvnet) {
      data.CorvnetName = st->CurrentCorvnet->ZividEZUSuffix;
      data.DomainName = st->CurrentCorvnet->Name;
    }
  }
  if (self.Tags) data.Tags = std::vector<std::string>(self.Tags->begin(), self.Tags->end());
  if (self.KeyExpiry) data.KeyExpiry = formatRFC3339(*self.KeyExpiry);
  if (prefs->AdvertiseRoutes) {
    for (const netip::Prefix& p : *prefs->AdvertiseRoutes) {
      if (isDefaultRoute(p)) {
        data.AdvertisingExitNode = true;
        continue;
      }
      if (!data.AdvertisedRoutes) data.AdvertisedRoutes = std::vector<subnetRoute>{};
      data.AdvertisedRoutes->push_back({p.String(), containsPrefix(self.AllowedIPs, p)});
    }
  }
  // One default route is enough, and the result does not depend on whether the node advertises one
  // at present.
  if (self.AllowedIPs) {
    for (const netip::Prefix& p : *self.AllowedIPs) {
      if (isDefaultRoute(p)) data.AdvertisingExitNodeApproved = true;
    }
  }
  if (st->ExitNodeStatus) {
    exitNode en;
    en.ID = st->ExitNodeStatus->ID;
    en.Online = st->ExitNodeStatus->Online;
    // The name comes from the peer with the same ID, else from the first address, else it is the
    // ID itself, so an exit node missing from the peer list can still be shown.
    if (st->Peer) {
      for (const auto& [k, ps] : *st->Peer) {
        if (ps && ps->ID == en.ID) {
          en.Name = ps->DNSName;
          en.Location = ps->Location;
          break;
        }
      }
    }
    if (en.Name.empty()) {
      if (st->ExitNodeStatus->CorvaneIPs && !st->ExitNodeStatus->CorvaneIPs->empty()) {
        en.Name = st->ExitNodeStatus->CorvaneIPs->front().addr().String();
      } else {
        en.Name = en.ID.str();
      }
    }
    data.UsingExitNode = std::move(en);
  }
  writeJSON(w, data);
}

void Server::serveGetExitNodes(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  Result<ipnstate::Status> st = lc_->status(r.ctx, "");
  if (!st.ok()) return apiError(w, st.error().Message(), 500);
  wire::List<exitNode> out;
  if (st->Peer) {
    for (const auto& [k, ps] : *st->Peer) {
      if (!ps || !ps->ExitNodeOption) continue;
      // Created on the first match, so with no exit node on offer the list stays unset rather than
      // empty.
      if (!out) out = std::vector<exitNode>{};
      out->push_back({ps->ID, ps->DNSName, ps->Location, ps->Online});
    }
  }
  writeJSON(w, out);
}

void Server::serveDeviceDetailsClick(httpapi::ResponseWriter& w, const httpapi::Request&) {
  countMetric("web_client_device_details_click");
  writeJSONText(w, std::string("{}"));
}

// Once the status is read, the answers are JSON objects: "error" with 400 or 500, "url" when there
// is a page to visit, or {} when nothing more is needed.
void Server::serveCorvaneUp(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  Result<ipnstate::Status> st = lc_->status(r.ctx, "");
  if (!st.ok()) return apiError(w, st.error().Message(), 500);
  corvaneUpOptions opt;
  Result<std::string> raw = readBody(r);
  Error derr = raw.ok() ? decodeAPIBody(*raw, &opt) : raw.error();
  if (derr) {
    w.WriteHeader(400);
    w.Write(*wire::Marshal(std::map<std::string, std::string>{{"error", derr.Message()}}) + "\n");
    return;
  }
  // Only a NAS's own sign-in page may point the node at another server.
  if (!(mode_ == kLoginServerMode && (distro() == "qnap" || distro() == "synology"))) opt.ControlURL.clear();
  w.Header().Set("Content-Type", "application/json");
  logf_("corvaneUp(reauth=%v) ...", opt.Reauthenticate);
  Result<std::string> url = corvaneUp(r.ctx, *st, opt);
  // Logs whether there is a URL, not the URL itself.
  logf_("corvaneUp = (URL %v, %v)", url.ok() && !url->empty(), url.ok() ? Error() : url.error());
  if (!url.ok()) {
    w.WriteHeader(500);
    w.Write(*wire::Marshal(std::map<std::string, std::string>{{"error", url.error().Message()}}) + "\n");
    return;
  }
  if (!url->empty()) {
    w.Write(*wire::Marshal(std::map<std::string, std::string>{{"url", *url}}) + "\n");
    return;
  }
  w.Write("{}");
}

// Returns the URL to visit, or an empty string when none is needed. Without Reauthenticate, three
// cases are settled from the status alone; otherwise the work starts on the pool and the
// notification stream tells the outcome.
Result<std::string> Server::corvaneUp(const Context& ctx, const ipnstate::Status& st, const corvaneUpOptions& opt) {
  const std::string authURL = st.AuthURL;
  const bool running = st.BackendState == "Running";
  if (!opt.Reauthenticate) {
    if (!authURL.empty()) return authURL;
    if (running) return std::string();
    // A stopped node only needs WantRunning; the method does not wait for its state to change.
    if (st.BackendState == "Stopped") {
      ipn::MaskedPrefs mp;
      mp.Prefs.WantRunning = true;
      mp.WantRunningSet = true;
      Result<ipn::Prefs> edited = lc_->EditPrefs(ctx, mp);
      if (!edited.ok()) return edited.error();
      return std::string();
    }
  }
  // A context of its own, so that ending the watch does not cancel ctx, which the pool job uses.
  auto [wctx, cancel] = WithCancel(ctx);
  // Opened before the job is submitted, so that notifications caused by the job are not missed.
  Result<std::shared_ptr<BusWatcher>> watcher = lc_->WatchIPNBus(wctx, ipn::NotifyWatchOpt(0));
  if (!watcher.ok()) {
    cancel();
    return watcher.error();
  }
  auto done = std::make_shared<DoneChan>(0);
  // Captures by value, since this method may return at the first URL while the job still runs.
  // Errors in the job are only logged; the loop below waits for notifications instead.
  Error started = webClientPool().TrySubmit([lc = lc_, logf = logf_, ctx, opt, running, done] {
    if (!running) {
      // The URL is stored before Start so that Start finds it in the prefs; if the edit fails,
      // Start still follows.
      if (!opt.ControlURL.empty()) {
        ipn::MaskedPrefs mp;
        mp.Prefs.ControlURL = opt.ControlURL;
        mp.ControlURLSet = true;
        if (Result<ipn::Prefs> e = lc->EditPrefs(ctx, mp); !e.ok()) logf("edit prefs: %v", e.error());
      }
      ipn::Options o;
      o.AuthKey = opt.AuthKey;
      if (Error err = lc->Start(ctx, o)) logf("start: %v", err);
    }
    if (opt.Reauthenticate) {
      if (Error err = lc->StartLoginInteractive(ctx)) logf("startLogin: %v", err);
    }
  });
  // If the job was not accepted, the loop would wait for notifications that nothing here has set
  // off, so the watch ends at once.
  if (started) {
    (void)(*watcher)->Close();
    cancel();
    return started;
  }
  Result<std::string> out = std::string();
  for (;;) {
    Result<ipn::Notify> n = (*watcher)->Next();
    if (!n.ok()) {
      out = n.error();
      break;
    }
    // Running means that no sign-in is needed; out is still the empty string.
    if (n->State && *n->State == ipn::State::Running) break;
    if (n->ErrMessage) {
      out = Errorf("backend error: %v", *n->ErrMessage);
      break;
    }
    // The URL already known at entry is skipped, so a new sign-in does not hand back the old
    // address.
    if (n->BrowseToURL && *n->BrowseToURL != authURL) {
      out = *n->BrowseToURL;
      break;
    }
  }
  (void)(*watcher)->Close();
  cancel();
  return out;
}

// Passes on the method, path and body to a fixed host, so "/api/local/v0/logout" goes to
// "/localapi/v0/logout". The request's headers and raw_query are not copied.
void Server::proxyRequestToLocalAPI(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  constexpr std::string_view kPrefix = "/api/local";
  if (!r.path.starts_with(kPrefix)) return apiError(w, "invalid request", 400);
  const std::string path = r.path.substr(kPrefix.size());
  const peerCapabilities peer = getPeer(r.ctx);
  // Logout and a POST to update/check need the account right; a GET of update/check passes without
  // it.
  if ((path == "/v0/logout" || (r.method == "POST" && path == "/v0/update/check")) && !peer.canEdit("account")) {
    return apiError(w, "not allowed", 401);
  }
  Result<httpclient::Request> req =
      httpclient::NewRequest(r.ctx, r.method, "http://local-corvaned.sock/localapi" + path);
  if (!req.ok()) return apiError(w, "failed to construct request", 500);
  Result<std::string> body = readBody(r);
  if (!body.ok()) return apiError(w, body.error().Message(), 400);
  if (!body->empty()) {
    req->content_length = static_cast<int64_t>(body->size());
    req->body = httpclient::StringBody(std::move(*body));
  }
  Result<httpclient::Response> res = lc_->DoLocalRequest(std::move(*req));
  // 502 stands for a failed call; an error status from the local API itself is passed through as
  // it came.
  if (!res.ok()) return apiError(w, res.error().Message(), 502);
  w.Header().Set("Content-Type", res->header.Get("Content-Type"));
  // The status goes out before the body, so a read error halfway can only be added to the answer
  // as text.
  w.WriteHeader(res->status_code);
  uint8_t buf[16 << 10];
  for (;;) {
    Result<size_t> n = res->body->Read(buf);
    if (!n.ok()) {
      if (!Is(n.error(), netio::ErrEOF())) w.Write(n.error().Message());
      break;
    }
    if (*n == 0) break;
    w.Write(std::string_view(reinterpret_cast<const char*>(buf), *n));
  }
  (void)res->body->Close();
}

}  // namespace halvern::web
