// File: platform/pty/process.h
//
// Starting programs for remote users: on a pseudo-terminal (`Start`: the
// program leads a new session with the terminal as its controlling terminal
// and as its standard streams) or on pipes (`StartPiped`: a new session
// without a terminal). Either way the child calls only async-signal-safe
// functions between fork and exec, gets default signal dispositions and an
// empty signal mask, and inherits no descriptor beyond its standard streams
// (sockets, TUN devices and log files of this process stay here).
//
// `Process` waits for the program and signals it or its process group; a
// signal after the program has been waited for fails instead of reaching
// whatever process has taken its number since.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "net/netio/fd.h"
#include "platform/pty/pty.h"

namespace halvern::pty {

struct Command {
  // A name without "/" is looked up on the PATH of `env`.
  std::string path;
  std::vector<std::string> args;  // argv[0] first
  std::string dir;                // empty: this process's directory
  std::vector<std::string> env;   // name=value; of two with one name the later wins
};

// How a program ended.
struct ExitStatus {
  int code = 0;    // the exit code when it exited
  int signal = 0;  // the signal that ended it, 0 when it exited
  // The code, or -1 when a signal ended it.
  int ExitCode() const { return signal != 0 ? -1 : code; }
};

class Process {
 public:
  explicit Process(pid_t pid) : pid_(pid) {}
  ~Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the program to end and reaps it; one task at a time.
  Result<ExitStatus> Wait() HV_EXCLUDES(mu_);
  // Sends sig to the program, or to its whole process group.
  Error Signal(int sig) HV_EXCLUDES(mu_);
  Error SignalGroup(int sig) HV_EXCLUDES(mu_);
  // True once Wait has reaped it.
  bool Exited() HV_EXCLUDES(mu_);

 private:
  Error Kill(pid_t target, int sig) HV_EXCLUDES(mu_);

  const pid_t pid_;
  Mutex mu_;
  bool reaped_ HV_GUARDED_BY(mu_) = false;
};

// Starts cmd on the terminal; the parent's copy of the slave end is closed
// on success.
Result<std::shared_ptr<Process>> Start(Pty& terminal, const Command& cmd);

// A program on pipes: what the parent writes to `in` is its standard input,
// `out` and `err` carry its standard output and error (non-blocking ends).
struct PipedProcess {
  std::shared_ptr<Process> process;
  std::shared_ptr<netio::Fd> in, out, err;
};
Result<PipedProcess> StartPiped(const Command& cmd);

// The path a program name resolves to on a PATH value ("" when none): a
// name with "/" as it is, else the first executable file of that name.
std::string LookPath(const std::string& name, const std::string& path_list);

}  // namespace halvern::pty
