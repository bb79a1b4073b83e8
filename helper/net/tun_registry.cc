#include "helper/net/tun_registry.h"

#include <utility>

namespace velmora::helper::net {

void TunRegistry::Add(TunDevice d) {
  halvern::MutexLock l(mu_);
  // A name the kernel gives again belongs to the new device.
  devices_[d.name] = std::move(d);
}

std::optional<TunDevice> TunRegistry::Find(const std::string& name, uid_t owner) const {
  halvern::MutexLock l(mu_);
  auto it = devices_.find(name);
  if (it == devices_.end() || it->second.owner != owner) return std::nullopt;
  return it->second;
}

std::vector<TunDevice> TunRegistry::Others(const std::string& name, uid_t owner) const {
  halvern::MutexLock l(mu_);
  std::vector<TunDevice> out;
  for (const auto& [n, d] : devices_) {
    if (n != name && d.owner == owner) out.push_back(d);
  }
  return out;
}

std::optional<TunDevice> TunRegistry::Remove(int ifindex) {
  halvern::MutexLock l(mu_);
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (it->second.ifindex == ifindex) {
      TunDevice d = std::move(it->second);
      devices_.erase(it);
      return d;
    }
  }
  return std::nullopt;
}

}  // namespace velmora::helper::net
