// File: host/helper_client/service_manager.h
//
// How the app host registers the privileged helper with the system and asks
// after it. Registration statuses: 0 not registered, 1 enabled, 2 requires
// approval, 3 not found; other values pass through.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace velmora::helper {

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual int Status() = 0;
  virtual halvern::Error Register() = 0;
  virtual halvern::Error Unregister() = 0;
  // Whether an enabled helper can be reached without registering again.
  virtual bool Healthy() = 0;
};

// systemd's socket unit. Idle is the normal state under socket activation,
// so an active socket is healthy: connects then never re-register, and never
// prompt for a password.
std::unique_ptr<ServiceManager> NewSystemdServiceManager();

// A helper started by hand on `socket_path` (development builds): enabled
// while the socket answers; there is nothing to register.
std::unique_ptr<ServiceManager> NewDirectServiceManager(std::string socket_path);

// What `systemctl show -p LoadState,UnitFileState,ActiveState` printed, as a
// registration status and health; exposed for tests.
struct UnitState {
  int status = 3;
  bool active = false;
};
UnitState ParseUnitState(const std::string& show_output);

}  // namespace velmora::helper
