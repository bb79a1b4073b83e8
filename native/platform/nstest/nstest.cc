/*
 * Commands and namespaces here rest on Spawn, which forks one tool in its own process group with
 * its standard streams set up. Run adds a pipe, a reader thread and a deadline and waits for the
 * end, while Process keeps the child's id and ends it later. Namespace drives the ip tool through
 * Run, and CreateNamespacePair builds on that, with destructors undoing the work when a step fails
 * halfway. The functions at the end find free ports and open TCP connections without starting a
 * tool.
 */
#include "platform/nstest/nstest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cerrno>
#include <fstream>
#include <random>
#include <thread>
#include <tuple>

#include "base/sprintf.h"

extern char** environ;

namespace halvern::nstest {
namespace {

bool OnPath(const std::string& tool) {
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string full = p.substr(start, end - start) + "/" + tool;
    if (access(full.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The caller keeps ownership of `out_fd`. It takes stderr even when stdout goes to a file. A tool
// that cannot be executed is not an error here: the fork has succeeded, and the child ends with
// status 127.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const RunOptions& opts, int out_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; e++) env_store.emplace_back(*e);
  for (const auto& e : opts.env) env_store.push_back(e);
  std::vector<char*> env;
  // The pointers refer into env_store, so it must be complete before they are taken; a later
  // push_back could move the strings.
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  int in_fd = open(opts.stdin_path.empty() ? "/dev/null" : opts.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) return Errorf("open %s: %s", opts.stdin_path, strerror(errno));
  int file_out = -1;
  if (!opts.stdout_path.empty()) {
    file_out = open(opts.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file_out < 0) {
      close(in_fd);
      return Errorf("open %s: %s", opts.stdout_path, strerror(errno));
    }
  }
  pid_t pid = fork();
  if (pid == 0) {
    // A group of its own lets kill(-pid) reach the tool's descendants as well, without touching
    // the test process.
    setpgid(0, 0);
    // dup2 leaves the new descriptor open across exec, while the O_CLOEXEC originals close there.
    dup2(in_fd, 0);
    if (file_out >= 0) {
      dup2(file_out, 1);
    } else if (out_fd >= 0) {
      dup2(out_fd, 1);
    }
    if (out_fd >= 0) {
      dup2(out_fd, 2);
    }
    execvpe(args[0], args.data(), env.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  close(in_fd);
  if (file_out >= 0) close(file_out);
  if (pid < 0) return Errorf("fork: %s", strerror(errno));
  return pid;
}

std::string Join(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += " ";
    s += a;
  }
  return s;
}

}  // namespace

std::string Unavailable(const std::vector<std::string>& tools) {
  if (geteuid() != 0) return "needs root for network namespaces";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  for (const auto& t : std::vector<std::string>{"ip"}) {
    if (!OnPath(t)) return t + " is not installed";
  }
  for (const auto& t : tools) {
    if (!OnPath(t)) return t + " is not installed (scripts/setup installs it)";
  }
  // Root in a container may still lack the right to create namespaces, so a trial one is made and
  // deleted.
  std::string name = "nsprobe" + UniqueSuffix();
  if (Run({"ip", "netns", "add", name})) return "cannot create network namespaces";
  Run({"ip", "netns", "del", name});
  return "";
}

Error Run(const std::vector<std::string>& argv, std::string* output, const RunOptions& opts) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) < 0) return Errorf("pipe: %s", strerror(errno));
  auto pid = Spawn(argv, opts, pipefd[1]);
  // The parent's copy of the write end has to go, or the reader would wait for an end of file that
  // cannot come.
  close(pipefd[1]);
  if (!pid.ok()) {
    close(pipefd[0]);
    return pid.error();
  }
  std::string out;
  std::atomic<bool> done{false};
  // The pipe is drained while the child runs; a child with much output would otherwise block on a
  // full pipe and not exit before the deadline.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    done = true;
  });
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  bool timed_out = false;
  for (;;) {
    pid_t r = waitpid(*pid, &status, WNOHANG);
    if (r == *pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // The negative id signals the whole group; the plain one covers a child that has not yet
      // reached its setpgid call.
      kill(-*pid, SIGKILL);
      kill(*pid, SIGKILL);
      waitpid(*pid, &status, 0);
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Grandchildren may hold the pipe; don't wait for them forever.
  for (int i = 0; i < 200 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // After about a second of waiting, the rest of the group is killed so that its pipe ends close
  // and the join can return.
  if (!done) kill(-*pid, SIGKILL);
  reader.join();
  close(pipefd[0]);
  if (output) *output = out;
  if (timed_out) return Errorf("%s: timed out after %ds: %s", Join(argv), opts.timeout_seconds, out);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A child ended by a signal has no exit code and is shown as -1.
    return Errorf("%s: exit status %d: %s", Join(argv), WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
  }
  return Error();
}

Result<Process> Process::Start(const std::vector<std::string>& argv, const RunOptions& opts) {
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto pid = Spawn(argv, opts, devnull);
  close(devnull);
  if (!pid.ok()) return pid.error();
  Process p;
  p.pid_ = *pid;
  return p;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The old child is ended before its id is overwritten, since nothing else could reap it
    // afterwards. The self-check above keeps an assignment to itself from stopping the child.
    Stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

int Process::Wait(int timeout_seconds) {
  if (pid_ < 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
  // Asks at least once, so a zero timeout tells whether it has exited.
  for (;;) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the id can be given to another process, so it is forgotten here and a later
      // Stop signals nobody.
      pid_ = -1;
      // Death by signal follows the shell's convention: SIGKILL, signal 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Process::Stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  if (Wait(3) < 0 && pid_ >= 0) {
    // SIGTERM went to the process alone; the forced kill also takes the group, so helpers of a
    // stuck child do not outlive it.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

Result<Namespace> Namespace::Create(std::string name) {
  // A namespace of this name left by an aborted run would make the add fail. The error when there
  // is none is ignored.
  Run({"ip", "netns", "del", name});
  HV_RETURN_IF_ERROR(Run({"ip", "netns", "add", name}));
  // From here on the destructor deletes the namespace, also when bringing up loopback fails and
  // returns early.
  Namespace ns(std::move(name));
  HV_RETURN_IF_ERROR(ns.Exec({"ip", "link", "set", "lo", "up"}));
  return ns;
}

Result<NamespacePair> CreateNamespacePair(const std::string& name_a, const std::string& name_b,
                                          const std::string& addr_a, const std::string& addr_b) {
  HV_ASSIGN_OR_RETURN(Namespace a, Namespace::Create(name_a));
  HV_ASSIGN_OR_RETURN(Namespace b, Namespace::Create(name_b));
  // Interface names are short: the namespace names without their dashes.
  std::string dev_a = name_a, dev_b = name_b;
  // Linux allows 15 characters in an interface name; "ns-a" becomes "nsa".
  std::erase(dev_a, '-');
  std::erase(dev_b, '-');
  HV_RETURN_IF_ERROR(
      Run({"ip", "link", "add", dev_a, "netns", a.name(), "type", "veth", "peer", "name", dev_b, "netns", b.name()}));
  for (const auto& [ns, dev, addr] : {std::tuple{&a, dev_a, addr_a}, std::tuple{&b, dev_b, addr_b}}) {
    HV_RETURN_IF_ERROR(ns->Exec({"ip", "addr", "add", addr, "dev", dev}));
    HV_RETURN_IF_ERROR(ns->Exec({"ip", "link", "set", dev, "up"}));
  }
  return NamespacePair{std::move(a), std::move(b), std::move(dev_a), std::move(dev_b)};
}

Namespace::~Namespace() {
  // A moved-from namespace has an empty name, so only the last holder deletes it.
  if (!name_.empty()) Run({"ip", "netns", "del", name_});
}

std::vector<std::string> Namespace::ExecArgv(std::vector<std::string> argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

Error Namespace::Exec(std::vector<std::string> argv, std::string* output, const RunOptions& opts) const {
  return Run(ExecArgv(std::move(argv)), output, opts);
}

Error WaitLinkUp(const Namespace& ns, const std::string& dev) {
  std::string out;
  // 200 looks 50 ms apart make about ten seconds, plus the time the commands take.
  for (int i = 0; i < 200; i++) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    out.clear();
    if (Error err = ns.Exec({"ip", "-o", "link", "show", "dev", dev}, &out)) return err;
    if (out.find("state UP") != std::string::npos) return Error();
  }
  return Errorf("%s in %s never came up: %s", dev, ns.name(), out);
}

Error InNamespace(const std::string& name, const std::function<Error()>& fn) {
  Error result;
  // setns changes only the calling thread, so a thread made for this call enters the namespace and
  // the caller's stays as it was. The join lets the caller read `result` without a race.
  std::thread t([&] {
    // "ip netns add" leaves a handle to the namespace under this path.
    int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      result = Errorf("open namespace %s: %s", name, strerror(errno));
      return;
    }
    if (setns(fd, CLONE_NEWNET) < 0) {
      result = Errorf("setns %s: %s", name, strerror(errno));
      close(fd);
      return;
    }
    close(fd);
    result = fn();
  });
  t.join();
  return result;
}

// At most five digits, to keep names short: process 123456 gives "23456".
std::string UniqueSuffix() { return std::to_string(getpid() % 100000); }

namespace {

bool CanBindLoopback(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

uint16_t FreeLoopbackPort() {
  int ephemeral_low = 32768;
  // When the file cannot be opened, the extraction leaves the value at 32768.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  const int low = 10000, high = std::min(ephemeral_low, 65536) - 1;
  if (high - low < 1000) return 0;
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> port(low, high);
  for (int i = 0; i < 200; i++) {
    const auto p = static_cast<uint16_t>(port(pick));
    // TCP and UDP ports are separate, so a port free for one may be taken for the other.
    if (CanBindLoopback(SOCK_STREAM, p) && CanBindLoopback(SOCK_DGRAM, p)) return p;
  }
  return 0;
}

int ConnectTCP4(const std::string& source, const std::string& host, uint16_t port) {
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &dst.sin_addr) != 1 ||
      (!source.empty() && inet_pton(AF_INET, source.c_str(), &src.sin_addr) != 1)) {
    // inet_pton returns 0 for malformed text without setting errno, so it is set here for the
    // caller.
    errno = EINVAL;
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval tv{.tv_sec = 30, .tv_usec = 0};
  // The limit applies to each read separately, not to the connect below.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if ((!source.empty() && bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    // close may change errno, so the cause of the failure is kept across it.
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace halvern::nstest
