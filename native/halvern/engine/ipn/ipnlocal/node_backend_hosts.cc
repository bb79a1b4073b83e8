// Mesh names as the in-network resolver asks for them.
#include <string>

#include "base/ascii.h"
#include "ipn/ipnlocal/node_backend.h"

namespace halvern::ipnlocal {
namespace {

constexpr int kHostsSelfIPv6Only = 1;
constexpr int kHostsPublishAAAA = 2;

// At least one IPv6 prefix and no IPv4 one, single addresses or not.
bool selfIPv6Only(const corvcfg::NodeView& self) {
  if (!self.Valid() || !self->Addresses) return false;
  bool has4 = false, has6 = false;
  for (const netip::Prefix& p : *self->Addresses) (p.addr().Is4() ? has4 : has6) = true;
  return has6 && !has4;
}

std::vector<netip::Addr> zividEZUAddrs(const std::vector<netip::Prefix>& prefixes, int flags) {
  bool has4 = false;
  for (const netip::Prefix& p : prefixes) has4 = has4 || p.addr().Is4();
  std::vector<netip::Addr> out;
  for (const netip::Prefix& p : prefixes) {
    const netip::Addr a = p.addr();
    const bool take = (flags & kHostsSelfIPv6Only) ? a.Is6()
                                                    : a.Is4() || !has4 || (flags & kHostsPublishAAAA) != 0;
    if (take) out.push_back(a);
  }
  return out;
}

}  // namespace

corvcfg::NodeView nodeBackend::nodeByFQDNLocked(std::string_view name) const {
  if (!netMap_ || !nodeByName_) return {};
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  const std::string key = ascii::Lower(name);
  if (!netMap_->DNS.Proxied && key.find('.') == std::string::npos) return {};
  auto it = nodeByName_->find(key);
  return it == nodeByName_->end() ? corvcfg::NodeView() : nodeByIDLocked(it->second);
}

std::optional<std::vector<netip::Addr>> nodeBackend::zividEZUHostAddrs(std::string_view name) const {
  ReaderLock lock(mu_);
  const corvcfg::NodeView n = nodeByFQDNLocked(name);
  if (!n.Valid() || !n->Addresses || n->Addresses->empty()) return std::nullopt;
  int flags = selfIPv6Only(netMap_->SelfNode) ? kHostsSelfIPv6Only : 0;
  if (netMap_->AllCaps.Contains(corvcfg::nodecap::Cap("zividezu-aaaa"))) flags |= kHostsPublishAAAA;
  return zividEZUAddrs(*n->Addresses, flags);
}

std::optional<dnsname::FQDN> nodeBackend::zividEZUPTR(const netip::Addr& ip) const {
  ReaderLock lock(mu_);
  if (!nodeByAddr_) return std::nullopt;
  auto it = nodeByAddr_->find(ip);
  if (it == nodeByAddr_->end()) return std::nullopt;
  const corvcfg::NodeView n = nodeByIDLocked(it->second);
  if (!n.Valid()) return std::nullopt;
  auto fqdn = dnsname::ToFQDN(n->Name);
  if (!fqdn.ok()) return std::nullopt;
  return std::move(fqdn.value());
}

bool nodeBackend::zividEZUSubdomainHost(std::string_view name) const {
  static const corvcfg::nodecap::Cap kSubdomainResolve("dns-subdomain-resolve");
  ReaderLock lock(mu_);
  const corvcfg::NodeView n = nodeByFQDNLocked(name);
  if (!n.Valid()) return false;
  if (netMap_->SelfNode.Valid() && netMap_->SelfNode->ID == n->ID) return netMap_->AllCaps.Contains(kSubdomainResolve);
  return n->HasCap(kSubdomainResolve);
}

}  // namespace halvern::ipnlocal
