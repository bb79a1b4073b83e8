#include "platform/pty/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/sprintf.h"

namespace halvern::pty {

namespace {

// Owns descriptors until they are handed on.
struct FdSet {
  std::vector<int> fds;
  ~FdSet() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int Take(size_t i) { return std::exchange(fds[i], -1); }
};

Error PipeError(int err) { return netio::ErrnoError("pipe", err); }

// The value of one name=value entry, or "" when absent.
std::string EnvValue(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const std::string& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      value = e.substr(name.size() + 1);
    }
  }
  return value;
}

// env with one entry per name, where the later of two wins (in the place
// of the later one); entries without a name stay.
std::vector<std::string> Dedup(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::vector<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const size_t eq = it->find('=');
    if (eq != std::string::npos && eq > 0) {
      const std::string_view name(it->data(), eq);
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
    }
    out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
// stdio[i] becomes descriptor i; ctty >= 0 becomes the controlling
// terminal; report (close-on-exec) takes errno when exec fails.
[[noreturn]] void ExecChild(const char* path, char* const* argv, char* const* envp, const char* dir,
                            const std::array<int, 3>& stdio, int ctty, int report) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &dfl, nullptr);
  int err = 0;
  if (::setsid() < 0) err = errno;
  if (err == 0 && ctty >= 0 && ::ioctl(ctty, TIOCSCTTY, 0) != 0) err = errno;
  // Sources are moved above the standard numbers first, so that one dup2
  // never overwrites a source still to come.
  std::array<int, 3> src = stdio;
  for (int i = 0; i < 3 && err == 0; ++i) {
    if (src[i] < 3) {
      src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) err = errno;
    }
  }
  for (int i = 0; i < 3 && err == 0; ++i) {
    if (::dup2(src[i], i) < 0) err = errno;
  }
  if (err == 0 && dir[0] != '\0' && ::chdir(dir) != 0) err = errno;
  if (err == 0) {
    // Everything from 3 up goes, except the report pipe, which exec closes.
    if (report > 3) (void)::close_range(3, static_cast<unsigned>(report) - 1, 0);
    (void)::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    ::execve(path, argv, envp);
    err = errno;
  }
  (void)!::write(report, &err, sizeof(err));
  ::_exit(127);
}

// Forks and execs cmd with the given standard streams; the parent learns of
// a failed exec through a close-on-exec pipe.
Result<std::shared_ptr<Process>> Spawn(const Command& cmd, const std::array<int, 3>& stdio, int ctty) {
  const std::string path = LookPath(cmd.path, EnvValue(cmd.env, "PATH"));
  if (path.empty()) return Errorf("exec: %q: executable file not found in $PATH", cmd.path);
  std::vector<char*> argv, envp;
  std::vector<std::string> args = cmd.args.empty() ? std::vector<std::string>{cmd.path} : cmd.args;
  std::vector<std::string> env = Dedup(cmd.env);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return PipeError(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return netio::ErrnoError("fork", err);
  }
  if (pid == 0) ExecChild(path.c_str(), argv.data(), envp.data(), cmd.dir.c_str(), stdio, ctty, report[1]);
  ::close(report[1]);
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof(child_err));
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  auto process = std::make_shared<Process>(pid);
  if (n == static_cast<ssize_t>(sizeof(child_err))) {
    (void)process->Wait();
    return Errorf("fork/exec %s: %s", path, std::string(std::strerror(child_err)));
  }
  return process;
}

Result<std::shared_ptr<netio::Fd>> AdoptNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return netio::ErrnoError("fcntl", err);
  }
  return netio::Fd::Adopt(fd);
}

}  // namespace

Result<ExitStatus> Process::Wait() {
  // Waits without reaping, so that Signal never meets a reused number.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return netio::ErrnoError("wait", errno);
  }
  MutexLock l(mu_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return netio::ErrnoError("wait", errno);
  }
  reaped_ = true;
  if (WIFSIGNALED(status)) return ExitStatus{.code = 0, .signal = WTERMSIG(status)};
  return ExitStatus{.code = WEXITSTATUS(status), .signal = 0};
}

Error Process::Kill(pid_t target, int sig) {
  MutexLock l(mu_);
  if (reaped_) return Error::New("process already finished");
  if (::kill(target, sig) != 0) return netio::ErrnoError("kill", errno);
  return {};
}

Error Process::Signal(int sig) { return Kill(pid_, sig); }
Error Process::SignalGroup(int sig) { return Kill(-pid_, sig); }

bool Process::Exited() {
  MutexLock l(mu_);
  return reaped_;
}

Result<std::shared_ptr<Process>> Start(Pty& terminal, const Command& cmd) {
  const int slave = terminal.slave();
  if (slave < 0) return Error::New("pty: terminal already in use");
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Process> p, Spawn(cmd, {slave, slave, slave}, slave));
  terminal.CloseSlave();
  return p;
}

Result<PipedProcess> StartPiped(const Command& cmd) {
  // Pairs of (read end, write end) for standard input, output and error.
  FdSet fds{{-1, -1, -1, -1, -1, -1}};
  for (int i = 0; i < 3; ++i) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return PipeError(errno);
    fds.fds[2 * i] = p[0];
    fds.fds[2 * i + 1] = p[1];
  }
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Process> p, Spawn(cmd, {fds.fds[0], fds.fds[3], fds.fds[5]}, -1));
  PipedProcess out{.process = std::move(p)};
  HV_ASSIGN_OR_RETURN(out.in, AdoptNonBlocking(fds.Take(1)));
  HV_ASSIGN_OR_RETURN(out.out, AdoptNonBlocking(fds.Take(2)));
  HV_ASSIGN_OR_RETURN(out.err, AdoptNonBlocking(fds.Take(4)));
  return out;
}

std::string LookPath(const std::string& name, const std::string& path_list) {
  if (name.find('/') != std::string::npos) return name;
  if (name.empty() || path_list.empty()) return "";
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

}  // namespace halvern::pty
