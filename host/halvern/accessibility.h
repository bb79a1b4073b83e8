// File: host/halvern/accessibility.h
//
// Whether this process may post input events (a desk host injects the
// viewer's keys and pointer), and whether it has asked for that permission
// before. On X11 posting is possible when the display offers the XTEST
// extension; the flag "velmora.requestedAccessibility" remembers the first
// request.
#pragma once

#include <functional>
#include <string>

namespace velmora::core {

inline constexpr const char* kRequestedAccessibilityKey = "velmora.requestedAccessibility";

struct AccessibilityRequest {
  bool granted = false;    // input events can be posted
  bool requested = false;  // this call was the first to ask
};

// The stored boolean flags of the application's settings.
class FlagStore {
 public:
  virtual ~FlagStore() = default;
  virtual bool Get(const std::string& key) = 0;
  virtual void Set(const std::string& key) = 0;
};

// can_post tells whether input events can be posted now; the flag is
// neither read nor written when they can.
AccessibilityRequest RequestAccessibilityPostEventAccess(const std::function<bool()>& can_post, FlagStore& flags);

}  // namespace velmora::core
