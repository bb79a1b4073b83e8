/*
 * Reads the stored mode once at load and answers from memory afterwards; a change updates that
 * memory, tells the listeners and returns the pending write.
 */
#include "app/state/theme_controller.h"

namespace velmora::state {
namespace {

constexpr char kThemeModeKey[] = "velmora.themeMode";

const char* StoredText(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::kLight:
      return "light";
    case ThemeMode::kDark:
      return "dark";
    case ThemeMode::kSystem:
      break;
  }
  return "system";
}

}  // namespace

std::unique_ptr<ThemeController> ThemeController::load(std::shared_ptr<util::PrefStore> store) {
  const std::string stored = store->GetString(kThemeModeKey).value_or("");
  const ThemeMode mode = stored == "light" ? ThemeMode::kLight : stored == "dark" ? ThemeMode::kDark : ThemeMode::kSystem;
  return std::unique_ptr<ThemeController>(new ThemeController(std::move(store), mode));
}

util::Pending<util::Unit> ThemeController::setMode(ThemeMode mode) {
  // Choosing the current mode again neither notifies nor writes.
  if (mode == mode_) return util::Pending<util::Unit>::Ready(util::Unit());
  // Set before notifying, so a listener that reads mode() sees the new value. The outcome of the
  // write does not undo it.
  mode_ = mode;
  NotifyListeners();
  return store_->Set(kThemeModeKey, std::string(StoredText(mode)));
}

}  // namespace velmora::state
