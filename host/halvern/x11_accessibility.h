// File: host/halvern/x11_accessibility.h
//
// The desktop's side of accessibility.h (library velmora_x11_accessibility):
// XTEST on the display of $DISPLAY, and the flags in the application's
// QSettings.
#pragma once

#include <memory>

#include "host/halvern/accessibility.h"

namespace velmora::core {

// Whether the X display can be reached and offers XTEST.
bool DisplayHasXTest();
// Needs a QCoreApplication with its organisation and application names set.
std::unique_ptr<FlagStore> NewQSettingsFlagStore();

}  // namespace velmora::core
