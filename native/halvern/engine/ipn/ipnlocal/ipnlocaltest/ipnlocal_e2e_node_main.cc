// ipnlocal_e2e_node: one complete node for the end-to-end tests, meant to run
// under "ip netns exec" so that all of it lives in that namespace.
//
//   ipnlocal_e2e_node --state-dir DIR --tun NAME --control-url URL [--hostname NAME]
//                     [--auth-key-file FILE] [--ca-file FILE]... [--respond-to-ping]
//
// Prints each notification as one JSON line on standard output and logs to
// standard error; reads commands from standard input, one a line, and
// prints each answer as one JSON line too (Node::Command). SIGTERM or SIGINT
// shut the backend down and end it with 0.
// The auth key is read from a file so that it never shows in a process list.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "base/sprintf.h"
#include "ipn/ipnlocal/ipnlocaltest/node.h"
#include "util/cli/cli.h"

namespace halvern::ipnlocaltest {
namespace {

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s failed", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fills `o`; the exit status when the program is to end (after --help, or
// for a usage error).
std::optional<int> parseFlags(int argc, char** argv, NodeOptions& o) {
  cli::Parser p("ipnlocal_e2e_node", "One complete node for the end-to-end tests.");
  p.String("--state-dir", "DIR", "the node's state", &o.stateDir).Required();
  p.String("--tun", "NAME", "the TUN device to make", &o.tunName).Required();
  p.String("--control-url", "URL", "the coordination server", &o.controlURL).Required();
  p.String("--hostname", "NAME", "the node's host name", &o.hostname);
  p.Value("--auth-key-file", "FILE", "a file holding the auth key", "", [&](const std::string& v) -> Error {
    HV_ASSIGN_OR_RETURN(o.authKey, readFile(v));
    while (!o.authKey.empty() && (o.authKey.back() == '\n' || o.authKey.back() == '\r')) o.authKey.pop_back();
    return Error();
  });
  p.Value("--ca-file", "FILE", "extra root certificates (PEM)", "", [&](const std::string& v) -> Error {
     HV_ASSIGN_OR_RETURN(std::string pem, readFile(v));
     o.extraRootsPEM += pem;
     return Error();
   }).Repeated();
  p.Flag("--respond-to-ping", "the engine answers echo requests to the node", &o.respondToPing);
  return p.Parse(argc, argv);
}

// Hands each line of standard input to the node until stop is readable or
// the input ends. Commands run one at a time, so the node never sees two.
void readCommands(Node& node, int stop, const std::function<void(const std::string&)>& out) {
  std::string buf;
  int64_t seq = 0;
  char chunk[4096];
  for (;;) {
    pollfd fds[2] = {{.fd = 0, .events = POLLIN, .revents = 0}, {.fd = stop, .events = POLLIN, .revents = 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const ssize_t got = read(0, chunk, sizeof chunk);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return;
    }
    buf.append(chunk, size_t(got));
    for (size_t nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
      const std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty()) out(node.Command(line, ++seq));
    }
  }
}

Error run(NodeOptions o) {
  o.logf = logger::FromLines([](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); });
  // Blocked before any task starts, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto print = [](const std::string& line) {
    // One call per line: stdio's lock keeps the lines of two tasks apart.
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  };
  HV_ASSIGN_OR_RETURN(auto node, Node::Start(o, print));
  int stopPipe[2];
  if (pipe2(stopPipe, O_CLOEXEC) != 0) return Errorf("pipe: %s", strerror(errno));
  Task reader = Go("ipnlocaltest-commands", [&node, rd = stopPipe[0], print] { readCommands(*node, rd, print); });
  int sig = 0;
  sigwait(&stop, &sig);
  (void)!write(stopPipe[1], "x", 1);
  reader.Join();
  close(stopPipe[0]);
  close(stopPipe[1]);
  node->Shutdown();
  return Error();
}

}  // namespace
}  // namespace halvern::ipnlocaltest

int main(int argc, char** argv) {
  halvern::ipnlocaltest::NodeOptions o;
  if (std::optional<int> exit = halvern::ipnlocaltest::parseFlags(argc, argv, o)) return *exit;
  if (halvern::Error err = halvern::ipnlocaltest::run(std::move(o))) {
    std::fprintf(stderr, "ipnlocal_e2e_node: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
