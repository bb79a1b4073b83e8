#include "net/qvhttpproxy/envproxy.h"

#include <cstdlib>
#include <string_view>
#include <tuple>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "net/netio/host_port.h"

namespace halvern::qvhttpproxy {
namespace {

std::string Getenv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return "";
}

// A proxy setting is a URL, or a bare "host[:port]" meaning an HTTP proxy.
Result<std::optional<httpclient::URL>> ParseProxy(const std::string& text) {
  if (text.empty()) return std::optional<httpclient::URL>();
  bool has_scheme = text.find("://") != std::string::npos;
  Result<httpclient::URL> u = httpclient::ParseURL(has_scheme ? text : "http://" + text);
  if (!u.ok()) return Errorf("invalid proxy address %q: %w", text, u.error());
  if (u->host.empty()) return Errorf("invalid proxy address %q: no host", text);
  return std::optional<httpclient::URL>(*u);
}

}  // namespace

EnvConfig ConfigFromEnvironment() {
  return EnvConfig{
      Getenv("HTTP_PROXY", "http_proxy"),
      Getenv("HTTPS_PROXY", "https_proxy"),
      Getenv("NO_PROXY", "no_proxy"),
      std::getenv("REQUEST_METHOD") != nullptr && *std::getenv("REQUEST_METHOD") != '\0',
  };
}

EnvChooser::EnvChooser(const EnvConfig& config)
    : http_(ParseProxy(config.http_proxy)), https_(ParseProxy(config.https_proxy)), cgi_(config.cgi) {
  std::string_view rest = config.no_proxy;
  for (bool more = true; more && !match_all_;) {
    size_t comma = rest.find(',');
    more = comma != std::string_view::npos;
    AddNoProxyEntry(ascii::Lower(ascii::TrimSpace(rest.substr(0, comma))));
    if (more) rest.remove_prefix(comma + 1);
  }
}

void EnvChooser::AddNoProxyEntry(std::string entry) {
  if (entry.empty()) return;
  if (entry == "*") {
    match_all_ = true;
    return;
  }
  if (Result<netip::Prefix> p = netip::ParsePrefix(entry); p.ok()) {
    cidrs_.push_back(p->Masked());
    return;
  }
  std::string host = entry, port;
  if (auto hp = netio::SplitHostPort(entry); hp.ok()) std::tie(host, port) = *hp;
  if (Result<netip::Addr> ip = netip::ParseAddr(host); ip.ok()) {
    ips_.push_back({*ip, port});
    return;
  }
  if (host.empty()) return;
  if (host.rfind("*.", 0) == 0) host = host.substr(1);
  bool match_host = host.front() != '.';
  hosts_.push_back({match_host ? "." + host : host, port, match_host});
}

bool EnvChooser::UseProxy(const std::string& addr) const {
  if (match_all_) return false;
  auto hp = netio::SplitHostPort(addr);
  if (!hp.ok()) return true;
  const auto& [host, port] = *hp;
  if (host == "localhost") return false;
  Result<netip::Addr> ip = netip::ParseAddr(host);
  if (ip.ok()) {
    if (ip->IsLoopback() || ip->Unmap().IsLoopback()) return false;
    for (const netip::Prefix& p : cidrs_) {
      if (p.Contains(ip->Unmap()) || p.Contains(*ip)) return false;
    }
    for (const IPRule& r : ips_) {
      if (r.ip.Unmap() == ip->Unmap() && (r.port.empty() || r.port == port)) return false;
    }
  }
  for (const HostRule& r : hosts_) {
    bool suffix =
        host.size() >= r.suffix.size() && host.compare(host.size() - r.suffix.size(), r.suffix.size(), r.suffix) == 0;
    if ((suffix || (r.match_host && host == r.suffix.substr(1))) && (r.port.empty() || r.port == port)) return false;
  }
  return true;
}

Result<std::optional<httpclient::URL>> EnvChooser::ForURL(const httpclient::URL& url) const {
  const Result<std::optional<httpclient::URL>>* proxy = nullptr;
  if (url.scheme == "https") {
    proxy = &https_;
  } else if (url.scheme == "http") {
    proxy = &http_;
    if (cgi_ && (!proxy->ok() || proxy->value())) {
      return Error::New("refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  if (!proxy || (proxy->ok() && !proxy->value())) return std::optional<httpclient::URL>();
  if (!UseProxy(url.CanonicalAddr())) return std::optional<httpclient::URL>();
  return *proxy;
}

}  // namespace halvern::qvhttpproxy
