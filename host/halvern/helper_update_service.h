// File: host/halvern/helper_update_service.h
//
// `HelperUpdateService`: performUpdate on an installed release. The target
// is the release folder this process runs from (<root>/releases/<v>, the
// folder above bin/); the helper checks, unpacks and installs the staged
// archive once this process has exited. Before the host replies, it starts
// `<root>/current/bin/velmora --await-update=<pid>` detached, which waits
// for this process to end and the helper's result, then starts whatever
// release is current: the new one, or the old one after a failure.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/halvern/update_service.h"

namespace velmora::core {

inline constexpr const char* kAwaitUpdateFlag = "--await-update";

struct HelperUpdateDeps {
  // The helper's performUpdate (staging, target release, pid).
  std::function<halvern::Error(const std::string&, const std::string&, int32_t)> perform;
  // Starts a command line detached from this process.
  std::function<halvern::Error(const std::vector<std::string>&)> spawn;
  std::function<void(const std::string&)> log;
};

class HelperUpdateService final : public UpdateService {
 public:
  // Empty deps: the shared helper client and a setsid'd double fork.
  explicit HelperUpdateService(HelperUpdateDeps deps = {});
  // target: this program's path.
  std::optional<ChannelError> PerformUpdate(const std::string& staging, const std::string& target,
                                            int32_t pid) override;

 private:
  HelperUpdateDeps deps_;
};

// The release folder of an installed program (.../releases/<v>/bin/x), or
// none.
std::optional<std::string> ReleaseDirOf(const std::string& program);

}  // namespace velmora::core
