#include "host/halvern/desk/input/power_actions.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSettings>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/sprintf.h"

extern char** environ;

namespace velmora::desk {
namespace {

using halvern::Duration;
using halvern::Error;
using halvern::Errorf;
using halvern::Result;

constexpr Duration kPowerCommandLimit = std::chrono::seconds(10);
// A command's complaint is shown to the viewer; more than this is noise.
constexpr size_t kMaxStderr = 64 * 1024;

Error PowerError(std::string_view detail) { return Error::New("power action failed: " + std::string(detail)); }

class ProcessRunner final : public CommandRunner {
 public:
  Result<CommandOutcome> Run(const std::vector<std::string>& argv, Duration limit) override {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return Errorf("pipe: %s", std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (rc != 0) {
      close(pipe_fds[0]);
      return Error::New(std::strerror(rc));
    }
    CommandOutcome out;
    const bool in_time = ReadUntilClosed(pipe_fds[0], limit, &out.stderr_text);
    close(pipe_fds[0]);
    if (!in_time) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!in_time) return Errorf("timed out after %v", limit);
    out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return out;
  }

 private:
  // Reads fd to its end; false when limit passed first.
  static bool ReadUntilClosed(int fd, Duration limit, std::string* text) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
      text->append(buf, std::min(static_cast<size_t>(n), kMaxStderr - std::min(kMaxStderr, text->size())));
    }
  }
};

}  // namespace

std::unique_ptr<CommandRunner> NewProcessRunner() { return std::make_unique<ProcessRunner>(); }

bool PowerActionsAllowedBySettings() {
  return QSettings().value(QStringLiteral("velmora.desk.allowPowerActions"), false).toBool();
}

PowerActions::PowerActions(CommandRunner& runner, std::function<bool()> allowed,
                           std::function<std::string()> session_id, halvern::logger::Logf logf)
    : runner_(runner), allowed_(std::move(allowed)), session_id_(std::move(session_id)), logf_(std::move(logf)) {}

Error PowerActions::Run(std::string_view action) {
  Error err = allowed_() ? RunAllowed(action) : PowerError("power actions are not allowed on this host");
  logf_("deskhid: power action %q: %s", action, err ? err.Message() : std::string("done"));
  return err;
}

Error PowerActions::RunAllowed(std::string_view action) {
  std::vector<std::string> argv;
  if (action.empty()) return PowerError("missing 'action'");
  if (action == "shutdown") {
    argv = {"/usr/bin/systemctl", "poweroff"};
  } else if (action == "reboot") {
    argv = {"/usr/bin/systemctl", "reboot"};
  } else if (action == "lock") {
    argv = {"/usr/bin/loginctl", "lock-session"};
  } else if (action == "logout") {
    const std::string session = session_id_();
    if (session.empty()) return PowerError("no login session to end (XDG_SESSION_ID is not set)");
    argv = {"/usr/bin/loginctl", "terminate-session", session};
  } else {
    return PowerError("unknown power action " + std::string(action));
  }
  Result<CommandOutcome> out = runner_.Run(argv, kPowerCommandLimit);
  if (!out.ok()) return PowerError(out.error().Message());
  if (out->exit_status == 0) return Error();
  return PowerError("exit " + std::to_string(out->exit_status) + " " + out->stderr_text);
}

}  // namespace velmora::desk
