#include "client/local/local.h"

#include <chrono>
#include <utility>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "client/local/local_internal.h"
#include "net/netio/socket.h"
#include "types/wire/json.h"
#include "types/wire/record.h"

namespace halvern::local {
namespace {

constexpr char kHost[] = "local-corvaned.sock";
constexpr char kDialAddress[] = "local-corvaned.sock:80";
constexpr char kDefaultSocket[] = "/var/run/corvaned.socket";
constexpr char kAPIPrefix[] = "/localapi/v0/";
// The capability version the engine speaks.
constexpr char kCapVersion[] = "148";

// A dial that failed, so the caller can tell "not running?" from other
// transport failures. Its text is the dial's.
class dialError final : public ErrorImpl {
 public:
  explicit dialError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  Error err_;
};

// Standard base64 with padding.
std::string Base64(std::string_view s) {
  wire::Writer w;
  w.Bytes(s.data(), s.size());
  std::string quoted = w.Take();
  return quoted.substr(1, quoted.size() - 2);
}

template <typename T>
internal::RequestBody JSONBody(const T& v) {
  Result<std::string> js = wire::Marshal(v);
  if (!js.ok()) return {std::string(), js.error()};
  return {std::move(*js), Error()};
}

template <typename T>
Result<T> decodeJSON(std::string_view body, std::string_view type_name) {
  T v{};
  if (Error err = wire::Unmarshal(body, &v)) {
    return Errorf("failed to unmarshal JSON into %s: %w", type_name, err);
  }
  return v;
}

// The start options as the start route reads them.
Result<std::string> EncodeStartOptions(const ipn::Options& o) {
  wire::Writer w;
  w.BeginObject();
  w.Key("FrontendLogID");
  w.String(o.FrontendLogID);
  w.Key("UpdatePrefs");
  if (o.UpdatePrefs) {
    HV_ASSIGN_OR_RETURN(std::string prefs, wire::Marshal(*o.UpdatePrefs));
    w.Raw(prefs);
  } else {
    w.Null();
  }
  w.Key("AuthKey");
  w.String(o.AuthKey);
  w.EndObject();
  return w.Take();
}

}  // namespace

namespace internal {

struct errorJSON {
  std::string Error;
};
constexpr auto kErrorJSONFields = wire::Fields(HV_WIRE_FIELD(errorJSON, Error));
HV_WIRE_DEFINE(errorJSON, kErrorJSONFields)

// The "Error" member (any letter case) of a JSON object body, or "".
std::string ErrorMember(std::string_view body) {
  errorJSON ej;
  if (wire::Unmarshal(body, &ej)) return std::string();
  return ej.Error;
}

Error bestError(Error fallback, std::string_view body) {
  std::string msg = ErrorMember(body);
  if (!msg.empty()) return Error::New(std::move(msg));
  return fallback;
}

std::string errorMessageFromBody(std::string_view body) {
  std::string msg = ErrorMember(body);
  if (!msg.empty()) return msg;
  return std::string(ascii::TrimSpace(body));
}

}  // namespace internal

using internal::bestError;
using internal::kMaxResponseBody;
using internal::errorMessageFromBody;

const Error& ErrPeerNotFound() {
  static const Error& e = *new Error(Error::New("peer not found"));
  return e;
}

// ---- transport layer ----

std::string Client::socketPath() const { return socket.empty() ? std::string(kDefaultSocket) : socket; }

httpclient::Transport& Client::httpTransport() {
  std::call_once(transport_once_, [this] {
    if (transport) return;
    own_transport_ = std::make_shared<httpclient::Transport>();
    own_transport_->dial_context = [this](const Context& ctx, std::string_view network, std::string_view address) {
      return dialLocal(ctx, network, address);
    };
  });
  return transport ? *transport : *own_transport_;
}

Result<std::shared_ptr<netio::Conn>> Client::dialLocal(const Context& ctx, std::string_view network,
                                                       std::string_view address) {
  Result<std::shared_ptr<netio::Conn>> c = dial ? dial(ctx, network, address) : defaultDialer(ctx, address);
  if (c.ok() || ctx.IsDone()) return c;
  return MakeError<dialError>(c.error());
}

Result<std::shared_ptr<netio::Conn>> Client::defaultDialer(const Context& ctx, std::string_view address) {
  if (address != kDialAddress) return Errorf("unexpected URL address %q", address);
  if (!use_socket_only || !omit_auth) {
    std::optional<safesocket::PortToken> pt = credsForDial();
    if (pt && !use_socket_only) {
      if (pt->port <= 0 || pt->port > 65535) return Errorf("dial tcp 127.0.0.1:%d: invalid port", pt->port);
      return netio::DialTCP(ctx, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), static_cast<uint16_t>(pt->port)));
    }
  }
  return safesocket::ConnectContext(ctx, socketPath());
}

std::string Client::tokenForRequest() {
  MutexLock lk(creds_mu_);
  if (!looked_up_) {
    Result<safesocket::PortToken> pt = safesocket::LocalTCPPortAndToken();
    creds_ = pt.ok() ? std::optional(*pt) : std::nullopt;
    looked_up_ = true;
    fresh_ = true;
  }
  return creds_ ? creds_->token : std::string();
}

std::optional<safesocket::PortToken> Client::credsForDial() {
  MutexLock lk(creds_mu_);
  if (fresh_) {
    fresh_ = false;
    return creds_;
  }
  Result<safesocket::PortToken> pt = safesocket::LocalTCPPortAndToken();
  creds_ = pt.ok() ? std::optional(*pt) : std::nullopt;
  looked_up_ = true;
  return creds_;
}

Result<httpclient::Response> Client::DoLocalRequest(httpclient::Request req) {
  req.header.Set("Corvane-Cap", kCapVersion);
  const std::string reason = apitype::RequestReasonKey.Value(req.ctx);
  if (!reason.empty()) req.header.Set(apitype::RequestReasonHeader, Base64(reason));
  if (!omit_auth && !dial) {
    const std::string token = tokenForRequest();
    if (!token.empty()) req.header.Set("Authorization", httpclient::BasicAuth("", token));
  }
  return httpTransport().RoundTrip(std::move(req));
}

Result<httpclient::Response> Client::doLocalRequestNiceError(httpclient::Request req) {
  const std::string path = req.url.path;
  Result<httpclient::Response> res = DoLocalRequest(std::move(req));
  if (!res.ok()) {
    if (As<dialError>(res.error()) != nullptr) {
      return Errorf("Failed to connect to local Corvane daemon for %s; %s Error: %w", path, "not running?",
                    res.error());
    }
    return res;
  }
  if (res->status_code == 403 || res->status_code == 412) {
    Result<std::string> body = httpclient::ReadAll(*res->body, kMaxResponseBody);
    (void)res->body->Close();
    const Error inner = Error::New(errorMessageFromBody(body.ok() ? *body : std::string()));
    if (res->status_code == 403) return MakeError<AccessDeniedError>(inner);
    return MakeError<PreconditionsFailedError>(inner);
  }
  return res;
}

Result<httpclient::Request> Client::newRequest(const Context& ctx, std::string_view method, std::string_view path) {
  return httpclient::NewRequest(ctx, std::string(method),
                                std::string("http://") + kHost + kAPIPrefix + std::string(path));
}

Result<std::string> Client::send(const Context& ctx, std::string_view method, std::string_view path,
                                 int want_status, std::optional<RequestBody> body) {
  HV_ASSIGN_OR_RETURN(Answer a, sendWithHeaders(ctx, method, path, want_status, nullptr, std::move(body)));
  return std::move(a.body);
}

Result<Client::Answer> Client::sendWithHeaders(const Context& ctx, std::string_view method, std::string_view path,
                                               int want_status, const httpapi::Header* headers,
                                               std::optional<RequestBody> body) {
  if (body && body->err) return body->err;
  HV_ASSIGN_OR_RETURN(httpclient::Request req, newRequest(ctx, method, path));
  if (headers != nullptr) req.header = *headers;
  if (body) {
    req.content_length = static_cast<int64_t>(body->data.size());
    req.body = httpapi::StringBody(std::move(body->data));
  }
  HV_ASSIGN_OR_RETURN(httpclient::Response res, doLocalRequestNiceError(std::move(req)));
  Result<std::string> data = httpclient::ReadAll(*res.body, kMaxResponseBody);
  (void)res.body->Close();
  if (!data.ok()) return data.error();
  if (res.status_code == want_status) return Answer{std::move(*data), std::move(res.header)};
  Error fallback = Errorf("%v: %s", res.status, ascii::TrimSpace(*data));
  return MakeError<httpStatusError>(bestError(fallback, *data), res.status_code, std::move(res.header));
}

// ---- operations ----

Result<ipnstate::Status> Client::Status(const Context& ctx) { return status(ctx, ""); }

Result<ipnstate::Status> Client::status(const Context& ctx, std::string_view query) {
  HV_ASSIGN_OR_RETURN(std::string body, send(ctx, "GET", "status" + std::string(query), 200));
  return decodeJSON<ipnstate::Status>(body, "ipnstate.Status");
}

Result<apitype::WhoIsResponse> Client::WhoIs(const Context& ctx, std::string_view addr) {
  Result<std::string> body = send(ctx, "GET", "whois?addr=" + httpapi::QueryEscape(addr), 200);
  if (!body.ok()) {
    const auto* se = As<httpStatusError>(body.error());
    if (se != nullptr && se->HTTPStatus == 404) return ErrPeerNotFound();
    return body.error();
  }
  return decodeJSON<apitype::WhoIsResponse>(*body, "apitype.WhoIsResponse");
}

Result<ipn::Prefs> Client::GetPrefs(const Context& ctx) {
  HV_ASSIGN_OR_RETURN(std::string body, send(ctx, "GET", "prefs", 200));
  ipn::Prefs p;
  if (Error err = wire::Unmarshal(body, &p)) return Errorf("invalid prefs JSON: %w", err);
  return p;
}

Result<ipn::Prefs> Client::EditPrefs(const Context& ctx, const ipn::MaskedPrefs& mp) {
  HV_ASSIGN_OR_RETURN(std::string body, send(ctx, "PATCH", "prefs", 200, JSONBody(mp)));
  return decodeJSON<ipn::Prefs>(body, "ipn.Prefs");
}

Error Client::Start(const Context& ctx, const ipn::Options& opts) {
  Result<std::string> js = EncodeStartOptions(opts);
  RequestBody body = js.ok() ? RequestBody{std::move(*js), Error()} : RequestBody{std::string(), js.error()};
  return send(ctx, "POST", "start", 204, std::move(body)).error();
}

Error Client::Logout(const Context& ctx) { return send(ctx, "POST", "logout", 204).error(); }

Result<std::shared_ptr<IPNBusWatcher>> Client::WatchIPNBus(const Context& ctx, ipn::NotifyWatchOpt mask) {
  auto [req_ctx, cancel] = WithCancel(ctx);
  Result<httpclient::Request> req = newRequest(req_ctx, "GET", Sprintf("watch-ipn-bus?mask=%d", mask.bits()));
  if (!req.ok()) {
    cancel();
    return req.error();
  }
  Result<httpclient::Response> res = doLocalRequestNiceError(std::move(*req));
  if (!res.ok()) {
    cancel();
    return res.error();
  }
  if (res->status_code != 200) {
    (void)res->body->Close();
    cancel();
    return Error::New(res->status);
  }
  return std::make_shared<IPNBusWatcher>(ctx, cancel, std::move(*res));
}

Result<ipnstate::PingResult> Client::Ping(const Context& ctx, const netip::Addr& ip, const corvcfg::PingType& type) {
  return PingWithOpts(ctx, ip, type, PingOpts{});
}

Result<ipnstate::PingResult> Client::PingWithOpts(const Context& ctx, const netip::Addr& ip,
                                                  const corvcfg::PingType& type, const PingOpts& opts) {
  const std::string query = "ip=" + httpapi::QueryEscape(ip.String()) +
                            "&size=" + httpapi::QueryEscape(std::to_string(opts.Size)) +
                            "&type=" + httpapi::QueryEscape(type.str());
  Result<std::string> body = send(ctx, "POST", "ping?" + query, 200);
  if (!body.ok()) return Errorf("error %w: %s", body.error(), "");
  return decodeJSON<ipnstate::PingResult>(*body, "ipnstate.PingResult");
}

Result<corvcfg::Node> Client::PeerByID(const Context& ctx, corvcfg::NodeID id) {
  HV_ASSIGN_OR_RETURN(std::string body, send(ctx, "GET", "peer-by-id?id=" + std::to_string(id.value()), 200));
  return decodeJSON<corvcfg::Node>(body, "corvcfg.Node");
}

Result<corvcfg::ZUZUMap> Client::CurrentZUZUMap(const Context& ctx) {
  HV_ASSIGN_OR_RETURN(std::string body, send(ctx, "GET", "zuzumap", 200));
  corvcfg::ZUZUMap m;
  if (Error err = wire::Unmarshal(body, &m)) return Errorf("invalid zuzu map json: %w", err);
  return m;
}

Result<corvcfg::DNSConfig> Client::DNSConfig(const Context& ctx) {
  HV_ASSIGN_OR_RETURN(std::string body, send(ctx, "GET", "dns-config", 200));
  return decodeJSON<corvcfg::DNSConfig>(body, "corvcfg.DNSConfig");
}

Result<std::vector<apitype::FileTarget>> Client::FileTargets(const Context& ctx) {
  HV_ASSIGN_OR_RETURN(std::string body, send(ctx, "GET", "file-targets", 200));
  return decodeJSON<std::vector<apitype::FileTarget>>(body, "[]apitype.FileTarget");
}

Result<std::vector<apitype::WaitingFile>> Client::AwaitWaitingFiles(const Context& ctx, Duration wait) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  HV_ASSIGN_OR_RETURN(std::string body, send(ctx, "GET", "files/?waitsec=" + std::to_string(secs), 200));
  return decodeJSON<std::vector<apitype::WaitingFile>>(body, "[]apitype.WaitingFile");
}

Result<WaitingFileBody> Client::GetWaitingFile(const Context& ctx, std::string_view name) {
  HV_ASSIGN_OR_RETURN(httpclient::Request req, newRequest(ctx, "GET", "files/" + httpapi::PathEscape(name)));
  HV_ASSIGN_OR_RETURN(httpclient::Response res, doLocalRequestNiceError(std::move(req)));
  if (res.content_length == -1) {
    (void)res.body->Close();
    return Error::New("unexpected chunking");
  }
  if (res.status_code != 200) {
    Result<std::string> body = httpclient::ReadAll(*res.body, kMaxResponseBody);
    (void)res.body->Close();
    return Errorf("HTTP %s: %s", res.status, body.ok() ? *body : body.error().Message());
  }
  return WaitingFileBody{std::move(res.body), res.content_length};
}

Error Client::DeleteWaitingFile(const Context& ctx, std::string_view name) {
  return send(ctx, "DELETE", "files/" + httpapi::PathEscape(name), 204).error();
}

Error Client::PushFile(const Context& ctx, const corvcfg::StableNodeID& id, int64_t size, std::string_view name,
                       std::unique_ptr<httpapi::Body> r) {
  HV_ASSIGN_OR_RETURN(httpclient::Request req,
                      newRequest(ctx, "PUT", "file-put/" + id.str() + "/" + httpapi::PathEscape(name)));
  req.body = std::move(r);
  req.content_length = size;
  HV_ASSIGN_OR_RETURN(httpclient::Response res, doLocalRequestNiceError(std::move(req)));
  Result<std::string> body = httpclient::ReadAll(*res.body, kMaxResponseBody);
  (void)res.body->Close();
  if (res.status_code == 200) return Error();
  const std::string text = body.ok() ? *body : std::string();
  return bestError(Errorf("%s: %s", res.status, text), text);
}

Error Client::DebugAction(const Context& ctx, std::string_view action) {
  Result<std::string> body = send(ctx, "POST", "debug?action=" + httpapi::QueryEscape(action), 200);
  if (!body.ok()) return Errorf("error %w: %s", body.error(), "");
  return Error();
}

Result<std::vector<corvcfg::FilterRule>> Client::DebugPacketFilterRules(const Context& ctx) {
  Result<std::string> body = send(ctx, "POST", "debug-packet-filter-rules", 200);
  if (!body.ok()) return Errorf("error %w: %s", body.error(), "");
  return decodeJSON<std::vector<corvcfg::FilterRule>>(*body, "[]corvcfg.FilterRule");
}

Error Client::IncrementCounter(const Context& ctx, std::string_view name, int64_t delta) {
  if (delta < 0) return Error::New("negative delta not allowed");
  wire::Writer w;
  w.BeginArray();
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("type");
  w.String("counter");
  w.Key("value");
  w.Int(delta);
  w.Key("op");
  w.String("add");
  w.EndObject();
  w.EndArray();
  return send(ctx, "POST", "upload-client-metrics", 200, RequestBody{w.Take(), Error()}).error();
}

Result<std::pair<ipn::LoginProfile, std::vector<ipn::LoginProfile>>> Client::ProfileStatus(const Context& ctx) {
  HV_ASSIGN_OR_RETURN(std::string cur_body, send(ctx, "GET", "profiles/current", 200));
  HV_ASSIGN_OR_RETURN(ipn::LoginProfile current, decodeJSON<ipn::LoginProfile>(cur_body, "ipn.LoginProfile"));
  HV_ASSIGN_OR_RETURN(std::string all_body, send(ctx, "GET", "profiles/", 200));
  HV_ASSIGN_OR_RETURN(std::vector<ipn::LoginProfile> all,
                      decodeJSON<std::vector<ipn::LoginProfile>>(all_body, "[]ipn.LoginProfile"));
  return std::pair{std::move(current), std::move(all)};
}

Result<corvcfg::ClientVersion> Client::CheckUpdate(const Context& ctx) {
  HV_ASSIGN_OR_RETURN(std::string body, send(ctx, "GET", "update/check", 200));
  return decodeJSON<corvcfg::ClientVersion>(body, "corvcfg.ClientVersion");
}

Error Client::SetServeConfig(const Context& ctx, const ipn::ServeConfig* config) {
  httpapi::Header h;
  RequestBody body{"null", Error()};
  if (config != nullptr) {
    h.Set("If-Match", config->ETag);
    body = JSONBody(*config);
  }
  Result<Answer> a = sendWithHeaders(ctx, "POST", "serve-config", 200, &h, std::move(body));
  if (!a.ok()) return Errorf("sending serve config: %w", a.error());
  return Error();
}

}  // namespace halvern::local
