// File: helper/net/tun_registry.h
//
// `TunRegistry`: the TUN devices this helper made, by interface name, with
// the user each was made for. Operations that name an interface act only on
// the asking user's own devices; a device leaves the registry when the
// kernel removes it (its last descriptor closed).
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace velmora::helper::net {

struct TunDevice {
  std::string name;
  int ifindex = 0;
  uid_t owner = 0;
};

class TunRegistry {
 public:
  void Add(TunDevice d) HV_EXCLUDES(mu_);
  // The device of that name when owner made it.
  std::optional<TunDevice> Find(const std::string& name, uid_t owner) const HV_EXCLUDES(mu_);
  // owner's other devices.
  std::vector<TunDevice> Others(const std::string& name, uid_t owner) const HV_EXCLUDES(mu_);
  // Drops the device with that index; what was dropped.
  std::optional<TunDevice> Remove(int ifindex) HV_EXCLUDES(mu_);

 private:
  mutable halvern::Mutex mu_;
  std::map<std::string, TunDevice> devices_ HV_GUARDED_BY(mu_);
};

}  // namespace velmora::helper::net
