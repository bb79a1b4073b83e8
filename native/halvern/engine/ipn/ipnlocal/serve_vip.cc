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
#include "ipn/ipnlocal/serve_manager.h"
#include "types/wire/codec.h"

namespace halvern::ipnlocal {

// Sorts the caller's vector and removes its duplicates in place. The returned function holds its
// own copy of the ports, so it stays valid after the vector changes or goes away. The form depends
// on the count after duplicates are removed: {22, 22, 5252} becomes a comparison with two ports.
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
  // Up to 16 ports are searched in order; from 17 on a hash set is used.
  if (ports.size() <= 16) {
    return [list = ports](uint16_t p) { return std::find(list.begin(), list.end(), p) != list.end(); };
  }
  return [set = std::unordered_set<uint16_t>(ports.begin(), ports.end())](uint16_t p) { return set.contains(p); };
}

void serveManager::setVIPServicesTCPPortsInterceptedLocked(
    const std::map<corvcfg::ServiceName, std::vector<uint16_t>>& svcPorts, const netmap::NetworkMap* nm) {
  // Tested before the map, so that removing the last service port clears the predicate even when
  // there is no map.
  if (svcPorts.empty()) {
    vipPredicate_.Store(std::make_shared<const VipPredicate>());
    return;
  }
  if (!nm) {
    host_.logf("can't set intercept function for Service TCP Ports, netMap is nil");
    return;
  }
  const std::optional<corvcfg::ServiceIPMappings> addrs = nm->GetVIPServiceIPMap();
  // Without any service addresses the predicate published earlier stays in force, as it does when
  // the map is missing.
  if (!addrs || addrs->empty()) return;
  auto pred = std::make_shared<VipPredicate>();
  for (const auto& [name, ports] : svcPorts) {
    auto it = addrs->find(name);
    if (it == addrs->end() || !it->second || it->second->empty()) continue;
    // Copied because the generator reorders its argument and svcPorts is constant.
    std::vector<uint16_t> list = ports;
    auto test = generateInterceptTCPPortFunc(list);
    // A service's addresses share one test. If two services list the same address, the one later
    // in name order wins.
    for (const netip::Addr& a : *it->second) pred->byAddr[a] = test;
  }
  // The predicate is filled completely before it is published, so a reader sees either the old one
  // or the new one.
  vipPredicate_.Store(std::shared_ptr<const VipPredicate>(std::move(pred)));
}

void serveManager::SetServiceAddrs(std::map<netip::Addr, corvcfg::ServiceName> m) {
  MutexLock l(mu_);
  serviceByAddr_ = std::move(m);
}

std::vector<corvcfg::VIPService> serveManager::VIPServices(const ipn::PrefsView& prefs) {
  const ipn::ServeConfigView sc = Config();
  // Ordered by name, which gives the list, and so its hash, the same order whatever the order of
  // the preferences.
  std::map<corvcfg::ServiceName, corvcfg::VIPService> byName;
  if (sc.Valid()) {
    sc.Services().All([&](const corvcfg::ServiceName& name, const ipn::ServiceConfigView& svc) {
      if (!svc.Valid()) return;
      corvcfg::VIPService& v = byName[name];
      v.Name = name;
      if (auto ranges = svc.ServicePortRange(); !ranges.empty()) v.Ports = std::move(ranges);
    });
  }
  if (prefs.Valid() && prefs->AdvertiseServices) {
    for (const std::string& name : *prefs->AdvertiseServices) {
      // Finds the entry made from the configuration and keeps its ports, or creates one without
      // ports.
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

std::string serveManager::VIPServiceHash(const std::vector<corvcfg::VIPService>& services) const {
  // An empty result stands for having no services; a failure to encode the list gives the same
  // value after logging.
  if (services.empty()) return "";
  Result<std::string> js = wire::Marshal(services);
  if (!js.ok()) {
    host_.logf("vipServiceHashLocked: %v", js.error());
    return "";
  }
  *js += '\n';
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(js->data()), js->size(), sum);
  return HexEncode(std::span<const uint8_t>(sum, sizeof(sum)));
}

}  // namespace halvern::ipnlocal
