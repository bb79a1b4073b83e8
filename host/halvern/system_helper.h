// File: host/halvern/system_helper.h
//
// `SystemHelper`: the calls the host makes to the privileged helper for
// system-TUN mode, as one interface so the route, start and repair logic can
// run against a recording fake. `SharedSystemHelper` is the process's
// helper client. Every call blocks; none runs on the GUI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace velmora::core {

class SystemHelper {
 public:
  virtual ~SystemHelper() = default;
  // The registration status (1: enabled).
  virtual int Status() = 0;
  // Registers or renews the helper when needed; the registration status.
  virtual halvern::Result<int> EnsureCurrentHelper() = 0;
  // A TUN descriptor of the caller's own.
  virtual halvern::Result<int> OpenTun(int64_t mtu) = 0;
  virtual halvern::Error AssignAddress(const std::string& interface_name, const std::string& address,
                                       int64_t prefix_len) = 0;
  virtual halvern::Error AddCorvnetRoutes(const std::string& interface_name,
                                          const std::vector<std::string>& prefixes) = 0;
  virtual halvern::Error AddExitNodeRoutes(const std::string& interface_name) = 0;
  virtual halvern::Error RemoveExitNodeRoutes(const std::string& interface_name) = 0;
  virtual halvern::Error ChownStateDir(const std::string& state_dir) = 0;
};

std::shared_ptr<SystemHelper> SharedSystemHelper();

}  // namespace velmora::core
