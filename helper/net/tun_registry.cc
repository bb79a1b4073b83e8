#include "helper/net/tun_registry.h"

#include <utility>

namespace velmora::helper::net {

void TunRegistry::Add(TunDevice d) {
  halvern::MutexLock l(mu_);
  // A name the kernel gives again belongs to the new device.
  devices_[d.name] = std::move(d);
}

std::optional<TunDevice> TunRegistry::Find(const std::string& name, uid_t uid) const {
  halvern::MutexLock l(mu_);
  auto it = devices_.find(name);
  if (it == devices_.end() || it->second.owner.uid != uid) return std::nullopt;
  return it->second;
}

std::optional<TunDevice> TunRegistry::ByIndex(int ifindex) const {
  halvern::MutexLock l(mu_);
  for (const auto& [n, d] : devices_) {
    if (d.ifindex == ifindex) return d;
  }
  return std::nullopt;
}

std::vector<TunDevice> TunRegistry::Others(const std::string& name, uid_t uid) const {
  halvern::MutexLock l(mu_);
  std::vector<TunDevice> out;
  for (const auto& [n, d] : devices_) {
    if (n != name && d.owner.uid == uid) out.push_back(d);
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
