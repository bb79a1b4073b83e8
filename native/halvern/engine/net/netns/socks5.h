// File: net/netns/socks5.h
//
// A SOCKS5 client (RFC 1928, CONNECT only) with user name and password
// authentication (RFC 1929), and the environment proxy settings that select
// it (ALL_PROXY with NO_PROXY).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/netns/netns.h"

namespace halvern::netns {

struct SocksProxy {
  std::string host;  // IP literal or name, as the URL gave it
  uint16_t port = 1080;
  std::optional<std::string> user, password;
};

// The proxy an ALL_PROXY value names; none when it is empty, not a URL or
// of a scheme other than "socks5" and "socks5h".
std::optional<SocksProxy> ParseSocksURL(std::string_view url);

// Whether NO_PROXY (comma-separated: "*", host names with their subdomains,
// IP addresses, CIDR prefixes) lists the destination host.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host);

class SocksDialer final : public Dialer {
 public:
  // Connections to the proxy, and to destinations that no_proxy lists, go
  // through `forward`.
  SocksDialer(SocksProxy proxy, std::shared_ptr<Dialer> forward, std::string no_proxy)
      : proxy_(std::move(proxy)), forward_(std::move(forward)), no_proxy_(std::move(no_proxy)) {}

  Result<std::shared_ptr<netio::Conn>> DialContext(const Context& ctx, std::string_view network,
                                                   std::string_view address) override;

 private:
  Error Handshake(netio::Conn& c, std::string_view address);

  const SocksProxy proxy_;
  const std::shared_ptr<Dialer> forward_;
  const std::string no_proxy_;
};

}  // namespace halvern::netns
