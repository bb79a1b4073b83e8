// File: host/halvern/state_dir.h
//
// The app host's state directory, handed to the bridge: "velmora" in the
// user's data directory ($XDG_DATA_HOME, else ~/.local/share, else the
// temporary directory).
#pragma once

#include <string>

namespace velmora::core {

// The path, computed afresh; nothing is created.
std::string StateDirPath();
// The path, created (mode 0700, with its parents) when missing. A failure is
// left for the engine to report when it uses the directory.
std::string PrepareStateDir();

}  // namespace velmora::core
