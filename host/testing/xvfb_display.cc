#include "host/testing/xvfb_display.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace velmora::hosttest {
namespace {

// Xvfb writes the number and its newline apart and dies if the pipe is
// closed in between, so the whole line is read before the pipe goes.
bool ReadDisplayLine(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return false;
    char c = 0;
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
  }
}

}  // namespace

std::unique_ptr<XvfbDisplay> XvfbDisplay::Start(const std::vector<std::string>& extra, std::string* why) {
  // A display number of this process, so parallel runs rarely meet; one
  // that is taken makes Xvfb exit, and the next is tried.
  for (int attempt = 0; attempt < 5; attempt++) {
    const int number = 1000 + (getpid() * 7 + attempt) % 30000;
    auto server = std::unique_ptr<XvfbDisplay>(new XvfbDisplay);
    const int err = server->Spawn(number, extra, why);
    if (err == ENOENT) {
      *why = "Xvfb is not installed";
      return nullptr;
    }
    if (err == 0) return server;
  }
  return nullptr;
}

XvfbDisplay::~XvfbDisplay() { Kill(); }

int XvfbDisplay::Spawn(int number, const std::vector<std::string>& extra, std::string* why) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return errno;
  std::vector<std::string> args = {"Xvfb", ":" + std::to_string(number), "-nolisten", "tcp", "-noreset",
                                   "-displayfd", std::to_string(ready[1])};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The server's copy of the write end must survive exec; dup2 onto itself
  // clears close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, ready[1], ready[1]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ready[1]);
  if (err != 0) {
    close(ready[0]);
    return err;
  }
  pid_ = pid;
  // Far beyond the start-up of a quiet machine; only stops a hang.
  constexpr int kGuardMs = 30000;
  const auto start = std::chrono::steady_clock::now();
  const bool up = ReadDisplayLine(ready[0], start + std::chrono::milliseconds(kGuardMs));
  close(ready[0]);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!up) {
    *why = "Xvfb did not come up on :" + std::to_string(number);
    Kill();
    return EAGAIN;
  }
  std::printf("Xvfb up on :%d in %lld ms (guard %d ms)\n", number, static_cast<long long>(ms.count()), kGuardMs);
  display_ = ":" + std::to_string(number);
  return 0;
}

// Only the server itself: a pid of 0 or below would signal a whole group.
void XvfbDisplay::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

ScopedDisplay::ScopedDisplay(const std::string& display) {
  if (const char* old = getenv("DISPLAY")) {
    had_old_ = true;
    old_ = old;
  }
  setenv("DISPLAY", display.c_str(), 1);
}

ScopedDisplay::~ScopedDisplay() {
  if (had_old_) {
    setenv("DISPLAY", old_.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace velmora::hosttest
