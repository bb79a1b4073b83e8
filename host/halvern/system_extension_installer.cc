#include "host/halvern/system_extension_installer.h"

#include <nlohmann/json.hpp>

#include "runtime/task.h"

namespace velmora::core {

std::string ExtensionStatusJSON(const ExtensionStatus& status) {
  using Kind = ExtensionStatus::Kind;
  nlohmann::json j = nlohmann::json::object();
  switch (status.kind) {
    case Kind::kSubmitting: j["status"] = "submitting"; break;
    case Kind::kNeedsUserApproval: j["status"] = "needsUserApproval"; break;
    case Kind::kActivated: j["status"] = "activated"; break;
    case Kind::kError:
      j["status"] = "error";
      j["error"] = status.error;
      break;
  }
  return j.dump();
}

ServiceManagerInstaller::ServiceManagerInstaller(std::shared_ptr<helper::ServiceManager> services,
                                                 std::shared_ptr<channel::MainQueue> main)
    : services_(std::move(services)), main_(std::move(main)) {}

void ServiceManagerInstaller::Activate(StatusFn status) {
  using Kind = ExtensionStatus::Kind;
  shared_->newest = std::move(status);
  shared_->newest({Kind::kSubmitting, {}});
  auto report = [main = main_, shared = shared_](ExtensionStatus s) {
    main->Post([shared, s] {
      if (shared->newest) shared->newest(s);
    });
  };
  // Registering may wait for the system (and a password prompt): never on
  // the GUI thread.
  const halvern::Error started =
      halvern::TryGoDetached("extension-register", [services = services_, shared = shared_, report] {
        std::lock_guard<std::mutex> one(shared->registering);
        if (halvern::Error e = services->Register()) return report({Kind::kError, e.Message()});
        switch (const int st = services->Status()) {
          case 1: return report({Kind::kActivated, {}});
          case 2: return report({Kind::kNeedsUserApproval, {}});
          default: return report({Kind::kError, "helper registration status " + std::to_string(st)});
        }
      });
  if (started) report({Kind::kError, "cannot start the registration: " + started.Message()});
}

}  // namespace velmora::core
