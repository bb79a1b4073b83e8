// The socket protector and NativeHTTP.
#include <cctype>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/on_exit.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/protect.h"
#include "net/httpclient/message.h"
#include "net/httpclient/url.h"
#include "net/netio/dialer.h"
#include "net/netns/netns.h"

namespace halvern::bridge {
namespace {

constexpr size_t kMaxNativeBody = 2 * 1024 * 1024;
constexpr int kMaxRedirects = 10;
constexpr Duration kNativeLimit = std::chrono::seconds(10);

Mutex g_protector_mu;
std::shared_ptr<SocketProtector> g_protector HV_GUARDED_BY(g_protector_mu);

// Scheme, host and path: never the query or user information.
std::string ShownURL(const std::string& url) {
  Result<httpclient::URL> u = httpclient::ParseURL(url);
  if (!u.ok()) return "<unparsable URL>";
  return u->scheme + "://" + u->host + u->path;
}

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr)) return false;
  }
  return true;
}

// The target of a redirect, resolved against the URL it came from.
Result<std::string> ResolveLocation(const httpclient::URL& base, const std::string& loc) {
  if (loc.find("://") != std::string::npos) return loc;
  if (loc.starts_with("//")) return base.scheme + ":" + loc;
  if (loc.starts_with("/")) return base.scheme + "://" + base.host + loc;
  std::string dir = base.path.empty() ? "/" : base.path.substr(0, base.path.rfind('/') + 1);
  return base.scheme + "://" + base.host + dir + loc;
}

}  // namespace

void SetAndroidProtector(std::shared_ptr<SocketProtector> p) {
  const bool set = p != nullptr;
  // The engine's own sockets: every one it makes from now on.
  netns::SetSocketProtector(set ? netns::SocketProtector([p](int fd) { return p->Protect(fd); }) : nullptr);
  {
    MutexLock l(g_protector_mu);
    g_protector = std::move(p);
  }
  ProcessLog(set ? "halvern: global HTTP transport overridden (VPN bypass active)"
                 : "halvern: protector removed, global HTTP bypass disabled");
}

std::shared_ptr<SocketProtector> LoadAndroidProtector() {
  MutexLock l(g_protector_mu);
  return g_protector;
}

netio::Control ProtectHook(std::shared_ptr<SocketProtector> p) {
  return [p = std::move(p)](std::string_view, std::string_view, int fd) { return p->Protect(fd); };
}

std::unique_ptr<httpclient::Transport> newHTTPClient() {
  netio::Dialer d;
  d.timeout = std::chrono::seconds(10);
  d.keep_alive = std::chrono::seconds(30);
  if (std::shared_ptr<SocketProtector> p = LoadAndroidProtector()) {
    d.control = ProtectHook(p);
    if (std::vector<std::string> servers = LoadSystemDNS(); !servers.empty()) {
      d.resolver = NewProtectedResolver(std::move(servers), /*trim=*/false, std::move(p));
    }
  }
  auto t = std::make_unique<httpclient::Transport>();
  t->dial_context = [d](const Context& ctx, std::string_view network, std::string_view address) {
    return d.DialContext(ctx, network, address);
  };
  t->disable_keep_alives = true;
  return t;
}

namespace {

// The caller's extra request headers: a JSON object of texts, else none.
httpapi::Header ExtraHeaders(const std::string& headers_json) {
  httpapi::Header extra;
  if (headers_json.empty()) return extra;
  nlohmann::json h = nlohmann::json::parse(headers_json, nullptr, false);
  bool all_text = h.is_object();
  if (all_text) {
    for (auto it = h.begin(); it != h.end(); ++it) all_text = all_text && it->is_string();
  }
  if (all_text) {
    for (auto it = h.begin(); it != h.end(); ++it) extra.Set(httpapi::CanonicalHeaderKey(it.key()), it->get<std::string>());
  }
  return extra;
}

// The answer's body up to kMaxNativeBody (*truncated beyond); the read's
// error other than the end of the stream.
Error ReadCappedBody(httpclient::Response& res, std::string* data, bool* truncated) {
  uint8_t buf[32 * 1024];
  for (;;) {
    Result<size_t> n = res.body->Read(buf);
    if (!n.ok()) return Is(n.error(), netio::ErrEOF()) ? Error() : n.error();
    if (*n == 0) continue;
    const size_t room = kMaxNativeBody - data->size();
    if (*n > room) {
      data->append(reinterpret_cast<const char*>(buf), room);
      *truncated = true;
      return Error();
    }
    data->append(reinterpret_cast<const char*>(buf), *n);
  }
}

}  // namespace

std::string Bridge::NativeHTTP(const std::string& method_in, const std::string& url, const std::string& headers_json,
                               const std::string& body) {
  const std::string method = method_in.empty() ? "GET" : method_in;
  // The URL as logged: its query may carry secrets.
  const std::string shown = ShownURL(url);
  ProcessLog(Sprintf("halvern: NativeHTTP: %s %s", method, shown));
  auto fail = [&](const std::string& msg) {
    ProcessLog(Sprintf("halvern: NativeHTTP: FAIL %s %s: %s", method, shown, msg));
    nlohmann::ordered_json j;
    j["ok"] = false;
    j["error"] = msg;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  if (url.empty()) return fail("url is required");
  if (!ValidMethod(method)) return fail(Sprintf("net/http: invalid method %q", method));
  const httpapi::Header extra = ExtraHeaders(headers_json);
  auto [ctx, cancel] = WithTimeout(Background(), kNativeLimit);
  const OnExit cancel_at_end(cancel);
  std::unique_ptr<httpclient::Transport> transport = newHTTPClient();

  std::string cur_method = method;
  std::string cur_url = url;
  bool send_body = !body.empty();
  httpclient::Response res;
  for (int hop = 0;; ++hop) {
    Result<httpclient::Request> req = httpclient::NewRequest(ctx, cur_method, cur_url);
    if (!req.ok()) return fail(req.error().Message());
    if (req->url.scheme != "http" && req->url.scheme != "https") {
      return fail(Sprintf("unsupported protocol scheme %q", req->url.scheme));
    }
    for (const auto& [name, values] : extra.Fields()) req->header.SetValues(name, values);
    if (send_body) {
      req->body = httpapi::StringBody(body);
      req->content_length = static_cast<int64_t>(body.size());
    }
    const httpclient::URL at = req->url;
    Result<httpclient::Response> r = transport->RoundTrip(std::move(*req));
    // The URL in an error is the logged form too.
    if (!r.ok()) return fail(Sprintf("%s %s: %s", cur_method, ShownURL(cur_url), r.error().Message()));
    res = std::move(*r);
    const int code = res.status_code;
    const std::string loc = res.header.Get("Location");
    if (!(code == 301 || code == 302 || code == 303 || code == 307 || code == 308) || loc.empty()) break;
    if (hop + 1 > kMaxRedirects) {
      (void)res.body->Close();
      return fail(Sprintf("%s %s: stopped after %d redirects", cur_method, ShownURL(cur_url), kMaxRedirects));
    }
    (void)res.body->Close();
    Result<std::string> next = ResolveLocation(at, loc);
    if (!next.ok()) return fail(next.error().Message());
    cur_url = *next;
    if (code == 301 || code == 302 || code == 303) {
      if (cur_method != "GET" && cur_method != "HEAD") cur_method = "GET";
      send_body = false;
    }
  }
  std::string data;
  bool truncated = false;
  const Error read_err = ReadCappedBody(res, &data, &truncated);
  (void)res.body->Close();
  if (read_err) return fail(Sprintf("read response: %v", read_err));
  nlohmann::ordered_json j;
  j["status"] = res.status_code;
  j["body"] = data;
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& [name, values] : res.header.Fields()) {
    if (!values.empty()) headers[httpapi::CanonicalHeaderKey(name)] = values.front();
  }
  j["headers"] = headers;
  if (truncated) j["truncated"] = true;
  ProcessLog(Sprintf("halvern: NativeHTTP: OK %s %s → %d (%d bytes)", method, shown,
                     static_cast<int64_t>(res.status_code), static_cast<int64_t>(data.size())));
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace halvern::bridge
