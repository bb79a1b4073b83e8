// File: app/state/theme_controller.h
//
// `ThemeController`: the user's theme mode (follow the system, light or
// dark), stored as "velmora.themeMode". A change notifier; GUI thread only.
#pragma once

#include <QObject>
#include <memory>

#include "app/util/change_notifier.h"
#include "app/util/pending.h"
#include "app/util/pref_store.h"

namespace velmora::state {

enum class ThemeMode { kSystem, kLight, kDark };

class ThemeController final : public util::ChangeNotifier {
 public:
  // "light" and "dark" as stored; anything else, and absence, follow the system.
  static std::unique_ptr<ThemeController> load(std::shared_ptr<util::PrefStore> store);

  ThemeMode mode() const { return mode_; }
  // Changes, notifies, then writes "system", "light" or "dark".
  util::Pending<util::Unit> setMode(ThemeMode mode);

 private:
  ThemeController(std::shared_ptr<util::PrefStore> store, ThemeMode mode) : store_(std::move(store)), mode_(mode) {}

  std::shared_ptr<util::PrefStore> store_;
  ThemeMode mode_;
};

}  // namespace velmora::state
