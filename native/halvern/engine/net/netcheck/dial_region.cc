/*
 * Picks a region's first usable relay node, opens TCP to it and runs the TLS handshake on top. A
 * failure after the TCP dial closes the raw connection, since the caller then receives nothing to
 * close. When ctx has ended, its error replaces the dial or handshake error.
 */
#include "net/netcheck/dial_region.h"

#include "base/sprintf.h"
#include "net/netns/netns.h"

namespace halvern::netcheck {

namespace {

constexpr int kDefaultRelayPort = 443;

const corvcfg::ZUZUNode* RelayNode(const corvcfg::ZUZURegion& reg) {
  if (!reg.Nodes) return nullptr;
  for (const auto& n : *reg.Nodes) {
    // Points into reg, so it is valid only while reg lives.
    if (n && !n->STUNOnly) return &*n;
  }
  return nullptr;
}

// "host:port" of the node: its IPv4 literal, else its IPv6 one, else its
// host name.
std::string DialAddress(const corvcfg::ZUZUNode& n) {
  const int port = n.ZUZUPort ? n.ZUZUPort : kDefaultRelayPort;
  for (const std::string* field : {&n.IPv4, &n.IPv6}) {
    if (auto a = netip::ParseAddr(*field); a.ok()) return netip::AddrPort(*a, static_cast<uint16_t>(port)).String();
  }
  return Sprintf("%s:%d", n.HostName, port);
}

}  // namespace

Result<RegionConn> RegionDialer::DialRegionTLS(const Context& ctx, const corvcfg::ZUZURegion& reg) const {
  const corvcfg::ZUZUNode* n = RelayNode(reg);
  if (!n) return Errorf("dialRegion(%d): no relay nodes", reg.RegionID.value());
  auto raw = netns::NewDialer(logf, mon)->DialContext(ctx, "tcp", DialAddress(*n));
  if (!raw.ok()) {
    if (ctx.IsDone()) return ctx.Err();
    return Errorf("dialRegion(%d): %w", reg.RegionID.value(), raw.error());
  }
  tlsconn::Config cfg;
  cfg.root_cas = roots;
  // The certificate is checked against a name even when the dial went to a literal address.
  cfg.server_name = n->CertName.empty() ? n->HostName : n->CertName;
  auto tls = tlsconn::Client(*raw, cfg);
  if (!tls.ok()) {
    (void)(*raw)->Close();
    return tls.error();
  }
  if (Error err = (*tls)->Handshake(ctx)) {
    (void)(*raw)->Close();
    return ctx.IsDone() ? ctx.Err() : err;
  }
  // The node is copied, so the result does not depend on reg.
  return RegionConn{*tls, *raw, *n};
}

}  // namespace halvern::netcheck
