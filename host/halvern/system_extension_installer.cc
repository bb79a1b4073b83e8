#include "host/halvern/system_extension_installer.h"

#include <nlohmann/json.hpp>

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

}  // namespace velmora::core
