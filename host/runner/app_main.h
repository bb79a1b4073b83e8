// File: host/runner/app_main.h
//
// The app process: one per user, its windows, the tray, and the engine core
// they share. Closing the last window does not end it; the tray's quit does.
// Started with --launched-at-login (the autostart entry), its main window
// stays hidden until the user asks for it.
#pragma once

namespace velmora::runner {

int RunVelmora(int argc, char** argv);

}  // namespace velmora::runner
