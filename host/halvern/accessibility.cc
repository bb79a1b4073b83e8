#include "host/halvern/accessibility.h"

namespace velmora::core {

AccessibilityRequest RequestAccessibilityPostEventAccess(const std::function<bool()>& can_post, FlagStore& flags) {
  if (can_post()) return {true, false};
  // There is no system prompt to show here: the display decides. The flag
  // only tells the UI whether it asked before.
  if (flags.Get(kRequestedAccessibilityKey)) return {false, false};
  flags.Set(kRequestedAccessibilityKey);
  return {false, true};
}

}  // namespace velmora::core
