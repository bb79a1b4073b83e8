// File: host/halvern/update_service.h
//
// `UpdateService`: hands a staged new version of the application to the
// privileged helper, which installs it over the running one once this
// process has exited. `NoUpdateService` stands in while no helper is wired:
// updates are unsupported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/halvern/channel_error.h"

namespace velmora::core {

class UpdateService {
 public:
  virtual ~UpdateService() = default;
  // Blocks until the helper accepted (nothing) or refused the update (the
  // channel error to reply, "update_failed" or "unsupported"). staging is
  // non-empty and passed on unlooked at; target is the installed
  // application, pid this process.
  virtual std::optional<ChannelError> PerformUpdate(const std::string& staging, const std::string& target,
                                                    int32_t pid) = 0;
};

class NoUpdateService final : public UpdateService {
 public:
  std::optional<ChannelError> PerformUpdate(const std::string&, const std::string&, int32_t) override {
    return ChannelError{"unsupported", "In-app updates require macOS 13 or newer"};
  }
};

}  // namespace velmora::core
