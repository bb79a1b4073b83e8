// File: host/halvern/desk/input/power_actions.h
//
// `PowerActions`: a viewer's "hid.power" request (shut down, reboot, log out,
// lock) run as a system command. Only a host whose owner allowed it runs
// them at all; a viewer cannot change that. Commands are started directly
// from an argument vector, never through a shell.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "types/logger/logger.h"

namespace velmora::desk {

struct CommandOutcome {
  int exit_status = 0;
  std::string stderr_text;
};

// Runs one program and waits for it: the fake one in tests, processes
// otherwise.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // argv[0] is the program's path. An error when it cannot start or does
  // not end within limit (it is then killed).
  virtual halvern::Result<CommandOutcome> Run(const std::vector<std::string>& argv, halvern::Duration limit) = 0;
};

// Starts programs with posix_spawn: standard input from /dev/null, standard
// output shared, standard error captured.
std::unique_ptr<CommandRunner> NewProcessRunner();

// The host owner's switch, QSettings "velmora.desk.allowPowerActions";
// off unless set.
bool PowerActionsAllowedBySettings();

class PowerActions {
 public:
  // allowed is asked on every request; session_id gives the login session
  // ("logout" ends it), read when needed.
  PowerActions(CommandRunner& runner, std::function<bool()> allowed, std::function<std::string()> session_id,
               halvern::logger::Logf logf);

  // Runs the named action (empty: the request named none); every failure
  // reads "power action failed: ...". Blocks until the command ends.
  halvern::Error Run(std::string_view action);

 private:
  halvern::Error RunAllowed(std::string_view action);

  CommandRunner& runner_;
  const std::function<bool()> allowed_;
  const std::function<std::string()> session_id_;
  const halvern::logger::Logf logf_;
};

}  // namespace velmora::desk
