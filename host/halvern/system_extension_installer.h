// File: host/halvern/system_extension_installer.h
//
// `SystemExtensionInstaller`: registers the system part the packet tunnel
// needs (here, the privileged helper's socket unit) and reports how that
// goes. `ServiceManagerInstaller` registers it through the helper's service
// manager off the GUI thread; `SubmittingOnlyInstaller` stands in while no
// installer is wired: it reports that the request is being submitted, and
// nothing after.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/channel/main_queue.h"
#include "host/helper_client/service_manager.h"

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

// Every activation registers again (the system keeps one registration);
// its outcome goes to the status function of the newest activation:
// enabled is kActivated, "requires approval" kNeedsUserApproval, a failed
// registration or another status kError.
class ServiceManagerInstaller final : public SystemExtensionInstaller {
 public:
  ServiceManagerInstaller(std::shared_ptr<helper::ServiceManager> services, std::shared_ptr<channel::MainQueue> main);
  void Activate(StatusFn status) override;

 private:
  struct Shared {
    StatusFn newest;  // GUI thread only
    std::mutex registering;  // one registration at a time
  };
  const std::shared_ptr<helper::ServiceManager> services_;
  const std::shared_ptr<channel::MainQueue> main_;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace velmora::core
