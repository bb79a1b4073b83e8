// For benches that run two velmora-host nodes on a local devnet, each in its
// own namespace with a native TUN device, driven through a FIFO on stdin and
// read back from the JSON documents they print. Needs root.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "devnettest/devnet.h"
#include "platform/nstest/nstest.h"

namespace halvern::bench {

inline constexpr auto kHostWait = std::chrono::seconds(90);

struct HostNode {
  std::string name, dir, ip;
  std::optional<nstest::Namespace> ns;
  nstest::Process proc;
  int input = -1;

  HostNode(std::string name, std::string dir, std::string ip)
      : name(std::move(name)), dir(std::move(dir)), ip(std::move(ip)) {}
  HostNode(const HostNode&) = delete;
  HostNode& operator=(const HostNode&) = delete;
  ~HostNode() {
    if (input >= 0) ::close(input);
  }

  std::string Out() const { return devnettest::ReadFile(dir + "/out.jsonl"); }
  std::string Log() const { return devnettest::ReadFile(dir + "/host.log"); }
  // The documents printed so far, one per line.
  std::vector<nlohmann::json> Docs() const {
    std::vector<nlohmann::json> docs;
    std::istringstream in(Out());
    for (std::string line; std::getline(in, line);) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) docs.push_back(std::move(j));
    }
    return docs;
  }
  // The last value of key in the documents printed so far.
  std::string Last(const std::string& key) const {
    std::string v;
    for (const nlohmann::json& j : Docs()) {
      if (j.contains(key) && j[key].is_string()) v = j[key].get<std::string>();
    }
    return v;
  }
  // Sends a command and waits for the first document after the ones
  // printed so far that has `key` (status documents go on meanwhile).
  std::optional<nlohmann::json> Ask(const std::string& line, const std::string& key,
                                    std::chrono::seconds wait = kHostWait) const {
    const size_t before = Docs().size();
    Send(line);
    std::optional<nlohmann::json> answer;
    devnettest::WaitUntil(
        [&] {
          std::vector<nlohmann::json> docs = Docs();
          for (size_t i = before; i < docs.size(); i++) {
            if (docs[i].contains(key) && !docs[i].contains("state")) {
              answer = docs[i];
              return true;
            }
          }
          return false;
        },
        wait);
    return answer;
  }
  void Send(const std::string& line) const {
    if (input >= 0) (void)!::write(input, line.data(), line.size());
  }
  // Ends its input and waits for the program, which was told "down" before.
  void Stop() {
    ::close(input);
    input = -1;
    (void)proc.Wait(30);
  }
};

struct HostPairOptions {
  std::filesystem::path dir;  // each node's state goes in dir/<name>
  std::string tag;            // a short prefix for the namespaces' names
  std::string subnet;         // the servers' /24, e.g. "10.67.0"
  std::string host_program, control_program, zuzu_program;
};

// Starts the devnet servers, then nodes "a" (<subnet>.2) and "b" (<subnet>.3),
// and waits until both run with a mesh address.
class HostPair {
 public:
  explicit HostPair(const HostPairOptions& o)
      : o_(o), a_("a", (o.dir / "a").string(), o.subnet + ".2"), b_("b", (o.dir / "b").string(), o.subnet + ".3") {}

  Error Start() {
    const std::string sfx = nstest::UniqueSuffix();
    if (Error err = servers_.Start({.dir = o_.dir.string(),
                                    .ns_name = o_.tag + "srv-" + sfx,
                                    .subnet = o_.subnet,
                                    .control_program = o_.control_program,
                                    .zuzu_program = o_.zuzu_program,
                                    .wait = kHostWait})) {
      return err;
    }
    for (HostNode* n : {&a_, &b_}) {
      if (Error err = StartNode(*n, sfx)) return err;
    }
    for (HostNode* n : {&a_, &b_}) {
      if (!devnettest::WaitUntil([&] { return n->Last("state") == "Running" && !n->Last("ipv4").empty(); },
                                 kHostWait)) {
        return Error::New("node " + n->name + " never ran:\n" + n->Out() + n->Log());
      }
    }
    return {};
  }

  HostNode& a() { return a_; }
  HostNode& b() { return b_; }

 private:
  Error StartNode(HostNode& n, const std::string& sfx) {
    std::filesystem::create_directories(n.dir);
    auto ns = servers_.Join(o_.tag + n.name + "-" + sfx, ("v" + n.name + sfx).substr(0, 15),
                            ("p" + n.name + sfx).substr(0, 15), n.ip);
    if (!ns.ok()) return ns.error();
    n.ns.emplace(std::move(*ns));
    auto key = servers_.NewAuthKey();
    if (!key.ok()) return key.error();
    const std::string fifo = n.dir + "/in";
    if (::mkfifo(fifo.c_str(), 0600) != 0) return Error::New("mkfifo " + fifo);
    n.input = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    std::vector<std::string> host = {o_.host_program, "--state", n.dir, "--control", servers_.https(),
                                     "--control-ca", servers_.roots(), "--authkey", *key,
                                     "--hostname", "bench-" + n.name, "--tun", "native"};
    auto proc = nstest::Process::Start(devnettest::WithLog(*n.ns, n.dir + "/host.log", host),
                                       {.stdin_path = fifo, .stdout_path = n.dir + "/out.jsonl"});
    if (!proc.ok()) return proc.error();
    n.proc = std::move(*proc);
    return {};
  }

  HostPairOptions o_;
  devnettest::Servers servers_;
  HostNode a_, b_;
};

}  // namespace halvern::bench
