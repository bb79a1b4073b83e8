// The process-wide route tables and the URL helpers.
#include <map>

#include "base/check.h"
#include "base/sprintf.h"
#include "corvcfg/capability.h"
#include "ipn/peerapi/peerapi.h"

namespace halvern::peerapi {

namespace {

struct routeTables {
  std::map<std::string, RouteHandler> exact;
  std::map<std::string, RouteHandler> prefixes;
};

// Filled during start-up only, so reads need no lock.
routeTables& routes() {
  static routeTables* t = new routeTables();
  return *t;
}

// The peer's first single-address prefix of the wanted family.
netip::Addr firstSingleIP(const corvcfg::NodeView& n, bool want4) {
  if (!n.Valid() || !n->Addresses) return netip::Addr();
  for (const netip::Prefix& p : *n->Addresses) {
    if (p.IsSingleIP() && p.addr().Is4() == want4) return p.addr();
  }
  return netip::Addr();
}

}  // namespace

void RegisterPeerAPIHandler(const std::string& path, RouteHandler h) {
  auto& t = routes();
  if (t.exact.count(path) != 0) Fatal(Sprintf("duplicate PeerAPI handler %q", path));
  t.exact[path] = h;
  if (!path.empty() && path.back() == '/') t.prefixes[path] = std::move(h);
}

void RegisterPeerAPIPrefixHandler(const std::string& prefix, RouteHandler h) {
  auto& t = routes();
  if (t.prefixes.count(prefix) != 0) Fatal(Sprintf("duplicate PeerAPI handler %q", prefix));
  t.prefixes[prefix] = std::move(h);
}

const RouteHandler* LookupPeerAPIHandler(const std::string& path) {
  const auto& t = routes();
  auto it = t.exact.find(path);
  return it == t.exact.end() ? nullptr : &it->second;
}

const RouteHandler* LookupPeerAPIPrefixHandler(const std::string& path) {
  for (const auto& [prefix, h] : routes().prefixes) {
    if (path.starts_with(prefix)) return &h;
  }
  return nullptr;
}

const corvcfg::nodecap::Cap& CapDebug() {
  static const corvcfg::nodecap::Cap c(corvcfg::CapabilityName("debug"));
  return c;
}

const corvcfg::peercap::Cap& CapDebugPeer() {
  static const corvcfg::peercap::Cap c(corvcfg::CapabilityName("debug-peer"));
  return c;
}

const corvcfg::peercap::Cap& CapIngress() {
  static const corvcfg::peercap::Cap c(corvcfg::CapabilityName("ingress"));
  return c;
}

std::string PeerAPIURL(const netip::Addr& ip, uint16_t port) {
  if (port == 0 || !ip.IsValid()) return "";
  return "http://" + netip::AddrPort(ip, port).String();
}

std::pair<uint16_t, uint16_t> PeerAPIPorts(const corvcfg::NodeView& n) {
  uint16_t p4 = 0, p6 = 0;
  if (!n.Valid() || !n->Hostinfo.Valid()) return {0, 0};
  if (const auto& services = n->Hostinfo->Services) {
    for (const corvcfg::Service& s : *services) {
      if (s.Proto == corvcfg::ServiceProto("peerapi4")) p4 = s.Port;
      if (s.Proto == corvcfg::ServiceProto("peerapi6")) p6 = s.Port;
    }
  }
  return {p4, p6};
}

std::string PeerAPIBase(const netmap::NetworkMap* nm, const corvcfg::NodeView& peer) {
  if (nm == nullptr || !peer.Valid() || !peer->Hostinfo.Valid()) return "";
  bool have4 = false, have6 = false;
  for (const netip::Prefix& p : nm->GetAddresses()) {
    if (!p.IsSingleIP()) continue;
    (p.addr().Is4() ? have4 : have6) = true;
  }
  const auto [port4, port6] = PeerAPIPorts(peer);
  if (have4 && port4 != 0) return PeerAPIURL(firstSingleIP(peer, true), port4);
  if (have6 && port6 != 0) return PeerAPIURL(firstSingleIP(peer, false), port6);
  return "";
}

}  // namespace halvern::peerapi
