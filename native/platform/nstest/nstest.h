// File: platform/nstest/nstest.h
//
// Test support (tests and benchmarks only): helpers that build small networks out of Linux
// network namespaces: running tools by argument vector (never through a
// shell), namespaces and veth pairs that remove themselves, and running a
// function inside a namespace (descriptors it opens stay there).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace halvern::nstest {

// Why namespace tests cannot run here; empty when they can. `tools` must be
// on PATH as well.
std::string Unavailable(const std::vector<std::string>& tools);

struct RunOptions {
  std::string stdin_path;   // empty: /dev/null
  std::string stdout_path;  // empty: captured into `output`
  std::vector<std::string> env;  // extra NAME=value entries
  int timeout_seconds = 60;
};

// Runs argv; an error when it cannot start, times out or exits non-zero
// (the error text carries its output).
Error Run(const std::vector<std::string>& argv, std::string* output = nullptr, const RunOptions& opts = {});

// A child left running; killed by its process id when this goes away.
class Process {
 public:
  Process() = default;
  static Result<Process> Start(const std::vector<std::string>& argv, const RunOptions& opts = {});
  Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept;
  ~Process() { Stop(); }
  // Sends SIGTERM, then SIGKILL after a grace period, and reaps it.
  void Stop();
  // Waits for it to exit; its exit status, or -1 on timeout.
  int Wait(int timeout_seconds);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A named namespace ("ip netns add"); deleted with everything in it.
class Namespace {
 public:
  static Result<Namespace> Create(std::string name);
  Namespace(Namespace&& o) noexcept : name_(std::move(o.name_)) { o.name_.clear(); }
  ~Namespace();
  const std::string& name() const { return name_; }
  // Runs a tool inside: "ip netns exec <name> argv...".
  Error Exec(std::vector<std::string> argv, std::string* output = nullptr, const RunOptions& opts = {}) const;
  std::vector<std::string> ExecArgv(std::vector<std::string> argv) const;

 private:
  explicit Namespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Two new namespaces joined by a veth pair whose ends are named like their
// namespaces, with `addr_a` and `addr_b` (prefixes such as "10.78.0.1/24")
// and both ends up.
struct NamespacePair {
  Namespace a, b;
  std::string dev_a, dev_b;
};
Result<NamespacePair> CreateNamespacePair(const std::string& name_a, const std::string& name_b,
                                          const std::string& addr_a, const std::string& addr_b);

// Waits, bounded by a count of looks, until link `dev` in `ns` has carrier
// ("state UP"): a network monitor that reads its state before then sees the
// network down.
Error WaitLinkUp(const Namespace& ns, const std::string& dev);

// Runs fn on a thread that has entered the namespace.
Error InNamespace(const std::string& name, const std::function<Error()>& fn);

// A short suffix unique to this process, for names shared machine-wide.
std::string UniqueSuffix();

// A 127.0.0.1 port that TCP and UDP can both bind now, for a server started
// later. It is drawn at random from below the range the kernel hands out to
// port-0 binds and outgoing connections, so that the sockets of tests running
// alongside do not take it before the server binds it. 0 when none was found.
uint16_t FreeLoopbackPort();

// A blocking IPv4 TCP connection from `source` (an address this host holds,
// such as one of 127.0.0.0/8; empty: the kernel's choice) to host:port, whose
// reads give up after 30 s against a hang; -1 on failure, with errno set.
int ConnectTCP4(const std::string& source, const std::string& host, uint16_t port);

}  // namespace halvern::nstest
