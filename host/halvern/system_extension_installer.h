// File: host/halvern/system_extension_installer.h
//
// `SystemExtensionInstaller`: registers the system part the packet tunnel
// needs (here, the privileged helper's socket unit) and reports how that
// goes. `SubmittingOnlyInstaller` stands in while no installer is wired: it
// reports that the request is being submitted, and nothing after.
#pragma once

#include <functional>
#include <string>

namespace velmora::core {

struct ExtensionStatus {
  enum class Kind { kSubmitting, kNeedsUserApproval, kActivated, kError };
  Kind kind = Kind::kSubmitting;
  std::string error;  // kError
};

// The report as the channel shows it: {"status":"submitting"}, ...,
// {"status":"error","error":...}.
std::string ExtensionStatusJSON(const ExtensionStatus& status);

class SystemExtensionInstaller {
 public:
  using StatusFn = std::function<void(const ExtensionStatus&)>;
  virtual ~SystemExtensionInstaller() = default;
  // On the GUI thread. Reports kSubmitting before it returns, and later
  // reports on the GUI thread, to the newest status function only.
  virtual void Activate(StatusFn status) = 0;
};

class SubmittingOnlyInstaller final : public SystemExtensionInstaller {
 public:
  void Activate(StatusFn status) override { status({ExtensionStatus::Kind::kSubmitting, {}}); }
};

}  // namespace velmora::core
