// File: helper/net/tun_registry.h
//
// `TunRegistry`: the TUN devices this helper made, by interface name, with
// the owner each was made for (the user, and the connection that asked).
// Operations that name an interface act only on the asking user's own
// devices; a device leaves the registry when the kernel removes it (its last
// descriptor closed).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace velmora::helper::net {

// Who asked for a change: the user, and which of its connections.
struct Owner {
  uid_t uid = 0;
  uint64_t connection = 0;
};

struct TunDevice {
  std::string name;
  int ifindex = 0;
  Owner owner;
};

class TunRegistry {
 public:
  void Add(TunDevice d) HV_EXCLUDES(mu_);
  // The device of that name when the user made it.
  std::optional<TunDevice> Find(const std::string& name, uid_t uid) const HV_EXCLUDES(mu_);
  // The device with that index, whoever made it.
  std::optional<TunDevice> ByIndex(int ifindex) const HV_EXCLUDES(mu_);
  // The user's devices but the one of that name.
  std::vector<TunDevice> Others(const std::string& name, uid_t uid) const HV_EXCLUDES(mu_);
  // Drops the device with that index; what was dropped.
  std::optional<TunDevice> Remove(int ifindex) HV_EXCLUDES(mu_);

 private:
  mutable halvern::Mutex mu_;
  std::map<std::string, TunDevice> devices_ HV_GUARDED_BY(mu_);
};

}  // namespace velmora::helper::net
