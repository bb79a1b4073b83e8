// Virtual services of the serve configuration: the list the coordination
// server asks for, its hash in the host information, and the predicate that
// tells the userspace stack which service connections to take.
#include <openssl/sha.h>

#include <algorithm>
#include <unordered_set>

#include "base/check.h"
#include "base/hex.h"
#include "base/mutex.h"
#include "base/sprintf.h"
#include "ipn/ipnlocal/local_backend.h"
#include "types/wire/codec.h"

namespace halvern::ipnlocal {

std::function<bool(uint16_t)> generateInterceptTCPPortFunc(std::vector<uint16_t>& ports) {
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  switch (ports.size()) {
    case 0:
      return [](uint16_t) { return false; };
    case 1:
      return [a = ports[0]](uint16_t p) { return p == a; };
    case 2:
      return [a = ports[0], b = ports[1]](uint16_t p) { return p == a || p == b; };
    case 3:
      return [a = ports[0], b = ports[1], c = ports[2]](uint16_t p) { return p == a || p == b || p == c; };
    default:
      break;
  }
  if (ports.size() <= 16) {
    return [list = ports](uint16_t p) { return std::find(list.begin(), list.end(), p) != list.end(); };
  }
  return [set = std::unordered_set<uint16_t>(ports.begin(), ports.end())](uint16_t p) { return set.contains(p); };
}

void LocalBackend::setVIPServicesTCPPortsInterceptedLocked(
    const std::map<corvcfg::ServiceName, std::vector<uint16_t>>& svcPorts) {
  if (svcPorts.empty()) {
    shouldInterceptVIPServicesTCPPortAtomic_.Store(std::make_shared<const VipPredicate>());
    return;
  }
  const auto nm = currentNode()->NetMap();
  if (!nm) {
    logf_("can't set intercept function for Service TCP Ports, netMap is nil");
    return;
  }
  const std::optional<corvcfg::ServiceIPMappings> addrs = nm->GetVIPServiceIPMap();
  if (!addrs || addrs->empty()) return;
  auto pred = std::make_shared<VipPredicate>();
  for (const auto& [name, ports] : svcPorts) {
    auto it = addrs->find(name);
    if (it == addrs->end() || !it->second || it->second->empty()) continue;
    std::vector<uint16_t> list = ports;
    auto test = generateInterceptTCPPortFunc(list);
    for (const netip::Addr& a : *it->second) pred->byAddr[a] = test;
  }
  shouldInterceptVIPServicesTCPPortAtomic_.Store(std::shared_ptr<const VipPredicate>(std::move(pred)));
}

std::vector<corvcfg::VIPService> LocalBackend::vipServicesFromPrefsLocked(const ipn::PrefsView& prefs) {
  std::map<corvcfg::ServiceName, corvcfg::VIPService> byName;
  if (serveConfig_.Valid()) {
    serveConfig_.Services().All([&](const corvcfg::ServiceName& name, const ipn::ServiceConfigView& svc) {
      if (!svc.Valid()) return;
      corvcfg::VIPService& v = byName[name];
      v.Name = name;
      if (auto ranges = svc.ServicePortRange(); !ranges.empty()) v.Ports = std::move(ranges);
    });
  }
  if (prefs.Valid() && prefs->AdvertiseServices) {
    for (const std::string& name : *prefs->AdvertiseServices) {
      corvcfg::VIPService& v = byName[corvcfg::ServiceName(name)];
      v.Name = corvcfg::ServiceName(name);
      v.Active = true;
    }
  }
  std::vector<corvcfg::VIPService> out;
  out.reserve(byName.size());
  for (auto& [name, v] : byName) out.push_back(std::move(v));
  return out;
}

std::string LocalBackend::vipServiceHash(const std::vector<corvcfg::VIPService>& services) {
  if (services.empty()) return "";
  Result<std::string> js = wire::Marshal(services);
  if (!js.ok()) {
    logf_("vipServiceHashLocked: %v", js.error());
    return "";
  }
  *js += '\n';
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(js->data()), js->size(), sum);
  return HexEncode(std::span<const uint8_t>(sum, sizeof(sum)));
}

std::vector<corvcfg::VIPService> LocalBackend::VIPServices() {
  MutexLock l(mu_);
  return vipServicesFromPrefsLocked(currentPrefsLocked());
}

void LocalBackend::handleC2NVIPServicesGet(httpapi::ResponseWriter& w, const httpapi::Request&) {
  logf_("c2n: GET /vip-services received");
  const std::vector<corvcfg::VIPService> services = VIPServices();
  corvcfg::C2NVIPServicesResponse res;
  if (!services.empty()) {
    res.VIPServices.emplace();
    for (const auto& s : services) res.VIPServices->push_back(s);
  }
  res.ServicesHash = vipServiceHash(services);
  Result<std::string> js = wire::Marshal(res);
  if (!js.ok()) return httpapi::Error(w, js.error().Message(), 500);
  w.Header().Set("Content-Type", "application/json");
  w.Write(*js + "\n");
}

}  // namespace halvern::ipnlocal
