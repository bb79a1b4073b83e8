// File: paths/paths.h
//
// Where the engine keeps its state file by default: the system-wide path
// when the process may write there, otherwise (for users other than root)
// the user's data directory.
#pragma once

#include <sys/types.h>

#include <string>

namespace halvern::paths {

inline constexpr char kSystemStateFile[] = "/var/lib/corvane/corvaned.state";

// What the choice depends on; tests pass their own.
struct StateFileEnv {
  std::string system_path = kSystemStateFile;
  uid_t uid = 0;
  std::string home;           // HOME
  std::string xdg_data_home;  // XDG_DATA_HOME
};

// system_path when it, its directory or that directory's parent is writable
// by this process; else empty for root; else "corvane/corvaned.state" under
// XDG_DATA_HOME, or under HOME's ".local/share" (empty when neither is set).
std::string StateFile(const StateFileEnv& env);

// StateFile for this process's user and environment.
std::string DefaultCorvanedStateFile();

}  // namespace halvern::paths
