// The network, peer, profile and feature routes, and the dial bridge.
#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/ascii.h"
#include "base/mutex.h"
#include "base/sprintf.h"
#include "corvcfg/messages.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapi_internal.h"
#include "ipn/state_store.h"
#include "net/netio/conn.h"
#include "runtime/chan.h"
#include "types/apitype/apitype.h"
#include "types/wire/json.h"
#include "types/wire/record.h"
#include "util/clientmetric/clientmetric.h"
#include "util/clientmetric/metric_update.h"
#include "util/eventbus/eventbus.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/policyclient/policyclient.h"

namespace halvern::localapi {

struct setGUIVisibleRequest {
  bool IsVisible = false;
  std::string SessionID;
};
HV_WIRE_DECLARE(setGUIVisibleRequest);
constexpr auto kSetGUIVisibleRequestFields = wire::Fields(HV_WIRE_FIELD(setGUIVisibleRequest, IsVisible),
                                                          HV_WIRE_FIELD(setGUIVisibleRequest, SessionID));
HV_WIRE_DEFINE(setGUIVisibleRequest, kSetGUIVisibleRequestFields)

namespace {

using httpapi::ResponseWriter;
using Req = httpapi::Request;

constexpr size_t kNetMaxBody = 4 << 20;
// The largest disco ping payload.
constexpr int kMaxDiscoPingSize = 65467;
// Front ends name their own metrics; past this many a new name is refused.
constexpr size_t kMaxUploadedMetrics = 1000;

// The uploaded-metric table: the metrics front ends created, by name.
Mutex metricsMu;
std::map<std::string, clientmetric::Metric*, std::less<>>& UploadedMetrics() HV_REQUIRES(metricsMu) {
  static auto* m = new std::map<std::string, clientmetric::Metric*, std::less<>>();
  return *m;
}

template <typename T>
void NetWriteJSON(ResponseWriter& w, const T& v, bool indented, bool content_type = true) {
  Result<std::string> js = wire::Marshal(v);
  if (!js.ok()) return httpapi::Error(w, js.error().Message(), 500);
  if (content_type) w.Header().Set("Content-Type", "application/json");
  w.Write((indented ? IndentTabs(*js) : *js) + "\n");
}

// A signed decimal 64-bit integer, the whole text.
bool NetParseInt64(std::string_view s, int64_t* out) {
  if (s.starts_with('+')) s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// A parameter from the query string or a form-encoded body. The body is read
// at most once per request.
class FormValues {
 public:
  explicit FormValues(const Req& r) : r_(r) {}
  std::string Get(std::string_view key) {
    if (std::string v = r_.FormValue(key); !v.empty()) return v;
    if (!read_) {
      read_ = true;
      if (r_.method == "POST" || r_.method == "PUT" || r_.method == "PATCH") {
        if (r_.header.Get("Content-Type").starts_with("application/x-www-form-urlencoded")) {
          Result<std::string> body = ReadBody(r_, kNetMaxBody);
          if (body.ok()) form_.raw_query = *body;
        }
      }
    }
    return form_.FormValue(key);
  }

 private:
  const Req& r_;
  bool read_ = false;
  Req form_;
};

void serveSetDNS(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "access denied", 403);
  if (r.method != "POST") return httpapi::Error(w, "want POST", 400);
  FormValues f(r);
  const std::string name = f.Get("name");
  if (Error err = h.LocalBackend()->SetDNS(r.ctx, name, f.Get("value"))) return WriteErrorJSON(w, err);
  w.Header().Set("Content-Type", "application/json");
  w.Write("{}\n");
}

void serveZUZUMap(Handler& h, ResponseWriter& w, const Req& r) {
  if (r.method != "GET") return httpapi::Error(w, "want GET", 400);
  std::shared_ptr<const corvcfg::ZUZUMap> m = h.LocalBackend()->ZUZUMap();
  if (!m) {
    w.Header().Set("Content-Type", "application/json");
    return w.Write("null\n");
  }
  NetWriteJSON(w, *m, true);
}

void serveCertDomains(Handler& h, ResponseWriter& w, const Req&) {
  if (!h.PermitRead) return httpapi::Error(w, "cert-domains access denied", 403);
  std::vector<std::string> domains;
  if (std::shared_ptr<const netmap::NetworkMap> nm = h.LocalBackend()->NetMapNoPeers()) {
    if (nm->DNS.CertDomains) domains.assign(nm->DNS.CertDomains->begin(), nm->DNS.CertDomains->end());
  }
  w.Header().Set("Content-Type", "application/json");
  if (domains.empty()) return w.Write("null\n");
  std::sort(domains.begin(), domains.end());
  NetWriteJSON(w, domains, false);
}

void serveDNSConfig(Handler& h, ResponseWriter& w, const Req&) {
  if (!h.PermitRead) return httpapi::Error(w, "dns-config access denied", 403);
  std::shared_ptr<const netmap::NetworkMap> nm = h.LocalBackend()->NetMapNoPeers();
  if (!nm) return httpapi::Error(w, "no netmap", 503);
  NetWriteJSON(w, nm->DNS, true);
}

// The "id" parameter, or 0 after answering the refusal.
int64_t NetParseID(ResponseWriter& w, const Req& r) {
  int64_t id = 0;
  if (!NetParseInt64(FormValues(r).Get("id"), &id) || id < 1) {
    httpapi::Error(w, "invalid 'id' parameter", 400);
    return 0;
  }
  return id;
}

void servePeerByID(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitRead) return httpapi::Error(w, "peer-by-id access denied", 403);
  const int64_t id = NetParseID(w, r);
  if (id == 0) return;
  std::optional<corvcfg::Node> n = h.LocalBackend()->PeerByID(corvcfg::NodeID(id));
  if (!n) return httpapi::Error(w, "no peer with that NodeID", 404);
  NetWriteJSON(w, *n, true);
}

void serveUserProfile(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitRead) return httpapi::Error(w, "user-profile access denied", 403);
  const int64_t id = NetParseID(w, r);
  if (id == 0) return;
  std::optional<corvcfg::UserProfile> u = h.LocalBackend()->UserProfile(corvcfg::UserID(id));
  if (!u) return httpapi::Error(w, "no user with that UserID", 404);
  NetWriteJSON(w, *u, true);
}

void serveSetExpirySooner(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "access denied", 403);
  if (r.method != "POST") return httpapi::Error(w, "POST required", 405);
  const std::string expiry = FormValues(r).Get("expiry");
  if (expiry.empty()) return httpapi::Error(w, "missing 'expiry' parameter, a unix timestamp", 400);
  int64_t secs = 0;
  if (!NetParseInt64(expiry, &secs)) {
    return httpapi::Error(w, "can't parse expiry time, expects a unix timestamp", 400);
  }
  if (Error err = h.LocalBackend()->SetExpirySooner(r.ctx, Time::Unix(secs, 0))) {
    return httpapi::Error(w, err.Message(), 400);
  }
  w.Header().Set("Content-Type", "text/plain");
  w.Write("done\n");
}

void servePing(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitRead) return httpapi::Error(w, "access denied", 403);
  if (r.method != "POST") return httpapi::Error(w, "want POST", 400);
  FormValues f(r);
  const std::string ip_text = f.Get("ip");
  if (ip_text.empty()) return httpapi::Error(w, "missing 'ip' parameter", 400);
  Result<netip::Addr> ip = netip::ParseAddr(ip_text);
  if (!ip.ok()) return httpapi::Error(w, "invalid IP", 400);
  const std::string type = f.Get("type");
  if (type.empty()) return httpapi::Error(w, "missing 'type' parameter", 400);
  int64_t size = 0;
  if (std::string s = f.Get("size"); !s.empty()) {
    if (!NetParseInt64(s, &size)) return httpapi::Error(w, "invalid 'size' parameter", 400);
    if (size != 0 && type != "disco") {
      return httpapi::Error(w, "'size' parameter is only supported with disco pings", 400);
    }
    if (size > kMaxDiscoPingSize) return httpapi::Error(w, Sprintf("maximum value for 'size' is %v", kMaxDiscoPingSize), 400);
    // A negative size is no payload at all.
    if (size < 0) size = 0;
  }
  Result<ipnstate::PingResult> res =
      h.LocalBackend()->Ping(r.ctx, *ip, corvcfg::PingType(type), static_cast<int>(size));
  if (!res.ok()) return WriteErrorJSON(w, res.error());
  NetWriteJSON(w, *res, false);
}

// "host:port", the host bracketed when it holds a colon.
std::string NetJoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Copies src to dst until either fails; the error ends the bridge.
Error NetCopy(netio::Conn& dst, netio::Conn& src) {
  uint8_t buf[32 << 10];
  for (;;) {
    Result<size_t> n = src.Read(buf);
    if (!n.ok()) return n.error();
    size_t off = 0;
    while (off < *n) {
      Result<size_t> m = dst.Write(std::span<const uint8_t>(buf + off, *n - off));
      if (!m.ok()) return m.error();
      off += *m;
    }
  }
}

void serveDial(Handler& h, ResponseWriter& w, const Req& r) {
  // Local programs and forwarded browser requests alike reach this route; a
  // dial through the mesh is a write.
  if (!h.PermitWrite) return httpapi::Error(w, "dial access denied", 403);
  if (r.method != "POST") return httpapi::Error(w, "POST required", 405);
  if (r.header.Get("Connection").find("upgrade") == std::string::npos || r.header.Get("Upgrade") != "qv-dial") {
    return httpapi::Error(w, "bad qv-dial upgrade", 400);
  }
  const std::string host = r.header.Get("Dial-Host");
  const std::string port = r.header.Get("Dial-Port");
  if (host.empty() || port.empty()) return httpapi::Error(w, "missing Dial-Host or Dial-Port header", 400);
  std::string network = r.header.Get("Dial-Network");
  if (network.empty()) network = "tcp";
  const std::string addr = NetJoinHostPort(host, port);

  Backend* b = h.LocalBackend();
  Result<Backend::DialPlan> plan = b->UserDialPlan(r.ctx, network, addr);
  if (!plan.ok()) return httpapi::Error(w, "resolve failure: " + plan.error().Message(), 502);
  if (!plan->through_mesh) {
    w.Header().Set("Dial-Self", "true");
    w.Header().Set("Dial-Addr", plan->addr.String());
    w.WriteHeader(200);
    return;
  }
  httpapi::Hijacker* hj = w.hijacker();
  if (hj == nullptr) return httpapi::Error(w, "make request over HTTP/1", 400);

  Result<std::shared_ptr<netio::Conn>> out = b->UserDial(r.ctx, network, addr);
  if (!out.ok()) return httpapi::Error(w, "dial failure: " + out.error().Message(), 502);
  std::shared_ptr<netio::Conn> outConn = *out;
  struct CloseOnReturn {
    std::shared_ptr<netio::Conn> c;
    ~CloseOnReturn() {
      if (c) (void)c->Close();
    }
  } close_out{outConn};

  w.Header().Set("Upgrade", "qv-dial");
  w.Header().Set("Connection", "upgrade");
  w.WriteHeader(101);
  Result<httpapi::HijackedConn> hc = hj->Hijack();
  if (!hc.ok()) {
    h.Logf("localapi dial Hijack error: %v", hc.error());
    return;
  }
  std::shared_ptr<netio::Conn> client = hc->conn;
  CloseOnReturn close_client{client};
  // What the server read past the request head was sent first.
  if (!hc->buffered.empty()) {
    const std::string& pre = hc->buffered;
    size_t off = 0;
    while (off < pre.size()) {
      Result<size_t> n = outConn->Write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pre.data()) + off, pre.size() - off));
      if (!n.ok()) return;
      off += *n;
    }
  }

  Chan<Error> errc(1);
  std::thread to_client([outConn, client, errc] { (void)errc.TrySend(NetCopy(*client, *outConn)); });
  std::thread to_out([outConn, client, errc] { (void)errc.TrySend(NetCopy(*outConn, *client)); });
  (void)errc.Recv();
  // Closing both ends the other copy; it is joined so no task outlives the
  // request.
  (void)client->Close();
  (void)outConn->Close();
  to_client.join();
  to_out.join();
}

void serveSetPushDeviceToken(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "set push device token access denied", 403);
  if (r.method != "POST") return httpapi::Error(w, "unsupported method", 405);
  Result<std::string> body = ReadBody(r, kNetMaxBody);
  apitype::SetPushDeviceTokenRequest req;
  if (!body.ok() || wire::Unmarshal(*body, &req)) return httpapi::Error(w, "invalid JSON body", 400);
  h.LocalBackend()->SetPushDeviceToken(req.PushDeviceToken);
  w.WriteHeader(200);
}

void serveHandlePushMessage(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "handle push message not allowed", 403);
  if (r.method != "POST") return httpapi::Error(w, "unsupported method", 405);
  Result<std::string> body = ReadBody(r, kNetMaxBody);
  if (!body.ok()) return httpapi::Error(w, "failed to decode JSON body: " + body.error().Message(), 400);
  wire::Reader rd(*body);
  wire::Writer jw;
  if (rd.Peek() != wire::Reader::Kind::kObject) {
    rd.TypeError("object");
  } else {
    jw.BeginObject();
    rd.ReadObject([&](std::string_view key) {
      jw.Key(key);
      jw.Raw(rd.ReadRaw());
    });
    jw.EndObject();
  }
  if (Error err = rd.Finish()) return httpapi::Error(w, "failed to decode JSON body: " + err.Message(), 400);
  h.Logf("localapi: got push message: %v", jw.Take());
  w.WriteHeader(204);
}

void serveUploadClientMetrics(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitRead) return httpapi::Error(w, "access denied", 403);
  if (r.method != "POST") return httpapi::Error(w, "unsupported method", 405);
  Result<std::string> body = ReadBody(r, kNetMaxBody);
  std::vector<clientmetric::MetricUpdate> updates;
  if (!body.ok() || wire::Unmarshal(*body, &updates)) return httpapi::Error(w, "invalid JSON body", 400);

  MutexLock lk(metricsMu);
  auto& table = UploadedMetrics();
  for (const clientmetric::MetricUpdate& u : updates) {
    clientmetric::Metric* m = nullptr;
    if (auto it = table.find(u.Name); it != table.end()) {
      m = it->second;
    } else {
      if (clientmetric::HasPublished(u.Name)) return httpapi::Error(w, "Already have a metric named " + u.Name, 400);
      clientmetric::Type type;
      if (u.Type == "gauge") {
        type = clientmetric::Type::kGauge;
      } else if (u.Type == "counter") {
        type = clientmetric::Type::kCounter;
      } else {
        return httpapi::Error(w, "Unknown metric type " + u.Type, 400);
      }
      if (table.size() >= kMaxUploadedMetrics) return httpapi::Error(w, "too many uploaded metrics", 400);
      // The name comes from outside: an illegal one is an error, not an
      // abort.
      Result<clientmetric::Metric*> made = clientmetric::Default().GetOrCreate(u.Name, type);
      if (!made.ok()) return httpapi::Error(w, made.error().Message(), 400);
      m = *made;
      table.emplace(u.Name, m);
    }
    if (u.Op.empty() || u.Op == "add") {
      m->Add(u.Value);
    } else if (u.Op == "set") {
      m->Set(u.Value);
    } else {
      return httpapi::Error(w, "Unknown metric op " + u.Op, 400);
    }
  }
  w.Header().Set("Content-Type", "application/json");
  w.Write("{}\n");
}

void serveSetGUIVisible(Handler&, ResponseWriter& w, const Req& r) {
  if (r.method != "POST") return httpapi::Error(w, "use POST", 405);
  Result<std::string> body = ReadBody(r, kNetMaxBody);
  setGUIVisibleRequest req;
  if (!body.ok() || wire::Unmarshal(*body, &req)) return httpapi::Error(w, "invalid JSON body", 400);
  w.WriteHeader(200);
}

void serveSetUseExitNodeEnabled(Handler& h, ResponseWriter& w, const Req& r) {
  if (r.method != "POST") return httpapi::Error(w, "use POST", 405);
  if (!h.PermitWrite) return httpapi::Error(w, "access denied", 403);
  const std::string v = r.FormValue("enabled");
  const bool on = ParseBoolOr(v, true);
  if (on != ParseBoolOr(v, false)) return httpapi::Error(w, "invalid 'enabled' parameter", 400);
  const ipnauth::Actor& actor = h.Actor ? *h.Actor : ipnauth::Self();
  Result<ipn::PrefsView> p = h.LocalBackend()->SetUseExitNodeEnabled(actor, on);
  if (!p.ok()) return httpapi::Error(w, p.error().Message(), 500);
  if (!p->Valid()) {
    w.Header().Set("Content-Type", "application/json");
    return w.Write("null\n");
  }
  NetWriteJSON(w, *p->get(), true);
}

void serveProfiles(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "profiles access denied", 403);
  constexpr std::string_view kProfilesPrefix = "/localapi/v0/profiles/";
  if (!r.path.starts_with(kProfilesPrefix)) return httpapi::Error(w, "misconfigured", 500);
  const std::string_view sub = std::string_view(r.path).substr(kProfilesPrefix.size());
  Backend* b = h.LocalBackend();
  if (sub.empty()) {
    if (r.method == "GET") return NetWriteJSON(w, b->ListProfiles(), false);
    if (r.method == "PUT") {
      if (Error err = b->NewProfile()) return httpapi::Error(w, err.Message(), 500);
      w.WriteHeader(201);
      return;
    }
    return httpapi::Error(w, "use GET or PUT", 405);
  }
  Result<std::string> id = httpapi::PathUnescape(sub);
  if (!id.ok()) return httpapi::Error(w, "bad profile ID", 400);
  if (*id == "current") {
    if (r.method != "GET") return httpapi::Error(w, "use GET", 405);
    return NetWriteJSON(w, b->CurrentProfile(), false);
  }
  if (r.method == "GET") {
    for (const ipn::LoginProfile& p : b->ListProfiles()) {
      if (p.ID == *id) return NetWriteJSON(w, p, false);
    }
    return httpapi::Error(w, "Profile not found", 404);
  }
  if (r.method == "POST" || r.method == "DELETE") {
    Error err = r.method == "POST" ? b->SwitchProfile(*id) : b->DeleteProfile(*id);
    if (err) return httpapi::Error(w, err.Message(), 500);
    w.WriteHeader(204);
    return;
  }
  httpapi::Error(w, "use POST or DELETE", 405);
}

void serveQueryFeature(Handler& h, ResponseWriter& w, const Req& r) {
  FormValues f(r);
  const std::string feature = f.Get("feature");
  if (!h.PermitRead) return httpapi::Error(w, "access denied", 403);
  if (r.method != "POST") return httpapi::Error(w, "use POST", 405);
  if (feature.empty()) return httpapi::Error(w, "missing feature", 500);
  Backend* b = h.LocalBackend();
  std::shared_ptr<const netmap::NetworkMap> nm = b->NetMapNoPeers();
  if (!nm) return httpapi::Error(w, "no netmap", 503);
  corvcfg::QueryFeatureRequest qreq;
  qreq.Feature = feature;
  qreq.NodeKey = nm->NodeKey;
  Result<std::string> js = wire::Marshal(qreq);
  if (!js.ok()) return httpapi::Error(w, js.error().Message(), 500);
  Result<httpclient::Request> hreq = NoiseJSONPost(r.ctx, "https://unused/machine/feature/query", std::move(*js));
  if (!hreq.ok()) return httpapi::Error(w, hreq.error().Message(), 500);
  Result<httpclient::Response> resp = b->DoNoiseRequest(std::move(*hreq));
  if (!resp.ok()) return httpapi::Error(w, resp.error().Message(), 500);
  w.Header().Set("Content-Type", "application/json");
  CopyResponse(w, *resp);
}

void serveUpdateCheck(Handler& h, ResponseWriter& w, const Req& r) {
  if (r.method != "GET") return httpapi::Error(w, "only GET allowed", 405);
  ipnstate::StatusBuilder sb;
  h.LocalBackend()->UpdateStatus(sb);
  std::shared_ptr<ipnstate::Status> st = sb.Status();
  corvcfg::ClientVersion cv;
  if (st && st->ClientVersion) {
    cv = *st->ClientVersion;
  } else {
    cv.RunningLatest = true;
  }
  NetWriteJSON(w, cv, false, /*content_type=*/false);
}

std::string NetTrimDot(std::string s) {
  if (s.ends_with('.')) s.pop_back();
  return s;
}

void serveDNSOSConfig(Handler& h, ResponseWriter& w, const Req& r) {
  if (r.method != "GET") return httpapi::Error(w, "only GET allowed", 405);
  if (!h.PermitWrite) return httpapi::Error(w, "dns-osconfig dump access denied", 403);
  Result<Backend::OSDNSConfig> cfg = h.LocalBackend()->GetDNSOSConfig();
  if (!cfg.ok()) return httpapi::Error(w, cfg.error().Message(), 500);
  apitype::DNSOSConfig out;
  for (const netip::Addr& a : cfg->Nameservers) out.Nameservers.push_back(a.String());
  for (const std::string& d : cfg->SearchDomains) out.SearchDomains.push_back(NetTrimDot(d));
  for (const std::string& d : cfg->MatchDomains) out.MatchDomains.push_back(NetTrimDot(d));
  NetWriteJSON(w, out, false);
}

// The type code of a DNS record type's text; 0 when unknown.
uint16_t NetDNSTypeCode(const std::string& upper) {
  static const std::map<std::string, uint16_t, std::less<>> kTypes = {
      {"A", 1},      {"NS", 2},     {"CNAME", 5}, {"SOA", 6},  {"WKS", 11},  {"PTR", 12}, {"HINFO", 13},
      {"MINFO", 14}, {"MX", 15},    {"TXT", 16},  {"AAAA", 28}, {"SRV", 33}, {"OPT", 41}, {"ALL", 255}};
  auto it = kTypes.find(upper);
  return it == kTypes.end() ? 0 : it->second;
}

void serveDNSQuery(Handler& h, ResponseWriter& w, const Req& r) {
  if (r.method != "GET") return httpapi::Error(w, "only GET allowed", 405);
  if (!h.PermitWrite) return httpapi::Error(w, "dns-query access denied", 403);
  const std::string name = r.FormValue("name");
  uint16_t code = 1;
  if (std::string t = r.FormValue("type"); !t.empty()) {
    std::string upper = std::string(ascii::TrimSpace(t));
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    code = NetDNSTypeCode(upper);
    if (code == 0) return httpapi::Error(w, "unknown DNS message type: " + upper, 400);
  }
  Result<Backend::DNSQueryResult> res = h.LocalBackend()->QueryDNS(r.ctx, name, code);
  if (!res.ok()) return httpapi::Error(w, res.error().Message(), 500);
  apitype::DNSQueryResponse out;
  out.Bytes = std::move(res->response);
  out.Resolvers = std::move(res->resolvers);
  NetWriteJSON(w, out, false);
}

void serveSuggestExitNode(Handler& h, ResponseWriter& w, const Req& r) {
  if (r.method != "GET" && r.method != "POST") return httpapi::Error(w, "want POST", 405);
  // "probe" and "timeout" only matter to a route-check refresh hook, and
  // none is installed.
  Result<apitype::ExitNodeSuggestionResponse> res = h.LocalBackend()->SuggestExitNodeResponse();
  if (!res.ok()) return WriteErrorJSON(w, res.error());
  NetWriteJSON(w, *res, false);
}

void serveShutdown(Handler& h, ResponseWriter& w, const Req& r) {
  if (r.method != "POST") return httpapi::Error(w, "only POST allowed", 405);
  if (!h.PermitWrite) return httpapi::Error(w, "shutdown access denied", 403);
  static const pkey::Key kAllowRestart{"AllowCorvanedRestart"};
  Result<bool> allowed = policyclient::Get().GetBoolean(kAllowRestart, false);
  if (!allowed.ok() || !*allowed) return httpapi::Error(w, "shutdown access denied by policy", 403);
  std::shared_ptr<eventbus::Client> cli = h.eventBus() ? h.eventBus()->Client("localapi.Handler") : nullptr;
  w.WriteHeader(200);
  if (httpapi::Flusher* f = w.flusher()) (void)f->Flush();
  if (cli) {
    eventbus::Publish<Shutdown>(cli)->Publish(Shutdown{});
    cli->Close();
  }
}

void serveServices(Handler& h, ResponseWriter& w, const Req& r) {
  if (r.method != "GET") return httpapi::Error(w, "only GET allowed", 405);
  std::shared_ptr<const netmap::NetworkMap> nm = h.LocalBackend()->NetMapNoPeers();
  if (!nm) return httpapi::Error(w, "no netmap", 503);
  std::map<corvcfg::ServiceName, corvcfg::ServiceDetails> services;
  if (auto s = nm->Services()) services = std::move(*s);
  NetWriteJSON(w, services, false);
}

void serveGetAppcRouteInfo(Handler& h, ResponseWriter& w, const Req& r) {
  if (r.method != "GET") return httpapi::Error(w, "only GET allowed", 405);
  Result<appctype::RouteInfo> ri = h.LocalBackend()->ReadRouteInfo();
  if (!ri.ok()) {
    if (!Is(ri.error(), ipn::ErrStateNotExist())) return WriteErrorJSON(w, ri.error());
    return NetWriteJSON(w, appctype::RouteInfo(), false);
  }
  NetWriteJSON(w, *ri, false);
}

}  // namespace

void RegisterNetworkRoutes() {
  Register("set-dns", serveSetDNS);
  Register("zuzumap", serveZUZUMap);
  Register("cert-domains", serveCertDomains);
  Register("dns-config", serveDNSConfig);
  Register("peer-by-id", servePeerByID);
  Register("user-profile", serveUserProfile);
  Register("set-expiry-sooner", serveSetExpirySooner);
  Register("ping", servePing);
  Register("dial", serveDial);
  Register("set-push-device-token", serveSetPushDeviceToken);
  Register("handle-push-message", serveHandlePushMessage);
  Register("upload-client-metrics", serveUploadClientMetrics);
  Register("set-gui-visible", serveSetGUIVisible);
  Register("set-use-exit-node-enabled", serveSetUseExitNodeEnabled);
  Register("profiles/", serveProfiles);
  Register("query-feature", serveQueryFeature);
  Register("update/check", serveUpdateCheck);
  Register("dns-osconfig", serveDNSOSConfig);
  Register("dns-query", serveDNSQuery);
  Register("suggest-exit-node", serveSuggestExitNode);
  Register("shutdown", serveShutdown);
  Register("services", serveServices);
  Register("appc-route-info", serveGetAppcRouteInfo);
  RegisterCertRoute();
}

}  // namespace halvern::localapi
