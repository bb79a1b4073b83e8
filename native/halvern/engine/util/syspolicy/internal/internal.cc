/*
 * Holds two process-wide objects, each created on first use and shared by later callers.
 */
#include "util/syspolicy/internal/internal.h"

#include "version/version.h"

namespace halvern::internal {

lazy::DeferredInit& Init() {
  // Never deleted, so the reference stays valid during static destruction.
  static lazy::DeferredInit* init = new lazy::DeferredInit;
  return *init;
}

const std::string& OSForTesting() {
  static lazy::SyncValue<std::string> os;
  return os.Get([] { return version::OS(); });
}

}  // namespace halvern::internal
