// File: logpolicy/logs_dir.h
//
// Where the engine keeps log state (the on-disk log buffer and the log
// configuration) when it is not told.
#pragma once

#include <functional>
#include <string>

#include "types/logger/logger.h"

namespace halvern::logpolicy {

struct LogsDirEnv {
  // The engine state file's default path; empty when there is none.
  std::function<std::string()> state_file;  // none: paths::DefaultCorvanedStateFile
};

// The first that works of: $QV_LOGS_DIR when it names a directory; the state
// file's directory (created 0700); the user's cache directory
// ($XDG_CACHE_HOME or ~/.cache) joined with "Corvane", not created here; a
// new private directory "corvaned-log-*" in the temporary directory. Logs
// its choice except for the first. Never fails: with no place at all the
// process stops.
std::string LogsDir(const logger::Logf& logf, const LogsDirEnv& env = {});

}  // namespace halvern::logpolicy
