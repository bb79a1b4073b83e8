// Two complete nodes, each in its own namespace with a real TUN device,
// register with devnet-control, reach Running, see each other and move data
// both ways; one comes back from its state file after a restart.
//
//   ns ctl: bridge 10.77.0.1/24, devnet-control (https), devnet-zuzu
//   ns A:   veth 10.77.0.2/24 -- bridge    ns B: veth 10.77.0.3/24 -- bridge
//
// Run as is (direct UDP over the bridge) and with QV_DEBUG_ALWAYS_USE_ZUZU
// in both nodes, where the relay must carry the bytes: what the servers'
// namespace sends into the bridge grows by at least the bytes moved.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "platform/nstest/nstest.h"
#include "types/wire/codec.h"

namespace halvern::ipnlocaltest {
namespace {

#ifdef IPNLOCAL_E2E_NODE
constexpr const char* kNodeProgram = IPNLOCAL_E2E_NODE;
constexpr const char* kControlProgram = DEVNET_CONTROL_PROGRAM;
constexpr const char* kZuzuProgram = DEVNET_ZUZU_PROGRAM;
#else
constexpr const char* kNodeProgram = "ipnlocal_e2e_node";
constexpr const char* kControlProgram = "devnet-control";
constexpr const char* kZuzuProgram = "devnet-zuzu";
#endif

// Guards against hangs only.
constexpr auto kWait = std::chrono::seconds(90);
constexpr size_t kTransferBytes = 32u << 20;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool waitFor(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// argv inside ns with its standard error appended to log.
std::vector<std::string> logged(const nstest::Namespace& ns, const std::string& log, std::vector<std::string> argv) {
  std::vector<std::string> sh = {"sh", "-c", "f=$1; shift; exec \"$@\" 2>>\"$f\"", "sh", log};
  sh.insert(sh.end(), argv.begin(), argv.end());
  return ns.ExecArgv(sh);
}

// What the node printed: its JSON lines.
struct NodeOutput {
  std::string text;

  bool Running() const { return text.find(R"("state":"Running")") != std::string::npos; }
  // The self node's key and addresses of the last line that has them.
  std::pair<std::string, std::vector<std::string>> Self() const {
    const size_t at = text.rfind(R"("self":[)");
    if (at == std::string::npos) return {};
    const size_t end = text.find(']', at);
    std::vector<std::string> addrs;
    for (size_t q = text.find('"', at + 8); q < end; q = text.find('"', q + 1)) {
      const size_t close = text.find('"', q + 1);
      addrs.push_back(text.substr(q + 1, close - q - 1));
      q = close;
    }
    const std::string keyTag = R"("key":")";
    const size_t k = text.find(keyTag, end);
    std::string key = k == std::string::npos ? "" : text.substr(k + keyTag.size(), text.find('"', k + keyTag.size()) - k - keyTag.size());
    return {key, addrs};
  }
  bool SeesPeer(const std::string& key) const {
    for (size_t at = text.find(R"("peers":[)"); at != std::string::npos; at = text.find(R"("peers":[)", at + 1)) {
      const size_t line_end = text.find('\n', at);
      if (text.substr(at, line_end - at).find(key) != std::string::npos) return true;
    }
    return false;
  }
};

struct NodeProc {
  std::string name, dir, ip, veth;
  std::optional<nstest::Namespace> ns;
  nstest::Process proc;
  std::string out() const { return dir + "/out.jsonl"; }
  NodeOutput Output() const { return {readFile(out())}; }
  std::string Log() const { return readFile(dir + "/node.log"); }
};

enum class Path { kDirect, kRelay };

class E2EInterop : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    std::string why = nstest::Unavailable({"ip", "nc", "sha256sum", "curl", "head"});
    if (!why.empty()) GTEST_SKIP() << "end-to-end tests skipped: " << why;
    std::string tmpl = ::testing::TempDir() + "/ipnlocal-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const std::string sfx = nstest::UniqueSuffix();
    auto ctl = nstest::Namespace::Create("e2ectl-" + sfx);
    ASSERT_TRUE(ctl.ok()) << ctl.error().Message();
    ctl_.emplace(std::move(*ctl));
    a_.name = "a";
    a_.dir = dir_ + "/a";
    a_.ip = "10.77.0.2";
    b_.name = "b";
    b_.dir = dir_ + "/b";
    b_.ip = "10.77.0.3";
    ASSERT_FALSE(ctl_->Exec({"ip", "link", "set", "lo", "up"}));
    ASSERT_FALSE(ctl_->Exec({"ip", "link", "add", "br0", "type", "bridge"}));
    ASSERT_FALSE(ctl_->Exec({"ip", "addr", "add", "10.77.0.1/24", "dev", "br0"}));
    ASSERT_FALSE(ctl_->Exec({"ip", "link", "set", "br0", "up"}));
    for (NodeProc* n : {&a_, &b_}) {
      std::filesystem::create_directories(n->dir);
      auto ns = nstest::Namespace::Create("e2e" + n->name + "-" + sfx);
      ASSERT_TRUE(ns.ok()) << ns.error().Message();
      n->ns.emplace(std::move(*ns));
      const std::string port = ("p" + n->name + sfx).substr(0, 15);
      n->veth = ("v" + n->name + sfx).substr(0, 15);
      ASSERT_FALSE(nstest::Run({"ip", "link", "add", n->veth, "netns", n->ns->name(), "type", "veth", "peer", "name",
                                port, "netns", ctl_->name()}));
      ASSERT_FALSE(ctl_->Exec({"ip", "link", "set", port, "master", "br0", "up"}));
      ASSERT_FALSE(n->ns->Exec({"ip", "link", "set", "lo", "up"}));
      ASSERT_FALSE(n->ns->Exec({"ip", "addr", "add", n->ip + "/24", "dev", n->veth}));
      ASSERT_FALSE(n->ns->Exec({"ip", "link", "set", n->veth, "up"}));
      // The dialer binds to the default route's interface.
      ASSERT_FALSE(n->ns->Exec({"ip", "route", "add", "default", "via", "10.77.0.1"}));
      ASSERT_FALSE(nstest::WaitLinkUp(*n->ns, n->veth));
    }

    // The relay first: the coordination server hands out its region.
    const std::string zdir = dir_ + "/zuzu";
    std::filesystem::create_directories(zdir);
    auto z = nstest::Process::Start(logged(*ctl_, zdir + "/log",
                                           {kZuzuProgram, "--state-dir", zdir, "--hostname", "zuzu.devnet", "--addr",
                                            "10.77.0.1", "--tls-port", "0", "--http-port", "0", "--stun-port", "0",
                                            "--region-id", "900"}));
    ASSERT_TRUE(z.ok()) << z.error().Message();
    zuzu_ = std::move(*z);
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(zdir + "/region.json"); })) << readFile(zdir + "/log");

    cdir_ = dir_ + "/control";
    std::filesystem::create_directories(cdir_);
    auto c = nstest::Process::Start(logged(*ctl_, cdir_ + "/log",
                                           {kControlProgram, "--state-dir", cdir_, "--hostname", "10.77.0.1", "--addr",
                                            "10.77.0.1", "--http-port", "0", "--tls-port", "0", "--admin-port", "0",
                                            "--zuzu-region", zdir + "/region.json"}));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    control_ = std::move(*c);
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(cdir_ + "/listen.json"); })) << readFile(cdir_ + "/log");
    std::map<std::string, std::string> listen;
    ASSERT_FALSE(wire::Unmarshal(readFile(cdir_ + "/listen.json"), &listen));
    https_ = "https://" + listen["https"];
    admin_ = "http://" + listen["admin"];
    std::ofstream(dir_ + "/roots.pem") << readFile(cdir_ + "/ca.pem") << readFile(zdir + "/ca.pem");
  }

  void TearDown() override {
    for (NodeProc* n : {&a_, &b_}) n->proc.Stop();
    control_.Stop();
    zuzu_.Stop();
  }

  std::string admin(const std::string& method, const std::string& path, const std::string& body) {
    std::string token = readFile(cdir_ + "/admin.token");
    while (!token.empty() && token.back() == '\n') token.pop_back();
    std::string out;
    // The token goes in a header file, not on a command line.
    const std::string hdr = cdir_ + "/auth.hdr";
    std::ofstream(hdr) << "Authorization: Bearer " << token << "\n";
    std::vector<std::string> argv = {"curl", "-sS", "--fail", "-X", method, "-H", "@" + hdr};
    if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
    argv.push_back(admin_ + path);
    EXPECT_FALSE(ctl_->Exec(argv, &out)) << out;
    return out;
  }

  // A single-use, preauthorized key in n's directory.
  std::string keyFile(const NodeProc& n) {
    std::map<std::string, std::string> ak;
    EXPECT_FALSE(wire::Unmarshal(admin("POST", "/admin/authkeys", R"({"user":"alice@devnet","preauthorized":true})"), &ak));
    const std::string path = n.dir + "/authkey";
    std::ofstream(path) << ak["key"];
    return path;
  }

  void startNode(NodeProc& n, bool withKey) {
    std::vector<std::string> argv = {kNodeProgram, "--state-dir", n.dir, "--tun", "qv0", "--control-url", https_,
                                     "--hostname", "node-" + n.name, "--ca-file", dir_ + "/roots.pem"};
    if (withKey) argv.insert(argv.end(), {"--auth-key-file", keyFile(n)});
    std::filesystem::remove(n.out());
    nstest::RunOptions o{.stdout_path = n.out()};
    if (GetParam() == Path::kRelay) o.env = {"QV_DEBUG_ALWAYS_USE_ZUZU=true"};
    auto p = nstest::Process::Start(logged(*n.ns, n.dir + "/node.log", argv), o);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    n.proc = std::move(*p);
  }

  // Sends kTransferBytes from `from` to `to` with nc; the digests must match.
  void transfer(const NodeProc& from, const NodeProc& to, const std::string& toMeshIP) {
    const std::string src = from.dir + "/send.bin", dst = to.dir + "/recv.bin";
    ASSERT_FALSE(nstest::Run({"head", "-c", std::to_string(kTransferBytes), "/dev/urandom"}, nullptr,
                             {.stdout_path = src}));
    std::filesystem::remove(dst);
    auto listener = nstest::Process::Start(to.ns->ExecArgv({"nc", "-l", toMeshIP, "5001"}), {.stdout_path = dst});
    ASSERT_TRUE(listener.ok());
    // The listener is up once the port answers.
    std::string out;
    Error sent;
    ASSERT_TRUE(waitFor([&] {
      sent = from.ns->Exec({"nc", "-N", "-w", "30", toMeshIP, "5001"}, &out, {.stdin_path = src, .timeout_seconds = 120});
      return !sent;
    })) << sent.Message() << "\n" << from.Log();
    ASSERT_EQ(listener->Wait(60), 0);
    std::string sumA, sumB;
    ASSERT_FALSE(nstest::Run({"sha256sum", src}, &sumA));
    ASSERT_FALSE(nstest::Run({"sha256sum", dst}, &sumB));
    EXPECT_EQ(sumA.substr(0, 64), sumB.substr(0, 64));
    EXPECT_EQ(std::filesystem::file_size(dst), kTransferBytes);
  }

  void bothWays() {
    const auto [ka, addrsA] = a_.Output().Self();
    const auto [kb, addrsB] = b_.Output().Self();
    ASSERT_FALSE(addrsA.empty());
    ASSERT_FALSE(addrsB.empty());
    const std::string ipA = addrsA[0].substr(0, addrsA[0].find('/'));
    const std::string ipB = addrsB[0].substr(0, addrsB[0].find('/'));
    const uint64_t before = relayWrites();
    transfer(a_, b_, ipB);
    transfer(b_, a_, ipA);
    const uint64_t relayed = relayWrites() - before;
    if (GetParam() == Path::kRelay) {
      // Every byte crossed the relay once in each direction.
      EXPECT_GE(relayed, 2 * uint64_t(kTransferBytes));
    } else {
      EXPECT_LT(relayed, uint64_t(kTransferBytes));
    }
  }

  // Bytes the servers' namespace has sent into the bridge: relayed traffic
  // leaves the relay this way, direct traffic between the nodes never does.
  uint64_t relayWrites() {
    std::string out;
    EXPECT_FALSE(ctl_->Exec({"cat", "/sys/class/net/br0/statistics/tx_bytes"}, &out)) << out;
    return out.empty() ? 0 : std::stoull(out);
  }

  void bothRunningAndSeeEachOther() {
    for (NodeProc* n : {&a_, &b_}) {
      ASSERT_TRUE(waitFor([&] { return n->Output().Running(); })) << n->name << ":\n" << n->Log();
    }
    const std::string ka = a_.Output().Self().first, kb = b_.Output().Self().first;
    ASSERT_FALSE(ka.empty());
    ASSERT_FALSE(kb.empty());
    EXPECT_TRUE(waitFor([&] { return a_.Output().SeesPeer(kb); })) << a_.Output().text;
    EXPECT_TRUE(waitFor([&] { return b_.Output().SeesPeer(ka); })) << b_.Output().text;
  }

  std::string dir_, cdir_, https_, admin_;
  std::optional<nstest::Namespace> ctl_;
  nstest::Process zuzu_, control_;
  NodeProc a_, b_;
};

TEST_P(E2EInterop, RegisterCarryTrafficAndRestartFromTheStateFile) {
  startNode(a_, true);
  startNode(b_, true);
  bothRunningAndSeeEachOther();
  bothWays();
  const auto selfA = a_.Output().Self();

  ASSERT_EQ(kill(a_.proc.pid(), SIGTERM), 0);
  ASSERT_EQ(a_.proc.Wait(30), 0) << a_.Log();
  startNode(a_, false);
  bothRunningAndSeeEachOther();
  EXPECT_EQ(a_.Output().Self(), selfA);
  const std::string nodes = admin("GET", "/admin/nodes", "");
  size_t seen = 0;
  for (size_t at = nodes.find(selfA.first); at != std::string::npos; at = nodes.find(selfA.first, at + 1)) seen++;
  EXPECT_EQ(seen, 1u) << nodes;
  bothWays();
}

INSTANTIATE_TEST_SUITE_P(Paths, E2EInterop, ::testing::Values(Path::kDirect, Path::kRelay),
                         [](const ::testing::TestParamInfo<Path>& p) {
                           return p.param == Path::kDirect ? "Direct" : "Relay";
                         });

}  // namespace
}  // namespace halvern::ipnlocaltest
