#include "app/services/api_client.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QStringDecoder>
#include <QUrl>
#include <charconv>

#include "app/bridge/halvern/errors.h"
#include "app/services/api_error.h"
#include "app/util/logger.h"
#include "app/util/with_timeout.h"

namespace velmora::services {
namespace {

using halvern::Error;
using halvern::Result;
using util::Json;
using util::Pending;

bool AllowedBase(const std::string& url) {
  const QUrl u(QString::fromStdString(url));
  if (!u.isValid() || u.host().isEmpty()) return false;
  if (u.scheme() == "https") return true;
  // Plain HTTP only to this machine: the token would cross a network in the clear.
  return u.scheme() == "http" && (u.host() == "127.0.0.1" || u.host() == "localhost" || u.host() == "::1");
}

// The body as text in the reply's charset: UTF-8 for JSON without one,
// Latin-1 when no known charset is given.
std::string DecodeBody(const QByteArray& bytes, const QString& contentType) {
  const QString type = contentType.toLower();
  QString charset;
  if (int at = type.indexOf("charset="); at >= 0) {
    charset = type.mid(at + 8).section(';', 0, 0).trimmed().remove('"');
  } else if (type.contains("json")) {
    charset = "utf-8";
  }
  auto encoding = QStringConverter::encodingForName(charset.toUtf8().constData());
  QStringDecoder decoder(encoding.value_or(QStringConverter::Latin1));
  return QString(decoder(bytes)).toStdString();
}

std::optional<int64_t> PositiveSeconds(const QByteArray& value) {
  const std::string v = value.trimmed().toStdString();
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n <= 0) return std::nullopt;
  return n;
}

// The reply as an object; an empty reply is an empty object when allowed.
Result<Json> ObjectOf(const ApiClient::Body& body, bool emptyOk) {
  if (!body) {
    if (emptyOk) return Json::object();
    return ReplyShapeError("empty reply where an object was expected");
  }
  if (!body->is_object()) return ReplyShapeError("reply is not an object");
  return *body;
}

Result<Json> ListMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Json::array();
  if (!it->is_array()) return ReplyShapeError(std::string(key) + " is not a list");
  return *it;
}

}  // namespace

std::string truncateForLog(std::string_view text) {
  size_t chars = 0, i = 0;
  for (; i < text.size(); i++) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 500) return std::string(text.substr(0, i)) + "\u2026";
    chars++;
  }
  return std::string(text);
}

Result<NodeShare> NodeShare::fromJson(const Json& j) {
  if (!j.is_object()) return ReplyShapeError("share is not an object");
  NodeShare s;
  HV_ASSIGN_OR_RETURN(double id, util::AsNumber(j.contains("id") ? j["id"] : Json()));
  s.id = static_cast<int64_t>(id);
  if (auto it = j.find("nodeId"); it != j.end() && !it->is_null()) {
    s.nodeId = it->is_string() ? it->get<std::string>() : it->dump();
  }
  HV_ASSIGN_OR_RETURN(s.nodeHostname, util::StringOr(j, "nodeHostname", ""));
  HV_ASSIGN_OR_RETURN(s.recipientEmail, util::StringOr(j, "recipientEmail", ""));
  HV_ASSIGN_OR_RETURN(s.status, util::StringOr(j, "status", ""));
  HV_ASSIGN_OR_RETURN(std::optional<std::string> created, util::OptionalString(j, "createdAt"));
  if (!created || created->empty()) return ReplyShapeError("share without createdAt");
  s.createdAt = *created;
  HV_ASSIGN_OR_RETURN(std::optional<std::string> expires, util::OptionalString(j, "expiresAt"));
  if (expires && !expires->empty()) s.expiresAt = expires;
  HV_ASSIGN_OR_RETURN(s.lastError, util::OptionalString(j, "lastError"));
  return s;
}

Json NodeShare::toJson() const {
  Json j = {{"id", id},           {"nodeId", nodeId}, {"nodeHostname", nodeHostname}, {"recipientEmail", recipientEmail},
            {"status", status},   {"createdAt", createdAt},
            {"expiresAt", expiresAt ? Json(*expiresAt) : Json(nullptr)}};
  if (lastError) j["lastError"] = *lastError;
  return j;
}

ApiClient::ApiClient(std::string baseUrl, util::UiClock& clock, QList<QSslCertificate> extraRoots, DebugSink debug)
    : baseUrl_(std::move(baseUrl)), clock_(clock), extraRoots_(std::move(extraRoots)), debug_(std::move(debug)),
      net_(new QNetworkAccessManager()), baseUrlOk_(AllowedBase(baseUrl_)) {}

ApiClient::~ApiClient() { delete net_; }

void ApiClient::debug(const std::string& line) const {
  if (debug_) {
    debug_("[api_client] " + line);
  } else {
    util::DebugLine("api_client", line);
  }
}

std::optional<std::chrono::milliseconds> ApiClient::cooldownRemaining() {
  if (!cooldownUntil_) return std::nullopt;
  const std::chrono::milliseconds left = *cooldownUntil_ - clock_.Now();
  if (left >= std::chrono::milliseconds(1)) return left;
  cooldownUntil_.reset();
  return std::nullopt;
}

void ApiClient::setToken(std::optional<std::string> token) {
  token_ = std::move(token);
  invalidateNodes();
}

void ApiClient::noteRateLimited(const QList<QPair<QByteArray, QByteArray>>& headers) {
  std::chrono::seconds pause = kDefaultPause;
  for (const auto& [name, value] : headers) {
    if (name.toLower() != "retry-after") continue;
    if (std::optional<int64_t> s = PositiveSeconds(value)) pause = std::chrono::seconds(*s);
    break;
  }
  cooldownUntil_ = clock_.Now() + pause;
  debug("rate limited \u2014 pausing requests for " + std::to_string(pause.count()) + "s");
}

Pending<ApiClient::Body> ApiClient::get(const std::string& path, bool authRequired) {
  return send("GET", path, std::nullopt, authRequired, false);
}
Pending<ApiClient::Body> ApiClient::post(const std::string& path, Body body, bool authRequired) {
  return send("POST", path, body, authRequired, true);
}
Pending<ApiClient::Body> ApiClient::patch(const std::string& path, const Json& body) {
  return send("PATCH", path, body, true, true);
}
Pending<ApiClient::Body> ApiClient::del(const std::string& path) { return send("DELETE", path, std::nullopt, true, false); }

Pending<ApiClient::Body> ApiClient::send(const std::string& method, const std::string& path, const Body& body,
                                         bool authRequired, bool hasBody) {
  if (cooldownRemaining()) {
    return Pending<Body>::Ready(
        MakeApiException(429, "RATE_LIMITED", "too many requests", "slow down for a minute and try again"));
  }
  if (authRequired && !token_) {
    return Pending<Body>::Ready(
        MakeApiException(401, "NO_TOKEN", "not signed in", "sign in again \u2014 your session is missing or expired"));
  }
  if (!baseUrlOk_) {
    return Pending<Body>::Ready(Error::New("service API address must be https, or http to this machine: " + baseUrl_));
  }
  const std::string url = baseUrl_ + path;
  QNetworkRequest req{QUrl(QString::fromStdString(url))};
  req.setHeader(QNetworkRequest::UserAgentHeader, "velmora (linux)");
  if (token_) req.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + *token_));
  if (hasBody) req.setRawHeader("Content-Type", "application/json; charset=utf-8");
  if (!extraRoots_.isEmpty()) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(extraRoots_);
    req.setSslConfiguration(tls);
  }
  const QByteArray payload = body ? QByteArray::fromStdString(util::DumpJson(*body)) : QByteArray();
  QNetworkReply* reply = net_->sendCustomRequest(req, QByteArray::fromStdString(method), payload);
  const bool hasAuth = token_.has_value();
  util::Completer<Body> complete;
  QObject::connect(reply, &QNetworkReply::finished, net_, [this, reply, complete, method, url, hasAuth] {
    reply->deleteLater();
    const QVariant statusAttr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttr.isValid()) {
      complete(Error::New("service API unreachable: " + reply->errorString().toStdString()));
      return;
    }
    const int status = statusAttr.toInt();
    const std::string text = DecodeBody(reply->readAll(), reply->header(QNetworkRequest::ContentTypeHeader).toString());
    if (status >= 200 && status < 300) {
      if (text.empty()) return complete(Body());
      Result<Json> doc = util::ParseJson(text);
      if (!doc.ok()) return complete(halvern::MakeError<bridge::FormatError>("reply is not JSON"));
      return complete(Body(std::move(*doc)));
    }
    if (status == 429) noteRateLimited(reply->rawHeaderPairs());
    // Bodies may carry what the service echoes: development builds only.
    debug(method + " " + url + " \u2192 " + std::to_string(status) + " hasAuthHeader=" + (hasAuth ? "true" : "false") +
          (util::kLogEnabled ? " body=" + truncateForLog(text) : std::string()));
    complete(ApiExceptionFromReply(status, text));
  });
  return util::WithTimeout(clock_, complete.pending(), kReplyLimit);
}

Pending<int> ApiClient::download(const std::string& url, DownloadSink sink) {
  if (!AllowedBase(url)) return Pending<int>::Ready(Error::New("download address must be https, or http to this machine"));
  QNetworkRequest req{QUrl(QString::fromStdString(url))};
  req.setHeader(QNetworkRequest::UserAgentHeader, "velmora (linux)");
  req.setTransferTimeout(static_cast<int>(std::chrono::milliseconds(kDownloadStall).count()));
  if (!extraRoots_.isEmpty()) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(extraRoots_);
    req.setSslConfiguration(tls);
  }
  QNetworkReply* reply = net_->get(req);
  struct Transfer {
    DownloadSink sink;
    bool started = false;
    std::optional<int64_t> length;
    int64_t received = 0;
    Error failed;
  };
  auto t = std::make_shared<Transfer>(Transfer{.sink = std::move(sink)});
  util::Completer<int> complete;
  auto status = [reply] {
    const QVariant v = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return v.isValid() ? v.toInt() : 0;
  };
  // Hands on what has arrived of a 200 reply; false once the sink failed.
  auto drain = [reply, t, status] {
    if (t->failed || status() != 200) return !t->failed;
    if (!t->started) {
      t->started = true;
      const QVariant len = reply->header(QNetworkRequest::ContentLengthHeader);
      if (len.isValid()) t->length = len.toLongLong();
      if (t->sink.length) t->sink.length(t->length);
    }
    const QByteArray chunk = reply->readAll();
    if (chunk.isEmpty()) return true;
    t->received += chunk.size();
    t->failed = t->sink.chunk(chunk);
    return !t->failed;
  };
  QObject::connect(reply, &QNetworkReply::readyRead, net_, [reply, drain] {
    if (!drain()) reply->abort();
  });
  QObject::connect(reply, &QNetworkReply::finished, net_, [reply, t, complete, status, drain] {
    reply->deleteLater();
    drain();
    if (t->failed) return complete(t->failed);
    const int code = status();
    if (reply->error() != QNetworkReply::NoError && (code == 0 || code == 200)) {
      return complete(Error::New("download failed: " + reply->errorString().toStdString()));
    }
    if (code == 200 && t->length && t->received != *t->length) {
      return complete(Error::New("download ended early: " + std::to_string(t->received) + " of " +
                                 std::to_string(*t->length) + " bytes"));
    }
    complete(code);
  });
  return complete.pending();
}

void ApiClient::invalidateNodes() {
  nodesGeneration_++;
  nodesCache_.reset();
  nodesFetchedAt_.reset();
  nodesInFlight_.reset();
}

Pending<std::vector<bridge::PeerInfo>> ApiClient::getMyNodes(bool force) {
  if (!force) {
    if (nodesCache_ && nodesFetchedAt_ && clock_.Now() - *nodesFetchedAt_ < kNodesFresh) {
      return Pending<std::vector<bridge::PeerInfo>>::Ready(*nodesCache_);
    }
    if (nodesInFlight_) return *nodesInFlight_;
  }
  const uint64_t id = ++nodesInFlightId_;
  Pending<std::vector<bridge::PeerInfo>> fetch = fetchMyNodes();
  nodesInFlight_ = fetch;
  fetch.Then([this, id](const Result<std::vector<bridge::PeerInfo>>&) {
    if (nodesInFlightId_ == id) nodesInFlight_.reset();
  });
  return fetch;
}

Pending<std::vector<bridge::PeerInfo>> ApiClient::fetchMyNodes() {
  const uint64_t generation = nodesGeneration_;
  return get("/api/v1/me/nodes").Then([this, generation](Result<Body> r) -> Result<std::vector<bridge::PeerInfo>> {
    if (!r.ok()) return r.error();
    HV_ASSIGN_OR_RETURN(Json obj, ObjectOf(*r, false));
    HV_ASSIGN_OR_RETURN(Json list, ListMember(obj, "nodes"));
    std::vector<bridge::PeerInfo> nodes;
    for (const Json& n : list) {
      HV_ASSIGN_OR_RETURN(bridge::PeerInfo p, bridge::PeerInfo::fromMap(n));
      nodes.push_back(std::move(p));
    }
    if (nodesGeneration_ == generation) {
      nodesCache_ = nodes;
      nodesFetchedAt_ = clock_.Now();
    }
    return nodes;
  });
}

Pending<util::Unit> ApiClient::deleteMyNode(const std::string& nodeId) {
  return del("/api/v1/me/nodes/" + nodeId).Then([this](Result<Body> r) -> Result<util::Unit> {
    if (!r.ok()) return r.error();
    invalidateNodes();
    return util::Unit();
  });
}

Pending<std::vector<std::string>> ApiClient::approveMyNodeExitRoutes(const std::string& nodeId) {
  return post("/api/v1/me/nodes/" + nodeId + "/approve-exit-routes")
      .Then([this](Result<Body> r) -> Result<std::vector<std::string>> {
        if (!r.ok()) return r.error();
        HV_ASSIGN_OR_RETURN(Json obj, ObjectOf(*r, true));
        HV_ASSIGN_OR_RETURN(Json list, ListMember(obj, "approvedRoutes"));
        std::vector<std::string> routes;
        for (const Json& v : list) {
          HV_ASSIGN_OR_RETURN(std::string s, util::AsString(v));
          routes.push_back(std::move(s));
        }
        invalidateNodes();
        return routes;
      });
}

Pending<NodeShare> ApiClient::createMyNodeShare(const std::string& nodeId, const std::string& duration,
                                                const std::string& email) {
  return post("/api/v1/me/nodes/" + nodeId + "/shares", Json{{"email", email}, {"duration", duration}})
      .Then([this](Result<Body> r) -> Result<NodeShare> {
        if (!r.ok()) return r.error();
        HV_ASSIGN_OR_RETURN(Json obj, ObjectOf(*r, false));
        HV_ASSIGN_OR_RETURN(NodeShare s, NodeShare::fromJson(obj));
        invalidateNodes();
        return s;
      });
}

Pending<std::vector<NodeShare>> ApiClient::getMyShares() {
  return get("/api/v1/me/shares").Then([](Result<Body> r) -> Result<std::vector<NodeShare>> {
    if (!r.ok()) return r.error();
    HV_ASSIGN_OR_RETURN(Json obj, ObjectOf(*r, true));
    HV_ASSIGN_OR_RETURN(Json list, ListMember(obj, "shares"));
    std::vector<NodeShare> out;
    for (const Json& j : list) {
      HV_ASSIGN_OR_RETURN(NodeShare s, NodeShare::fromJson(j));
      out.push_back(std::move(s));
    }
    return out;
  });
}

Pending<util::Unit> ApiClient::revokeMyShare(int64_t shareId) {
  return del("/api/v1/me/shares/" + std::to_string(shareId)).Then([this](Result<Body> r) -> Result<util::Unit> {
    if (!r.ok()) return r.error();
    invalidateNodes();
    return util::Unit();
  });
}

Pending<std::vector<PublicTunnel>> ApiClient::listMyTunnels() {
  return get("/api/v1/me/tunnels").Then([](Result<Body> r) -> Result<std::vector<PublicTunnel>> {
    if (!r.ok()) return r.error();
    HV_ASSIGN_OR_RETURN(Json obj, ObjectOf(*r, true));
    HV_ASSIGN_OR_RETURN(Json list, ListMember(obj, "tunnels"));
    std::vector<PublicTunnel> out;
    for (const Json& j : list) {
      HV_ASSIGN_OR_RETURN(PublicTunnel t, PublicTunnel::fromJson(j));
      out.push_back(std::move(t));
    }
    return out;
  });
}

namespace {

Result<PublicTunnel> OneTunnel(Result<ApiClient::Body> r) {
  if (!r.ok()) return r.error();
  HV_ASSIGN_OR_RETURN(Json obj, ObjectOf(*r, false));
  return PublicTunnel::fromJson(obj);
}

}  // namespace

Pending<PublicTunnel> ApiClient::createMyTunnel(int localPort, const std::string& subdomain) {
  return post("/api/v1/me/tunnels", Json{{"subdomain", subdomain}, {"local_port", localPort}}).Then(OneTunnel);
}

Pending<PublicTunnel> ApiClient::updateMyTunnel(int64_t tunnelId, bool enabled) {
  return patch("/api/v1/me/tunnels/" + std::to_string(tunnelId), Json{{"enabled", enabled}}).Then(OneTunnel);
}

Pending<util::Unit> ApiClient::deleteMyTunnel(int64_t tunnelId) {
  return del("/api/v1/me/tunnels/" + std::to_string(tunnelId)).Then([](Result<Body> r) -> Result<util::Unit> {
    if (!r.ok()) return r.error();
    return util::Unit();
  });
}

Pending<std::optional<std::string>> ApiClient::getDeskRelayOffer() {
  // The offer may come back after this client went with its window: the
  // continuation keeps the log sink, not the client.
  const auto note = [sink = debug_](const std::string& line) {
    if (sink) {
      sink("[api_client] " + line);
    } else {
      util::DebugLine("api_client", line);
    }
  };
  return post("/api/v1/me/desk-relay").Then([note](Result<Body> r) -> Result<std::optional<std::string>> {
    if (!r.ok()) {
      if (halvern::As<ApiException>(r.error())) {
        note("desk-relay: fetch failed \u2192 falling back to TCP video: " + r.error().Message());
        return std::optional<std::string>();
      }
      return r.error();
    }
    if (!*r) {
      note("desk-relay: empty response \u2192 falling back to TCP video");
      return std::optional<std::string>();
    }
    HV_ASSIGN_OR_RETURN(Json obj, ObjectOf(*r, false));
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = obj.find(key);
      return it != obj.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
    };
    const std::optional<std::string> relay = text("relay"), ticket = text("ticket");
    std::optional<int64_t> cap;
    if (auto it = obj.find("max_bitrate_bps"); it != obj.end() && it->is_number_integer() && it->get<int64_t>() > 0) {
      cap = it->get<int64_t>();
    }
    if (relay && !relay->empty() && ticket && !ticket->empty()) {
      note("desk-relay: offer ok relay=" + *relay + " cap=" + (cap ? std::to_string(*cap) : "null") +
            " \u2192 UDP relay");
      Json offer = {{"relay", *relay}, {"ticket", *ticket}};
      if (cap) offer["max_bitrate_bps"] = *cap;
      return std::optional<std::string>(util::DumpJson(offer));
    }
    // The ticket is a credential: only its length is shown.
    note("desk-relay: offer missing relay/ticket \u2192 TCP video: relay=" + relay.value_or("null") +
          " ticket=" + (ticket ? "len=" + std::to_string(ticket->size()) : std::string("null")));
    return std::optional<std::string>();
  });
}

}  // namespace velmora::services
