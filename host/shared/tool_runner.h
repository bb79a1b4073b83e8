// File: host/shared/tool_runner.h
//
// How the helper and the app host run a system tool: an absolute path and an argument
// vector, no shell and no search path, the helper's own environment and
// directory. Output is read to its end while the tool runs, so a talkative
// tool never blocks on a full pipe, and a tool that outlives its time limit
// is killed, so one stuck tool cannot hold the service's strand for ever.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace velmora::helper {

inline constexpr halvern::Duration kToolTimeLimit = std::chrono::seconds(10);

struct Tool {
  std::string path;
  std::vector<std::string> args;
  halvern::Duration limit = kToolTimeLimit;
};

struct CapturedRun {
  int32_t exit = 0;                   // -1: not started or timed out
  std::optional<std::string> output;  // stdout and stderr together; none when not UTF-8
};

// stdout discarded; a failure (status, start, time-out) is one log line on
// standard error, the collected stderr written as it came.
void RunQuiet(const Tool& t);
// stdout and stderr into one text; a start failure or time-out gives -1 and
// its description.
CapturedRun RunCaptured(const Tool& t);
// stdout when the status is 0 and it is UTF-8.
std::optional<std::string> RunForStdout(const Tool& t);
// stdout whatever the status, when it is UTF-8 and the tool ran to its end.
std::optional<std::string> RunCapturedStdout(const Tool& t);
// Starts argv[0] (an absolute path) in a session of its own, not waited for
// and not our child, so it outlives us; only a failed exec is reported.
halvern::Error SpawnDetached(const std::vector<std::string>& argv);

}  // namespace velmora::helper
