#include "net/qvhttpproxy/qvhttpproxy.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>

#include "base/mutex.h"
#include "base/time.h"
#include "net/netio/host_port.h"
#include "net/qvhttpproxy/envproxy.h"

namespace halvern::qvhttpproxy {
namespace {

struct State {
  Mutex mu;
  std::optional<EnvConfig> config HV_GUARDED_BY(mu);
  std::shared_ptr<const EnvChooser> chooser HV_GUARDED_BY(mu);
  Time no_proxy_until HV_GUARDED_BY(mu);

  Mutex log_mu;
  std::set<std::string> announced HV_GUARDED_BY(log_mu);
  logger::Logf logf HV_GUARDED_BY(log_mu) = logger::FromLines([](std::string_view line) {
    std::cerr << line << std::endl;
  });
};

State& S() {
  static State* s = new State;
  return *s;
}

logger::Logf Log() {
  MutexLock l(S().log_mu);
  return S().logf;
}

std::shared_ptr<const EnvChooser> GetProxyFunc() {
  State& s = S();
  MutexLock l(s.mu);
  if (!s.config) s.config = ConfigFromEnvironment();
  if (!s.chooser) s.chooser = std::make_shared<EnvChooser>(*s.config);
  return s.chooser;
}

void Announce(const httpclient::URL& proxy, const httpclient::URL& for_url) {
  std::string text = proxy.String();
  {
    MutexLock l(S().log_mu);
    if (!S().announced.insert(text).second) return;
  }
  Log()("qvhttpproxy: using proxy %q for URL: %q", proxy.Redacted(), for_url.Redacted());
}

// "127.0.0.1:port" and "[::1]:port" become "localhost:port".
std::string NormalizeSelf(const std::string& addr) {
  auto hp = netio::SplitHostPort(addr);
  if (hp.ok() && (hp->first == "127.0.0.1" || hp->first == "::1")) return "localhost:" + hp->second;
  return addr;
}

}  // namespace

Result<std::optional<httpclient::URL>> ProxyFromEnvironment(const httpclient::Request& req) {
  Result<std::optional<httpclient::URL>> chosen = GetProxyFunc()->ForURL(req.url);
  if (chosen.ok() && *chosen) {
    Announce(**chosen, req.url);
    return chosen;
  }
  {
    State& s = S();
    MutexLock l(s.mu);
    if (s.no_proxy_until.After(Time::Now())) return std::optional<httpclient::URL>();
  }
  return chosen;
}

void InvalidateCache() {
  State& s = S();
  MutexLock l(s.mu);
  s.no_proxy_until = Time();
}

void SetSelfProxy(const std::vector<std::string>& addrs) {
  std::vector<std::string> skipped;
  {
    State& s = S();
    MutexLock l(s.mu);
    if (!s.config) s.config = ConfigFromEnvironment();
    std::string http = NormalizeSelf(s.config->http_proxy), https = NormalizeSelf(s.config->https_proxy);
    for (const std::string& addr : addrs) {
      std::string self = NormalizeSelf(addr);
      if (!http.empty() && http == self) {
        skipped.push_back(Sprintf("qvhttpproxy: skipping HTTP_PROXY pointing to self: %q", addr));
        s.config->http_proxy.clear();
      }
      if (!https.empty() && https == self) {
        skipped.push_back(Sprintf("qvhttpproxy: skipping HTTPS_PROXY pointing to self: %q", addr));
        s.config->https_proxy.clear();
      }
    }
    s.chooser.reset();
  }
  logger::Logf logf = Log();
  for (const std::string& line : skipped) logf("%s", line);
}

Result<std::string> GetAuthHeader(const httpclient::URL& proxy) {
  if (const char* fake = std::getenv("QV_DEBUG_FAKE_PROXY_AUTH"); fake && *fake) return std::string(fake);
  if (proxy.has_user && proxy.has_password) return httpclient::BasicAuth(proxy.username, proxy.password);
  return std::string();
}

void SetTransportGetProxyConnectHeader(httpclient::Transport& t) {
  t.get_proxy_connect_header = [](const Context&, const httpclient::URL& proxy,
                                  std::string_view) -> Result<httpapi::Header> {
    httpapi::Header h;
    Result<std::string> auth = GetAuthHeader(proxy);
    if (!auth.ok()) {
      Log()("failed to get proxy Auth header for %v; ignoring: %v", proxy.Redacted(), auth.error());
    } else if (!auth->empty()) {
      h.Set("Proxy-Authorization", *auth);
    }
    return h;
  };
  t.on_proxy_connect_response = [](const Context&, const httpclient::URL& proxy, const httpclient::Request& connect,
                                   const httpclient::Response& res) -> Error {
    std::string auth = connect.header.Get("Proxy-Authorization");
    Log()("qvhttpproxy: CONNECT via %s to %s: sent Proxy-Authorization: %v (%d bytes); response: %s", proxy.Redacted(),
          connect.url.host, !auth.empty(), auth.size(), res.status);
    return Error();
  };
}

void SetLogf(logger::Logf logf) {
  MutexLock l(S().log_mu);
  S().logf = std::move(logf);
}

namespace qvhttpproxy_internal {

void ResetForTest() {
  State& s = S();
  {
    MutexLock l(s.mu);
    s.config.reset();
    s.chooser.reset();
    s.no_proxy_until = Time();
  }
  MutexLock l(s.log_mu);
  s.announced.clear();
}

}  // namespace qvhttpproxy_internal

}  // namespace halvern::qvhttpproxy
