// File: net/qvhttpproxy/envproxy.h
//
// The environment-driven proxy chooser: HTTP_PROXY, HTTPS_PROXY and
// NO_PROXY (upper case first, then lower case) and REQUEST_METHOD.
//
// For a request URL the chooser picks the proxy of its scheme, unless the
// destination is loopback ("localhost" or a loopback address) or matches a
// NO_PROXY entry: "*" (everything), an IP address or CIDR prefix, a host name
// (itself and its subdomains; "*.x" and ".x" mean subdomains only), each
// optionally with ":port". In a CGI process (REQUEST_METHOD set) the
// request's Proxy header may have come from a client, so HTTP_PROXY is
// refused with an error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/httpclient/url.h"
#include "net/netip/netip.h"

namespace halvern::qvhttpproxy {

struct EnvConfig {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  bool cgi = false;
};

// Reads the variables now.
EnvConfig ConfigFromEnvironment();

// The chooser for one configuration; immutable, usable from any task.
class EnvChooser {
 public:
  explicit EnvChooser(const EnvConfig& config);
  // The proxy for a request URL, or none; an error for a proxy setting that
  // is not a URL or one refused in a CGI process.
  Result<std::optional<httpclient::URL>> ForURL(const httpclient::URL& url) const;

 private:
  struct HostRule {
    std::string suffix;  // ".example.com"
    std::string port;    // "" for any
    bool match_host;     // "example.com" itself matches too
  };
  struct IPRule {
    netip::Addr ip;
    std::string port;
  };
  void AddNoProxyEntry(std::string entry);
  bool UseProxy(const std::string& addr) const;

  Result<std::optional<httpclient::URL>> http_;
  Result<std::optional<httpclient::URL>> https_;
  bool cgi_;
  bool match_all_ = false;
  std::vector<netip::Prefix> cidrs_;
  std::vector<IPRule> ips_;
  std::vector<HostRule> hosts_;
};

}  // namespace halvern::qvhttpproxy
