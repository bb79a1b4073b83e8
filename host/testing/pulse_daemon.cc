/*
 * Starts a private PulseAudio server for a test, waits until its socket accepts a connection, and
 * points clients at it through the environment. Start builds the arguments and environment, spawns
 * the server and polls; the returned object owns the process and its directory, and destroying it
 * ends both. The environment guard is separate and should live no longer than the server it names.
 */
#include "host/testing/pulse_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace velmora::hosttest {
namespace {

// Whether a client can connect to the socket yet.
bool Accepts(const std::filesystem::path& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Zeroed first, and the copy below leaves the last byte alone, so sun_path always ends in a
  // null.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<PulseDaemon> PulseDaemon::Start(const std::vector<std::string>& null_sinks, std::string* why) {
  auto d = std::unique_ptr<PulseDaemon>(new PulseDaemon);

  std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                   "--use-pid-file=no", "-L",
                                   // The socket is private to this directory, so no cookie is needed.
                                   "module-native-protocol-unix auth-anonymous=1 socket=" + d->socket_.string()};
  for (const auto& sink : null_sinks) {
    args.push_back("-L");
    args.push_back("module-null-sink sink_name=" + sink);
  }
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not grow or change from here until
  // the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  // Inherited values are dropped rather than overridden, since a second entry with the same name
  // could leave the old one in force. Every PULSE_ variable goes too, so the caller's PULSE_SERVER
  // or similar cannot steer this server.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("XDG_RUNTIME_DIR=") || v.starts_with("HOME=") || v.starts_with("PULSE_")) continue;
    env_strings.emplace_back(v);
  }
  env_strings.push_back("XDG_RUNTIME_DIR=" + d->dir_.str());
  env_strings.push_back("HOME=" + d->dir_.str());
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself and does not report through errno. The program is
  // looked up on this process's PATH.
  const int err = posix_spawnp(&pid, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    *why = err == ENOENT ? "pulseaudio is not installed" : std::string("spawn pulseaudio: ") + std::strerror(err);
    return nullptr;  // the destructor removes the directory
  }
  d->pid_ = pid;

  // Far beyond the start-up of a quiet machine; only stops a hang.
  constexpr int kGuardMs = 30000;
  const auto start = std::chrono::steady_clock::now();
  while (!Accepts(d->socket_)) {
    // A match means the server has ended and this call has reaped it. Its id may then be reused,
    // so pid_ is cleared to keep the destructor from signalling a stranger.
    if (waitpid(d->pid_, nullptr, WNOHANG) == d->pid_) {
      d->pid_ = 0;
      *why = "pulseaudio exited at start-up";
      return nullptr;
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kGuardMs)) {
      *why = "pulseaudio did not come up";
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("pulseaudio up in %lld ms (guard %d ms)\n", static_cast<long long>(ms.count()), kGuardMs);
  return d;
}

PulseDaemon::~PulseDaemon() { Kill(); }

// Only the server itself: a pid of 0 or below would signal a whole group.
void PulseDaemon::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Reaps the server so no zombie stays, and holds the destructor here until it has ended, before
  // the members, and with them the directory, are destroyed.
  waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

ScopedPulseServer::ScopedPulseServer(const std::string& server) {
  if (const char* old = getenv("PULSE_SERVER")) {
    had_old_ = true;
    // Copied, because the setenv below may invalidate the pointer getenv gave. had_old_ keeps a
    // variable that was set but empty apart from one that was unset.
    old_ = old;
  }
  setenv("PULSE_SERVER", server.c_str(), 1);
}

ScopedPulseServer::~ScopedPulseServer() {
  if (had_old_) {
    setenv("PULSE_SERVER", old_.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

}  // namespace velmora::hosttest
