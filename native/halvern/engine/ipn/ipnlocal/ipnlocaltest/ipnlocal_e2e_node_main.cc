// ipnlocal_e2e_node: one complete node for the end-to-end tests, meant to run
// under "ip netns exec" so that all of it lives in that namespace.
//
//   ipnlocal_e2e_node --state-dir DIR --tun NAME --control-url URL --hostname NAME
//                     [--auth-key-file FILE] [--ca-file FILE]...
//
// Prints each notification as one JSON line on standard output and logs to
// standard error; SIGTERM or SIGINT shut the backend down and end it with 0.
// The auth key is read from a file so that it never shows in a process list.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/sprintf.h"
#include "ipn/ipnlocal/ipnlocaltest/node.h"

namespace halvern::ipnlocaltest {
namespace {

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s failed", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<NodeOptions> parseFlags(int argc, char** argv) {
  NodeOptions o;
  for (int i = 1; i < argc; i++) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return Errorf("%s: missing value", flag);
    const std::string v = argv[++i];
    if (flag == "--state-dir") {
      o.stateDir = v;
    } else if (flag == "--tun") {
      o.tunName = v;
    } else if (flag == "--control-url") {
      o.controlURL = v;
    } else if (flag == "--hostname") {
      o.hostname = v;
    } else if (flag == "--auth-key-file") {
      HV_ASSIGN_OR_RETURN(o.authKey, readFile(v));
      while (!o.authKey.empty() && (o.authKey.back() == '\n' || o.authKey.back() == '\r')) o.authKey.pop_back();
    } else if (flag == "--ca-file") {
      HV_ASSIGN_OR_RETURN(std::string pem, readFile(v));
      o.extraRootsPEM += pem;
    } else {
      return Errorf("unknown flag %q", flag);
    }
  }
  if (o.stateDir.empty() || o.tunName.empty() || o.controlURL.empty()) {
    return Error::New("--state-dir, --tun and --control-url are required");
  }
  return o;
}

Error run(int argc, char** argv) {
  HV_ASSIGN_OR_RETURN(NodeOptions o, parseFlags(argc, argv));
  o.logf = logger::FromLines([](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); });
  // Blocked before any task starts, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  HV_ASSIGN_OR_RETURN(auto node, Node::Start(o, [](const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  }));
  int sig = 0;
  sigwait(&stop, &sig);
  node->Shutdown();
  return Error();
}

}  // namespace
}  // namespace halvern::ipnlocaltest

int main(int argc, char** argv) {
  if (halvern::Error err = halvern::ipnlocaltest::run(argc, argv)) {
    std::fprintf(stderr, "ipnlocal_e2e_node: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
