// File: host/halvern/host_node_test_util.h
//
// Test support for program tests over a devnet: devnet-control and
// devnet-zuzu in a namespace of their own, and velmora-host nodes, each with
// a kernel TUN in a namespace of its own joined to the servers' bridge, each
// run under a command the test chooses (such as `prlimit`). A node reads its
// line commands from a pipe and writes its status documents to a file.
// Needs root.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/basetest/temp_dir.h"
#include "base/result.h"
#include "base/sprintf.h"
#include "devnettest/devnet.h"
#include "platform/nstest/nstest.h"

namespace velmora::hosttest {

namespace devnettest = halvern::devnettest;
namespace nstest = halvern::nstest;

// Guards against hangs only.
inline constexpr auto kStartWait = std::chrono::seconds(90);

// Whether pid runs (a zombie does not).
inline bool Alive(pid_t pid) {
  const std::string stat = devnettest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// One velmora-host with a kernel TUN, in a namespace of its own.
class HostNode {
 public:
  ~HostNode() {
    if (input_ >= 0) close(input_);
    proc_.Stop();
  }
  HostNode(const HostNode&) = delete;
  HostNode& operator=(const HostNode&) = delete;

  // A line command on its standard input; its answer lands in Out().
  void Command(const std::string& line) const { (void)!write(input_, (line + "\n").data(), line.size() + 1); }
  // Runs fn on a thread inside the node's namespace: what it connects goes
  // out through the node's TUN.
  halvern::Error Reach(const std::function<void()>& fn) const {
    return nstest::InNamespace(ns_->name(), [&] {
      fn();
      return halvern::Error();
    });
  }
  pid_t pid() const { return proc_.pid(); }
  // Its standard output (status documents and answers) and its log.
  std::string Out() const { return devnettest::ReadFile(dir_ + "/out.jsonl"); }
  std::string Log() const { return devnettest::ReadFile(dir_ + "/host.log"); }
  // A folder of its own, beside its state.
  const std::string& dir() const { return dir_; }
  // Its mesh IPv4 address, from its first running status.
  const std::string& ip() const { return ip_; }

 private:
  friend class Devnet;
  HostNode() = default;

  // The value of "key":"..." in the first line of out that has `marker`
  // (no escapes in the values read here: addresses).
  static std::string FieldOfFirst(const std::string& out, const std::string& marker, const std::string& key) {
    std::istringstream lines(out);
    const std::string pat = "\"" + key + "\":\"";
    for (std::string line; std::getline(lines, line);) {
      if (line.find(marker) == std::string::npos) continue;
      const size_t at = line.find(pat);
      if (at == std::string::npos) return "";
      const size_t from = at + pat.size();
      return line.substr(from, line.find('"', from) - from);
    }
    return "";
  }

  std::string dir_;
  std::optional<nstest::Namespace> ns_;
  nstest::Process proc_;
  int input_ = -1;
  std::string ip_;
};

// The programs a devnet runs.
struct Programs {
  std::string control, zuzu, host;
};

// The devnet servers and the nodes joined to them; the nodes stop first.
class Devnet {
 public:
  // `label` names its temporary folder; `subnet` is the bridge's /24
  // without its last byte, unique among the tests that may run at once.
  static halvern::Result<std::unique_ptr<Devnet>> Start(const std::string& label, const std::string& subnet,
                                                        Programs programs) {
    std::unique_ptr<Devnet> d(new Devnet(label, subnet, std::move(programs)));
    if (halvern::Error err = d->servers_.Start({.dir = d->dir_.str(),
                                                .ns_name = "dn" + d->sfx_,
                                                .subnet = subnet,
                                                .control_program = d->programs_.control,
                                                .zuzu_program = d->programs_.zuzu,
                                                .wait = kStartWait})) {
      return err;
    }
    return d;
  }
  ~Devnet() {
    nodes_.clear();
    servers_.Stop();
  }

  // A velmora-host named `hostname` at <subnet>.<host_byte> on the bridge,
  // run as `wrap` followed by its own command line, once it runs.
  halvern::Result<HostNode*> AddNode(const std::string& hostname, int host_byte,
                                     const std::vector<std::string>& wrap = {}) {
    std::unique_ptr<HostNode> n(new HostNode());
    n->dir_ = dir_.str() + "/" + hostname;
    std::filesystem::create_directories(n->dir_);
    const std::string tag = std::to_string(host_byte) + sfx_;
    HV_ASSIGN_OR_RETURN(nstest::Namespace ns, servers_.Join("hn" + tag, ("vh" + tag).substr(0, 15),
                                                            ("ph" + tag).substr(0, 15),
                                                            subnet_ + "." + std::to_string(host_byte)));
    n->ns_.emplace(std::move(ns));
    const std::string fifo = n->dir_ + "/in";
    if (mkfifo(fifo.c_str(), 0600) != 0) return halvern::Error::New("mkfifo failed");
    n->input_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    HV_ASSIGN_OR_RETURN(std::string key, servers_.NewAuthKey());
    std::vector<std::string> argv = wrap;
    argv.insert(argv.end(), {programs_.host, "--state", n->dir_ + "/state", "--control", servers_.https(),
                             "--control-ca", servers_.roots(), "--authkey", key, "--hostname", hostname, "--tun",
                             "native"});
    HV_ASSIGN_OR_RETURN(n->proc_,
                        nstest::Process::Start(devnettest::WithLog(*n->ns_, n->dir_ + "/host.log", argv),
                                               {.stdin_path = fifo, .stdout_path = n->dir_ + "/out.jsonl"}));
    constexpr const char* kRunning = R"("state":"Running")";
    if (!devnettest::WaitUntil([&] { return !(n->ip_ = HostNode::FieldOfFirst(n->Out(), kRunning, "ipv4")).empty(); },
                               kStartWait)) {
      return halvern::Errorf("%s did not run: %s %s", hostname, n->Out(), n->Log());
    }
    nodes_.push_back(std::move(n));
    return nodes_.back().get();
  }

 private:
  Devnet(const std::string& label, const std::string& subnet, Programs programs)
      : dir_(label), subnet_(subnet), sfx_(nstest::UniqueSuffix()), programs_(std::move(programs)) {}

  halvern::basetest::TempDir dir_;
  const std::string subnet_, sfx_;
  const Programs programs_;
  devnettest::Servers servers_;
  std::vector<std::unique_ptr<HostNode>> nodes_;
};

}  // namespace velmora::hosttest
