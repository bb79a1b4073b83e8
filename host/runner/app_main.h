// File: host/runner/app_main.h
//
// The app process: one per user, its windows, the tray, and the engine core
// they share. Closing the last window does not end it; the tray's quit does.
// Started with --launched-at-login (the autostart entry), its main window
// stays hidden until the user asks for it.
#pragma once

#include <memory>

#include "host/halvern/bridge_api.h"

namespace velmora::runner {

// library: the bridge's maker, the engine framework's C interface when
// null (a benchmark passes a fake one).
int RunVelmora(int argc, char** argv, std::shared_ptr<core::BridgeLibrary> library = nullptr);

}  // namespace velmora::runner
