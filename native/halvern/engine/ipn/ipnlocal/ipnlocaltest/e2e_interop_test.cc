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
//
// Each node reads commands (status, whois, ping) from a FIFO on its standard
// input and answers in its output; the test asks B about A.
//
// The nodes' engines answer echo requests themselves and their kernels stay
// silent: a kernel sends its echo replies through one socket per CPU that all
// namespaces on the host share, and traffic elsewhere on a busy host can keep
// that socket's send buffer full for long spells, so the kernel's answer
// would test the host, not the tunnel.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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
#include "devnettest/devnet.h"
#include "ipn/ipnstate/ipnstate.h"
#include "platform/nstest/nstest.h"
#include "types/wire/codec.h"
#include "types/wire/record.h"
#if __has_include("build_paths.h")
#include "build_paths.h"
#endif

namespace halvern::ipnlocaltest {

// A node's answer to one command.
struct CommandReply {
  std::string reply;
  int64_t seq = 0;
  std::string error;
  ipnstate::Status status;
  std::string node, user;
  ipnstate::PingResult result;
};
constexpr auto kCommandReplyFields = wire::Fields(
    HV_WIRE_FIELD_AS(CommandReply, reply, "reply"), HV_WIRE_FIELD_AS(CommandReply, seq, "seq"),
    HV_WIRE_FIELD_AS(CommandReply, error, "error"), HV_WIRE_FIELD_AS(CommandReply, status, "status"),
    HV_WIRE_FIELD_AS(CommandReply, node, "node"), HV_WIRE_FIELD_AS(CommandReply, user, "user"),
    HV_WIRE_FIELD_AS(CommandReply, result, "result"));
HV_WIRE_DEFINE(CommandReply, kCommandReplyFields)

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

bool waitFor(const std::function<bool()>& cond) { return devnettest::WaitUntil(cond, kWait); }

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
  // The answer line with this sequence number; empty until it is there.
  std::string Reply(int64_t seq) const {
    const std::string tag = Sprintf(R"("seq":%d)", seq);
    for (size_t at = text.find(R"({"reply":)"); at != std::string::npos; at = text.find(R"({"reply":)", at + 1)) {
      const size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      const std::string line = text.substr(at, end - at);
      const size_t t = line.find(tag);
      if (t != std::string::npos && (line[t + tag.size()] == ',' || line[t + tag.size()] == '}')) return line;
    }
    return "";
  }
  // The lines of the peer-patch and WireGuard-state watch, in order.
  std::vector<std::string> DeltaLines() const {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(R"({"patch":)") || line.starts_with(R"({"peerState":)")) out.push_back(line);
    }
    return out;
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
  int cmdFd = -1;  // the write end of the node's command FIFO
  int64_t seq = 0;
  std::string out() const { return dir + "/out.jsonl"; }
  NodeOutput Output() const { return {devnettest::ReadFile(out())}; }
  std::string Log() const { return devnettest::ReadFile(dir + "/node.log"); }
};

enum class Path { kDirect, kRelay };

class E2EInterop : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    std::string why = nstest::Unavailable({"ip", "nc", "sha256sum", "curl", "head", "sysctl"});
    if (!why.empty()) GTEST_SKIP() << "end-to-end tests skipped: " << why;
    std::string tmpl = ::testing::TempDir() + "/ipnlocal-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const std::string sfx = nstest::UniqueSuffix();
    a_.name = "a";
    a_.dir = dir_ + "/a";
    a_.ip = "10.77.0.2";
    b_.name = "b";
    b_.dir = dir_ + "/b";
    b_.ip = "10.77.0.3";
    const Error err = servers_.Start({.dir = dir_,
                                      .ns_name = "e2ectl-" + sfx,
                                      .subnet = "10.77.0",
                                      .control_program = kControlProgram,
                                      .zuzu_program = kZuzuProgram,
                                      .wait = kWait});
    ASSERT_FALSE(err) << err.Message();
    for (NodeProc* n : {&a_, &b_}) {
      std::filesystem::create_directories(n->dir);
      n->veth = ("v" + n->name + sfx).substr(0, 15);
      auto ns = servers_.Join("e2e" + n->name + "-" + sfx, n->veth, ("p" + n->name + sfx).substr(0, 15), n->ip);
      ASSERT_TRUE(ns.ok()) << ns.error().Message();
      n->ns.emplace(std::move(*ns));
      const Error silenced = n->ns->Exec({"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"});
      ASSERT_FALSE(silenced) << silenced.Message();
    }
  }

  void TearDown() override {
    for (NodeProc* n : {&a_, &b_}) {
      n->proc.Stop();
      if (n->cmdFd >= 0) close(n->cmdFd);
    }
    servers_.Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::string admin(const std::string& method, const std::string& path, const std::string& body) {
    auto out = servers_.Admin(method, path, body);
    EXPECT_TRUE(out.ok()) << out.error().Message();
    return out.ok() ? *out : "";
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
    std::vector<std::string> argv = {kNodeProgram, "--state-dir", n.dir, "--tun", "qv0", "--control-url",
                                     servers_.https(), "--hostname", "node-" + n.name, "--ca-file",
                                     servers_.roots(), "--respond-to-ping"};
    if (withKey) argv.insert(argv.end(), {"--auth-key-file", keyFile(n)});
    std::filesystem::remove(n.out());
    // Opened for reading and writing first, so that the node's open of
    // the read end does not wait for a writer.
    const std::string fifo = n.dir + "/cmd";
    if (n.cmdFd >= 0) close(n.cmdFd);
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    n.cmdFd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(n.cmdFd, 0);
    n.seq = 0;
    nstest::RunOptions o{.stdin_path = fifo, .stdout_path = n.out()};
    if (GetParam() == Path::kRelay) o.env = {"QV_DEBUG_ALWAYS_USE_ZUZU=true"};
    auto p = nstest::Process::Start(devnettest::WithLog(*n.ns, n.dir + "/node.log", argv), o);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    n.proc = std::move(*p);
  }

  // Sends one command to n and waits for its answer.
  CommandReply command(NodeProc& n, const std::string& cmd) {
    const int64_t seq = ++n.seq;
    const std::string line = cmd + "\n";
    EXPECT_EQ(write(n.cmdFd, line.data(), line.size()), ssize_t(line.size()));
    std::string got;
    EXPECT_TRUE(waitFor([&] { return !(got = n.Output().Reply(seq)).empty(); })) << cmd << "\n" << n.Log();
    CommandReply r;
    if (got.empty()) {
      r.error = "no answer";
    } else {
      EXPECT_FALSE(wire::Unmarshal(got, &r)) << got;
    }
    return r;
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
    EXPECT_FALSE(servers_.ns().Exec({"cat", "/sys/class/net/br0/statistics/tx_bytes"}, &out)) << out;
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

  std::string dir_;
  devnettest::Servers servers_;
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

// What B learns of A, and how it reaches A, over the tunnel and from
// devnet-control's peer changes.
TEST_P(E2EInterop, StatusWhoIsPingsAndPeerChangesOfAPeer) {
  startNode(a_, true);
  startNode(b_, true);
  bothRunningAndSeeEachOther();
  const auto selfA = a_.Output().Self();
  const std::string ka = selfA.first;
  ASSERT_FALSE(selfA.second.empty());
  const std::string ipA = selfA.second[0].substr(0, selfA.second[0].find('/'));

  ipnstate::PeerStatus peerA;
  CommandReply statusB;
  ASSERT_TRUE(waitFor([&] {
    statusB = command(b_, "status");
    for (const auto& [k, st] : *statusB.status.Peer) {
      if (k.String() == ka && st) peerA = *st;
    }
    return peerA.Online && peerA.PeerAPIURL && !peerA.PeerAPIURL->empty();
  })) << b_.Output().text;
  EXPECT_EQ(peerA.HostName, "node-a");
  // A's OS reaches B through A's host information and the control server;
  // B's status names its own.
  EXPECT_EQ(peerA.OS, "linux");
  ASSERT_TRUE(statusB.status.Self);
  EXPECT_EQ(statusB.status.Self->OS, "linux");
  const std::string peerAPIURL = (*peerA.PeerAPIURL)[0];
  EXPECT_NE(peerAPIURL.find(ipA), std::string::npos) << peerAPIURL;

  const CommandReply who = command(b_, "whois " + ipA);
  EXPECT_EQ(who.error, "");
  EXPECT_TRUE(who.node.starts_with("node-a")) << who.node;
  EXPECT_EQ(who.user, "alice@devnet");

  // The first pings may come before the path is up.
  for (const std::string type : {"disco", "QVMP", "ICMP"}) {
    CommandReply r;
    EXPECT_TRUE(waitFor([&] {
      r = command(b_, "ping " + ipA + " " + type);
      return r.error.empty() && r.result.Err.empty();
    })) << type << ": " << r.error << r.result.Err;
    EXPECT_EQ(r.result.NodeIP, ipA) << type;
  }
  const CommandReply pa = command(b_, "ping " + ipA + " peerapi");
  EXPECT_EQ(pa.error, "");
  EXPECT_EQ(pa.result.Err, "");
  EXPECT_EQ(pa.result.PeerAPIURL, peerAPIURL);

  std::string code;
  EXPECT_FALSE(b_.ns->Exec({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", peerAPIURL},
                           &code))
      << code;
  EXPECT_EQ(code, "200");  // the hello page

  // The WireGuard session to A, as the 0x40000 watch saw it.
  auto seenState = [&](const std::string& state) {
    for (const std::string& l : b_.Output().DeltaLines()) {
      if (l.find(peerA.ID.str()) != std::string::npos && l.find(R"("PeerWireGuardState":")" + state) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(waitFor([&] { return seenState("established"); })) << b_.Output().text;
  EXPECT_TRUE(seenState("handshake")) << b_.Output().text;

  // A leaves: devnet-control tells B in a patch.
  const size_t before = b_.Output().DeltaLines().size();
  ASSERT_EQ(kill(a_.proc.pid(), SIGTERM), 0);
  ASSERT_EQ(a_.proc.Wait(30), 0) << a_.Log();
  EXPECT_TRUE(waitFor([&] {
    const auto lines = b_.Output().DeltaLines();
    for (size_t i = before; i < lines.size(); i++) {
      if (lines[i].starts_with(R"({"patch":)") && lines[i].find(R"("Online":false)") != std::string::npos &&
          lines[i].find(Sprintf(R"("NodeID":%d,)", peerA.NodeID.value())) != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << b_.Output().text;
}

INSTANTIATE_TEST_SUITE_P(Paths, E2EInterop, ::testing::Values(Path::kDirect, Path::kRelay),
                         [](const ::testing::TestParamInfo<Path>& p) {
                           return p.param == Path::kDirect ? "Direct" : "Relay";
                         });

}  // namespace
}  // namespace halvern::ipnlocaltest
