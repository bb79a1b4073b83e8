#include "net/netns/socks5.h"

#include <charconv>
#include <vector>

#include "base/ascii.h"
#include "base/sprintf.h"

namespace halvern::netns {
namespace {

Result<uint16_t> ParsePort(std::string_view s) {
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return Errorf("invalid port %q", s);
  return port;
}

// Splits "host:port" and "[v6]:port".
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Errorf("missing port in address %q", address);
  HV_ASSIGN_OR_RETURN(uint16_t port, ParsePort(address.substr(colon + 1)));
  std::string_view host = address.substr(0, colon);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  return std::make_pair(std::string(host), port);
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int v = 0;
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16).ptr == s.data() + i + 3) {
      out += static_cast<char>(v);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

const char* ReplyText(uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown code";
  }
}

Error WriteAll(netio::Conn& c, const std::vector<uint8_t>& b) {
  auto r = c.Write(std::span<const uint8_t>(b));
  return r.ok() ? Error() : r.error();
}

}  // namespace

std::optional<SocksProxy> ParseSocksURL(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, sep);
  if (scheme != "socks5" && scheme != "socks5h") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  SocksProxy p;
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = rest.substr(0, at);
    const size_t colon = info.find(':');
    p.user = PercentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) p.password = PercentDecode(info.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  std::string_view host = rest;
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return std::nullopt;
  } else if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    rest = rest.substr(colon);
  } else {
    rest = {};
  }
  if (host.empty()) return std::nullopt;
  if (rest.size() > 1) {
    auto port = ParsePort(rest.substr(1));
    if (!port.ok()) return std::nullopt;
    p.port = *port;
  }
  p.host = std::string(host);
  return p;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host) {
  auto ip = netip::ParseAddr(host);
  while (!no_proxy.empty()) {
    const size_t comma = no_proxy.find(',');
    std::string_view entry = no_proxy.substr(0, comma);
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    entry = ascii::Trim(entry, " ");
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (ip.ok()) {
      if (auto p = netip::ParsePrefix(entry); p.ok() && p->Contains(*ip)) return true;
      if (auto a = netip::ParseAddr(entry); a.ok() && *a == *ip) return true;
      continue;
    }
    if (entry.starts_with(".")) entry.remove_prefix(1);
    if (host == entry || (host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')) return true;
  }
  return false;
}

Result<std::shared_ptr<netio::Conn>> SocksDialer::DialContext(const Context& ctx, std::string_view network,
                                                              std::string_view address) {
  if (!network.starts_with("tcp")) return Errorf("socks5: network %s not supported", network);
  HV_ASSIGN_OR_RETURN(auto dest, SplitHostPort(address));
  if (!no_proxy_.empty() && NoProxyMatches(no_proxy_, dest.first)) return forward_->DialContext(ctx, network, address);
  const std::string proxy_addr =
      proxy_.host.find(':') != std::string::npos ? Sprintf("[%s]:%d", proxy_.host, proxy_.port)
                                                 : Sprintf("%s:%d", proxy_.host, proxy_.port);
  HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::Conn> c, forward_->DialContext(ctx, "tcp", proxy_addr));
  // The handshake may not outlive the caller's context.
  auto stop = AfterFunc(ctx, [c] { (void)c->Close(); });
  Error err = Handshake(*c, address);
  stop();
  if (Error ce = ctx.Err()) err = ce;
  if (err) {
    (void)c->Close();
    return Errorf("socks connect %s %s via %s: %w", network, address, proxy_addr, err);
  }
  return c;
}

Error SocksDialer::Handshake(netio::Conn& c, std::string_view address) {
  HV_ASSIGN_OR_RETURN(auto dest, SplitHostPort(address));
  const bool auth = proxy_.user.has_value();
  std::vector<uint8_t> hello = {5, 1, 0};
  if (auth) hello = {5, 2, 0, 2};
  HV_RETURN_IF_ERROR(WriteAll(c, hello));
  uint8_t choice[2];
  HV_RETURN_IF_ERROR(netio::ReadFull(c, choice));
  if (choice[0] != 5) return Errorf("unexpected protocol version %d", choice[0]);
  if (choice[1] == 2 && auth) {
    const std::string& user = *proxy_.user;
    const std::string pass = proxy_.password.value_or("");
    if (user.empty() || user.size() > 255 || pass.size() > 255) return Errorf("invalid user name or password");
    std::vector<uint8_t> req = {1, static_cast<uint8_t>(user.size())};
    req.insert(req.end(), user.begin(), user.end());
    req.push_back(static_cast<uint8_t>(pass.size()));
    req.insert(req.end(), pass.begin(), pass.end());
    HV_RETURN_IF_ERROR(WriteAll(c, req));
    uint8_t status[2];
    HV_RETURN_IF_ERROR(netio::ReadFull(c, status));
    if (status[1] != 0) return Errorf("username/password authentication failed");
  } else if (choice[1] != 0) {
    return Errorf("no acceptable authentication methods");
  }

  std::vector<uint8_t> req = {5, 1, 0};
  if (auto ip = netip::ParseAddr(dest.first); ip.ok()) {
    const netip::Addr a = ip->Unmap();
    if (a.Is4()) {
      req.push_back(1);
      auto b = a.As4();
      req.insert(req.end(), b.begin(), b.end());
    } else {
      req.push_back(4);
      auto b = a.As16();
      req.insert(req.end(), b.begin(), b.end());
    }
  } else {
    if (dest.first.empty() || dest.first.size() > 255) return Errorf("invalid host name %q", dest.first);
    req.push_back(3);
    req.push_back(static_cast<uint8_t>(dest.first.size()));
    req.insert(req.end(), dest.first.begin(), dest.first.end());
  }
  req.push_back(static_cast<uint8_t>(dest.second >> 8));
  req.push_back(static_cast<uint8_t>(dest.second));
  HV_RETURN_IF_ERROR(WriteAll(c, req));

  uint8_t head[4];
  HV_RETURN_IF_ERROR(netio::ReadFull(c, head));
  if (head[0] != 5) return Errorf("unexpected protocol version %d", head[0]);
  if (head[1] != 0) return Errorf("proxy refused: %s", ReplyText(head[1]));
  size_t skip = 0;
  switch (head[3]) {
    case 1: skip = 4; break;
    case 4: skip = 16; break;
    case 3: {
      uint8_t n;
      HV_RETURN_IF_ERROR(netio::ReadFull(c, std::span<uint8_t>(&n, 1)));
      skip = n;
      break;
    }
    default:
      return Errorf("unknown address type %d", head[3]);
  }
  std::vector<uint8_t> bound(skip + 2);
  return netio::ReadFull(c, bound);
}

}  // namespace halvern::netns
