/*
 * Runs a headless GNOME session out of child processes in a private directory and points this
 * process's environment at it. Start launches each program in dependency order and, where the next
 * step needs a socket, waits until that socket accepts a connection. Spawn records each child in
 * pids_, the list the destructor walks backwards; whoever reaps a child earlier must take it off
 * that list. The environment guard saves what it replaces and restores it at the end of its scope.
 */
#include "host/testing/wayland/gnome_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace velmora::hosttest {
namespace {

// Far beyond what a quiet machine needs for any one program; only stops a hang.
constexpr auto kStartGuard = std::chrono::seconds(30);

// Removed from the environment each child inherits. Spawn sets the first three anew; the rest stay
// unset, so no child finds the display of the desktop the tests are run from.
const char* const kSessionVariables[] = {"XDG_RUNTIME_DIR", "HOME", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY",
                                         "DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"};

bool Accepts(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Ends one process: with `signal`, then for certain once the guard is up.
void Stop(pid_t pid, int signal = SIGTERM) {
  // kill with 0 or a negative id would signal a whole process group.
  if (pid <= 0) return;
  kill(pid, signal);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // 0 means still running. Both the child's id, once reaped, and -1, when there is no such child,
  // end the loop.
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::unique_ptr<GnomeSession> GnomeSession::Start(std::string* why) {
  auto s = std::unique_ptr<GnomeSession>(new GnomeSession);
  std::filesystem::create_directories(s->dir_ / "run");
  std::filesystem::create_directories(s->dir_ / "home");
  // The XDG base directory specification asks for a runtime directory only its owner can enter,
  // while create_directories leaves the mode to the umask.
  chmod((s->dir_ / "run").c_str(), 0700);
  // Windows appear at once: no zoom-and-fade to catch half done.
  std::filesystem::create_directories(s->dir_ / "home/.config/glib-2.0/settings");
  // The stream is a temporary, closed at the end of this statement, so the settings are on disk
  // before any program starts.
  std::ofstream(s->dir_ / "home/.config/glib-2.0/settings/keyfile")
      << "[org/gnome/desktop/interface]\nenable-animations=false\n";

  // The bus goes first because every child is given its address.
  pid_t bus = s->Spawn("dbus-daemon",
                       {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + s->bus_address()}, why);
  if (!bus || !s->WaitForSocket(s->dir_ / "run" / "bus", bus, "dbus-daemon", why)) return nullptr;
  pid_t pipewire = s->Spawn("pipewire", {"pipewire"}, why);
  if (!pipewire || !s->WaitForSocket(s->dir_ / "run" / "pipewire-0", pipewire, "pipewire", why)) return nullptr;
  // There is no socket to wait for here, so only a failed spawn is noticed.
  if (!s->Spawn("wireplumber", {"wireplumber"}, why)) return nullptr;
  pid_t mutter = s->Spawn("mutter",
                          {"mutter", "--headless", "--virtual-monitor",
                           std::to_string(kWidth) + "x" + std::to_string(kHeight), "--wayland", "--no-x11",
                           "--wayland-display", kWaylandName},
                          why);
  if (!mutter || !s->WaitForSocket(s->wayland_socket(), mutter, "mutter", why)) {
    // WaitForSocket's wording decides this: "mutter exited at start-up" brings the end of the log
    // with it, "mutter did not come up" does not. Changing that message changes this test.
    if (why->find("exited") != std::string::npos) *why += "\n" + s->MutterLog();
    return nullptr;
  }
  s->mutter_ = mutter;
  return s;
}

void GnomeSession::KillCompositor() {
  if (mutter_ <= 0) return;
  // Taken off the list before it is killed and reaped, or the destructor would signal an id that
  // may by then belong to another process.
  std::erase(pids_, mutter_);
  // As a crash would: a mutter still casting may wait on its streams at SIGTERM.
  Stop(std::exchange(mutter_, 0), SIGKILL);
}

pid_t GnomeSession::Spawn(const std::string& name, const std::vector<std::string>& args, std::string* why) {
  // A copy, since posix_spawnp wants pointers to mutable characters. It must outlive the spawn, as
  // argv only points into it.
  std::vector<std::string> strings(args);
  std::vector<char*> argv;
  for (std::string& a : strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    bool ours = false;
    // The name must be followed directly by "=": HOME=/root is dropped, HOMEPAGE=x is kept.
    for (const char* var : kSessionVariables) ours = ours || (v.starts_with(var) && v.substr(strlen(var)).starts_with("="));
    if (!ours) env_strings.emplace_back(v);
  }
  env_strings.push_back("XDG_RUNTIME_DIR=" + runtime_dir());
  env_strings.push_back("HOME=" + (dir_ / "home").string());
  env_strings.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address());
  // Settings from a file in the private HOME, and no accessibility bus to
  // be started on the way.
  env_strings.push_back("GSETTINGS_BACKEND=keyfile");
  env_strings.push_back("NO_AT_BRIDGE=1");
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Named after the program; MutterLog relies on this to find mutter.log.
  std::string log = (dir_ / (name + ".log")).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open above, as the actions run in order: standard error joins the log only
  // once standard output leads there.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    *why = err == ENOENT ? name + " is not installed" : "spawn " + name + ": " + std::strerror(err);
    return 0;
  }
  // Recorded at once, so that a later step's failure still stops this child when the session is
  // destroyed.
  pids_.push_back(pid);
  return pid;
}

bool GnomeSession::WaitForSocket(const std::filesystem::path& socket, pid_t pid, const std::string& name,
                                 std::string* why) {
  const auto start = std::chrono::steady_clock::now();
  while (!Accepts(socket)) {
    // This call has reaped the child, so its id leaves the list and the destructor will not signal
    // it.
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      std::erase(pids_, pid);
      *why = name + " exited at start-up";
      return false;
    }
    if (std::chrono::steady_clock::now() - start > kStartGuard) {
      *why = name + " did not come up";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("%s up in %lld ms\n", name.c_str(), static_cast<long long>(ms.count()));
  return true;
}

std::string GnomeSession::MutterLog() const {
  std::ifstream f(dir_ / "mutter.log");
  std::stringstream all;
  all << f.rdbuf();
  std::string text = all.str();
  // The last 4000 bytes at most: a log of 10000 bytes is cut to those from offset 6000 on, which
  // may begin in the middle of a line.
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

GnomeSession::~GnomeSession() {
  // The compositor first, so its clients and streams end before the daemons they use.
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) Stop(*it);
}

ScopedGnomeEnvironment::ScopedGnomeEnvironment(const GnomeSession& session) {
  const std::pair<const char*, std::string> set[] = {
      {"DBUS_SESSION_BUS_ADDRESS", session.bus_address()},
      {"XDG_RUNTIME_DIR", session.runtime_dir()},
      {"WAYLAND_DISPLAY", session.wayland_socket()},
      {"XDG_SESSION_TYPE", "wayland"},
  };
  for (const auto& [name, value] : set) {
    Saved s{name};
    // A null result means unset, which the destructor restores with unsetenv; a variable set to an
    // empty string comes back as empty.
    if (const char* old = getenv(name)) {
      s.had = true;
      s.value = old;
    }
    // Each old value is saved before its variable is overwritten. The names in the table differ,
    // so the order of restoring does not matter.
    saved_.push_back(std::move(s));
    setenv(name, value.c_str(), 1);
  }
}

ScopedGnomeEnvironment::~ScopedGnomeEnvironment() {
  for (const Saved& s : saved_) {
    if (s.had) {
      setenv(s.name.c_str(), s.value.c_str(), 1);
    } else {
      unsetenv(s.name.c_str());
    }
  }
}

}  // namespace velmora::hosttest
