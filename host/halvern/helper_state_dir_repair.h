// File: host/halvern/helper_state_dir_repair.h
//
// `HelperStateDirRepair`: finds a state directory with an item of another
// owner, and gives it back to this user: through the helper's chownStateDir
// when the helper is enabled, else (or when that fails) through pkexec
// running chown -R with the user id and the path as separate arguments, so
// the system asks for an administrator's consent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "host/halvern/state_dir_repair.h"
#include "host/halvern/system_helper.h"

namespace velmora::core {

struct StateDirRepairOptions {
  std::shared_ptr<SystemHelper> helper;
  std::string pkexec = "/usr/bin/pkexec";
  std::string chown = "/usr/bin/chown";
  std::function<void(const std::string&)> log;
};

class HelperStateDirRepair final : public StateDirRepair {
 public:
  explicit HelperStateDirRepair(StateDirRepairOptions opts) : opts_(std::move(opts)) {}
  bool HasForeignOwner(const std::string& state_dir) override;
  bool Repair(const std::string& state_dir) override;

 private:
  const StateDirRepairOptions opts_;
};

}  // namespace velmora::core
