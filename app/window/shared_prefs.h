// File: app/window/shared_prefs.h
#pragma once

#include <memory>

#include "app/util/pref_store.h"

namespace velmora::window {

// The user's preference store that every window reads; in memory for this
// run (with a warning) when it cannot be opened.
std::shared_ptr<util::PrefStore> OpenSharedPrefs();

}  // namespace velmora::window
