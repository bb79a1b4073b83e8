/*
 * Gets an ID token by sending the default browser through a sign-in. idToken listens on a free
 * loopback port, launches a URL that carries the port, a random state and a PKCE challenge, and
 * waits on the attempt's callback. Serve, a failed launch and the timer all complete that
 * callback; the continuation then cancels the timer, closes the listener and trades a received
 * code through exchangeCode. Closures share the Attempt and keep it alive. They also capture
 * `this`, so the GoogleOAuth, and the launcher and clock it refers to, must outlive a running
 * attempt.
 */
#include "app/services/google_oauth.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <fstream>
#include <sstream>

#include "app/util/json_strict.h"
#include "app/util/logger.h"
#include "app/util/with_timeout.h"

namespace velmora::services {
namespace {

using halvern::Error;
using halvern::Result;
using util::Pending;

constexpr std::string_view kUnreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

Error OAuthError(std::string code, std::string message) {
  return halvern::MakeError<GoogleOAuthException>(std::move(code), std::move(message));
}

std::string Base64UrlNoPad(const QByteArray& bytes) {
  return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

bool AllowedEndpoint(const std::string& url) {
  const QUrl u(QString::fromStdString(url));
  if (!u.isValid() || u.host().isEmpty()) return false;
  return u.scheme() == "https" || (u.scheme() == "http" && (u.host() == "127.0.0.1" || u.host() == "localhost"));
}

// Builds the whole HTTP response. message enters the HTML as it stands, so callers pass fixed text
// and nothing taken from the request.
QByteArray AnswerPage(int status, const std::string& message, bool success) {
  const std::string body =
      std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>Velmora</title>"
                  "<script>setTimeout(function(){window.close();},500);</script></head>"
                  "<body style=\"font-family:sans-serif;text-align:center;margin-top:15vh\">"
                  "<div style=\"font-size:64px\">") +
      (success ? "&#10003;" : "&#9432;") + "</div><h1>Velmora</h1><p>" + message + "</p><p style=\"font-size:small\">" +
      (success ? "登录已完成，可以关闭此标签页并返回 App。<br>Signed in \u2014 you can close this tab and return to the app."
               : "请关闭此标签页并返回 App 重试。<br>Close this tab and try again in the app.") +
      "</p></body></html>";
  const std::string reason = status == 200 ? "OK" : "Bad Request";
  return QByteArray::fromStdString("HTTP/1.1 " + std::to_string(status) + " " + reason +
                                   "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

class DesktopUrlLauncher final : public UrlLauncher {
 public:
  Pending<bool> open(const QUrl& url) override { return Pending<bool>::Ready(QDesktopServices::openUrl(url)); }
};

}  // namespace

std::unique_ptr<UrlLauncher> NewDesktopUrlLauncher() { return std::make_unique<DesktopUrlLauncher>(); }

Result<OAuthConfig> OAuthConfig::Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error::New("cannot read the OAuth configuration " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  HV_ASSIGN_OR_RETURN(util::Json j, util::ParseJson(ss.str()));
  if (!j.is_object()) return Error::New(path + ": not a JSON object");
  OAuthConfig c;
  HV_ASSIGN_OR_RETURN(c.clientId, util::StringOr(j, "client_id", ""));
  HV_ASSIGN_OR_RETURN(c.clientSecret, util::StringOr(j, "client_secret", ""));
  HV_ASSIGN_OR_RETURN(c.authorizationEndpoint, util::StringOr(j, "authorization_endpoint", ""));
  HV_ASSIGN_OR_RETURN(c.tokenEndpoint, util::StringOr(j, "token_endpoint", ""));
  // client_id must not be empty; client_secret has no such check and may be.
  if (c.clientId.empty()) return Error::New(path + ": client_id is required");
  if (!AllowedEndpoint(c.authorizationEndpoint) || !AllowedEndpoint(c.tokenEndpoint)) {
    return Error::New(path + ": the endpoints must be https (or http to this machine)");
  }
  return c;
}

// For "GET /?code=a&state=b HTTP/1.1" the spaces are at 3 and 20, so the target is the 16
// characters from index 4. A target without '?' gives an empty map, not none: the request is well
// formed and merely lacks parameters. If a key is repeated, the first value stays.
std::optional<std::map<std::string, std::string>> CallbackParams(std::string_view head) {
  const size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const size_t sp1 = line.find(' ');
  // Without a first space the search is skipped; npos + 1 would wrap to 0 and start over from the
  // front.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (line_end == std::string_view::npos || sp2 == std::string_view::npos ||
      !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return std::nullopt;
  }
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!target.starts_with('/')) return std::nullopt;
  std::map<std::string, std::string> out;
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return out;
  const QUrlQuery query(QString::fromUtf8(target.substr(q + 1).data(), static_cast<qsizetype>(target.size() - q - 1)));
  for (const auto& [k, v] : query.queryItems(QUrl::FullyDecoded)) out.emplace(k.toStdString(), v.toStdString());
  return out;
}

std::string NewCodeVerifier() {
  std::string v;
  // bounded(66) yields 0 to 65, each a valid index, from the system's random source.
  for (int i = 0; i < 64; i++) v += kUnreserved[QRandomGenerator::system()->bounded(static_cast<int>(kUnreserved.size()))];
  return v;
}

std::string CodeChallenge(std::string_view verifier) {
  return Base64UrlNoPad(QCryptographicHash::hash(QByteArray(verifier.data(), static_cast<qsizetype>(verifier.size())),
                                                 QCryptographicHash::Sha256));
}

// The state of one sign-in, from the open listener to the code. The verifier and redirect are kept
// because the token request must repeat what the authorization request was built from.
struct GoogleOAuth::Attempt {
  std::unique_ptr<QTcpServer> server;
  std::string state, verifier, redirect;
  util::Completer<std::string> callback;  // the code, or why there is none

  // May be called again: once the server is gone it does nothing.
  void Teardown() {
    if (!server) return;
    server->close();
    // Open connections go with the listener (its children).
    server.reset();
  }

  // Collects a request head across as many reads as it takes, then answers it once. The handler
  // holds a bare pointer to the Attempt, so it must not run after the Attempt is gone; Answer and
  // Teardown see to that by disconnecting it or deleting the socket.
  void Serve(QTcpSocket* socket) {
    auto head = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head] {
      head->append(socket->readAll());
      const qsizetype end = head->indexOf("\r\n\r\n");
      // Wait for more while the blank line is missing and at most kMaxHead (8192) bytes have come.
      // At 8193 bytes without it the answer is 400, so a client cannot make the buffer grow
      // without end.
      if (end < 0 && head->size() <= static_cast<qsizetype>(kMaxHead)) return;
      if (end < 0 || end > static_cast<qsizetype>(kMaxHead)) return Answer(socket, 400, "request too large", false);
      const std::optional<std::map<std::string, std::string>> params =
          CallbackParams(std::string_view(head->constData(), static_cast<size_t>(end + 4)));
      if (!params) return Answer(socket, 400, "bad request", false);
      auto get = [&](const char* k) -> std::optional<std::string> {
        auto it = params->find(k);
        return it == params->end() ? std::nullopt : std::optional(it->second);
      };
      // Only this attempt's browser knows the state: anything else is
      // refused and the wait goes on.
      if (get("state") != state) return Answer(socket, 400, "state mismatch", false);
      if (std::optional<std::string> error = get("error")) {
        // Answer comes before the callback here and below: completing it leads to Teardown, which
        // deletes the sockets still owned by the listener, and this one has to be detached by
        // then.
        Answer(socket, 200, "Not authorized", false);
        return callback(OAuthError("canceled", *error));
      }
      if (std::optional<std::string> code = get("code"); code && !code->empty()) {
        Answer(socket, 200, "Authorization complete", true);
        return callback(*code);
      }
      Answer(socket, 400, "missing code", false);
      // The state was right but there is neither an error nor a usable code, so waiting longer is
      // pointless and the attempt ends.
      callback(OAuthError("failed", "authorization response has no code"));
    });
  }

  // The answered connection leaves the listener, so that closing it does
  // not cut the page short; it goes once written, or after 5 s.
  static void Answer(QTcpSocket* socket, int status, const std::string& message, bool success) {
    // The socket may now outlive the Attempt that the handler points to, so the handler must go.
    // Bytes that arrive later are ignored.
    QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
    socket->setParent(nullptr);
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // The socket is the timer's context object, so the timer does not fire if the socket has
    // already been deleted.
    QTimer::singleShot(5000, socket, [socket] {
      socket->abort();
      socket->deleteLater();
    });
    socket->write(AnswerPage(status, message, success));
    // Closes after the pending bytes are written; abort would drop them.
    socket->disconnectFromHost();
  }
};

GoogleOAuth::GoogleOAuth(std::optional<OAuthConfig> config, UrlLauncher& launcher, util::UiClock& clock,
                         std::function<void()> refocus, QList<QSslCertificate> extraRoots)
    : config_(std::move(config)), launcher_(launcher), clock_(clock), refocus_(std::move(refocus)),
      extraRoots_(std::move(extraRoots)) {}

GoogleOAuth::~GoogleOAuth() = default;

Pending<std::string> GoogleOAuth::idToken() {
  // Must come first: the code below and exchangeCode dereference config_.
  if (!config_) return Pending<std::string>::Ready(OAuthError("failed", "Google sign-in is not configured"));
  auto a = std::make_shared<Attempt>();
  a->verifier = NewCodeVerifier();
  a->server = std::make_unique<QTcpServer>();
  if (!a->server->listen(QHostAddress::LocalHost, 0)) {
    return Pending<std::string>::Ready(Error::New("loopback listener: " + a->server->errorString().toStdString()));
  }
  a->redirect = "http://127.0.0.1:" + std::to_string(a->server->serverPort()) + "/";
  // 32 random bytes become 43 base64url characters (256 bits at 6 per character, rounded up).
  QByteArray state(32, '\0');
  for (char& c : state) c = static_cast<char>(QRandomGenerator::system()->bounded(256));
  a->state = Base64UrlNoPad(state);
  // A bare pointer, since the server belongs to the Attempt: a shared one in the server's own
  // connection would form a cycle and keep both alive.
  Attempt* raw = a.get();
  QObject::connect(a->server.get(), &QTcpServer::newConnection, a->server.get(), [raw] {
    // One signal may stand for several waiting connections, so take them until none is left.
    while (QTcpSocket* s = raw->server->nextPendingConnection()) {
      // Only this machine: the listener is bound to 127.0.0.1 alone.
      raw->Serve(s);
    }
  });

  QUrl url(QString::fromStdString(config_->authorizationEndpoint));
  // Starts from the endpoint's own query, so parameters configured there are kept.
  QUrlQuery q(url);
  for (const auto& [k, v] : std::initializer_list<std::pair<const char*, std::string>>{
           {"client_id", config_->clientId},
           {"redirect_uri", a->redirect},
           {"response_type", "code"},
           {"scope", "openid email profile"},
           {"code_challenge", CodeChallenge(a->verifier)},
           {"code_challenge_method", "S256"},
           {"state", a->state}}) {
    // Values are encoded before they are added, so "openid email profile" goes out as
    // openid%20email%20profile and a '&' in a value cannot split it.
    q.addQueryItem(QString::fromUtf8(k), QString::fromStdString(v).toUtf8().toPercentEncoding());
  }
  url.setQuery(q.query(QUrl::FullyEncoded), QUrl::StrictMode);
  // A successful launch completes nothing; the wait goes on until the redirect or the timer.
  launcher_.open(url).Then([a](const Result<bool>& opened) {
    if (!opened.ok()) return a->callback(OAuthError("failed", "could not open the browser: " + opened.error().Message()));
    if (!*opened) a->callback(OAuthError("failed", "could not open the browser"));
  });
  const util::UiClock::TimerId timer =
      clock_.After(kWait, [a] { a->callback(OAuthError("canceled", "timed out waiting for the browser")); });

  // Runs for every outcome, so the timer and the port are released on failure too. The window is
  // brought back when a code has come, before the exchange starts. Whatever goes wrong in the
  // exchange reaches the caller as one "failed" error; the details are in the log.
  return a->callback.pending().Then([this, a, timer](const Result<std::string>& code) -> Pending<std::string> {
    clock_.Cancel(timer);
    a->Teardown();
    if (!code.ok()) return Pending<std::string>::Ready(code.error());
    if (refocus_) refocus_();
    return exchangeCode(*code, a->redirect, a->verifier).Then([](const Result<std::string>& t) -> Result<std::string> {
      if (!t.ok() || t->empty()) return OAuthError("failed", "Google did not return an id_token");
      return *t;
    });
  });
}

// Posts the code with the verifier and the same redirect as before. HTTP and parsing failures are
// logged and become an empty string, which idToken turns into its error; a timeout comes through
// as an error.
Pending<std::string> GoogleOAuth::exchangeCode(const std::string& code, const std::string& redirect,
                                               const std::string& verifier) {
  auto net = std::make_shared<QNetworkAccessManager>();
  QNetworkRequest req{QUrl(QString::fromStdString(config_->tokenEndpoint))};
  req.setRawHeader("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  if (!extraRoots_.isEmpty()) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Adds to the default roots instead of replacing them.
    tls.addCaCertificates(extraRoots_);
    req.setSslConfiguration(tls);
  }
  QByteArray form;
  for (const auto& [k, v] : std::initializer_list<std::pair<const char*, std::string>>{
           {"code", code},
           {"client_id", config_->clientId},
           {"client_secret", config_->clientSecret},
           {"redirect_uri", redirect},
           {"grant_type", "authorization_code"},
           {"code_verifier", verifier}}) {
    if (!form.isEmpty()) form += '&';
    form += QByteArray(k) + '=' + QByteArray::fromStdString(v).toPercentEncoding();
  }
  QNetworkReply* reply = net->post(req, form);
  util::Completer<std::string> complete;
  // The client is the handler's context: once it is destroyed, as after a timeout, the handler no
  // longer runs and complete is not called late.
  QObject::connect(reply, &QNetworkReply::finished, net.get(), [reply, complete] {
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const std::string body = reply->readAll().toStdString();
    // No status code means that no HTTP response came, for instance because the connection or TLS
    // failed.
    if (!status.isValid()) {
      util::Log().Error("google token exchange error: " + reply->errorString().toStdString());
      return complete(std::string());
    }
    if (status.toInt() != 200) {
      util::Log().Warning("google token exchange failed: HTTP " + std::to_string(status.toInt()) + ": " + body);
      return complete(std::string());
    }
    Result<util::Json> doc = util::ParseJson(body);
    if (!doc.ok() || !doc->is_object()) {
      util::Log().Error("google token exchange error: the reply is not a JSON object");
      return complete(std::string());
    }
    Result<std::string> token = util::StringOr(*doc, "id_token", "");
    complete(token.ok() ? *token : std::string());
  });
  // The client goes once the exchange has ended, in every case.
  return util::WithTimeout(clock_, complete.pending(), std::chrono::seconds(15))
      .Then([net](const Result<std::string>& r) -> Result<std::string> {
        if (!r.ok()) util::Log().Error("google token exchange error: " + r.error().Message());
        return r;
      });
}

}  // namespace velmora::services
