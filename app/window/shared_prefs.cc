/*
 * A failed open costs persistence, not startup: the caller gets a store either way, and each
 * failing call makes a new in-memory one.
 */
#include "app/window/shared_prefs.h"

#include "app/util/logger.h"

namespace velmora::window {

std::shared_ptr<util::PrefStore> OpenSharedPrefs() {
  halvern::Result<std::shared_ptr<util::PrefStore>> shared = util::PrefStore::Shared();
  if (shared.ok()) return *shared;
  util::Log().Warning("preferences: " + shared.error().Message() + "; this run keeps them in memory");
  return std::make_shared<util::MemoryPrefStore>();
}

}  // namespace velmora::window
