// qvnet servers each in a namespace of their own (qvnet_test_node), joined
// to devnet-control and devnet-zuzu in a third by veth over a bridge:
//
//   ns srv: bridge 10.79.0.1/24, devnet-control (https), devnet-zuzu
//   ns a, b, c: veth 10.79.0.2-4/24 -- bridge
//
// A.Dial -> B.Listen and B.Dial -> A.Listen carry 100 MiB with equal SHA-256,
// directly and with QV_DEBUG_ALWAYS_USE_ZUZU (the relay carries the bytes).
// Server c runs on a real TUN device: curl in c fetches a page from B's
// Listen, and B.Dial reaches c's own Listen. After Close each node's task
// count is back where it was before Start.
//
// A network lock runs end to end on nodes a, b, c and d (registered with a
// wrapped pre-auth key), every step through their local APIs with curl.
#include <fcntl.h>
#include <sys/stat.h>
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
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "devnettest/devnet.h"
#include "platform/nstest/nstest.h"
#include "qka/key.h"
#include "qka/state.h"
#include "types/key/nl.h"
#include "types/wire/codec.h"
#if __has_include("build_paths.h")
#include "build_paths.h"
#endif

namespace halvern::qvnettest {
namespace {

#ifdef QVNET_TEST_NODE
constexpr const char* kQvnetNodeProgram = QVNET_TEST_NODE;
constexpr const char* kQvnetControlProgram = DEVNET_CONTROL_PROGRAM;
constexpr const char* kQvnetZuzuProgram = DEVNET_ZUZU_PROGRAM;
#else
constexpr const char* kQvnetNodeProgram = "qvnet_test_node";
constexpr const char* kQvnetControlProgram = "devnet-control";
constexpr const char* kQvnetZuzuProgram = "devnet-zuzu";
#endif

// Guards against hangs only.
constexpr auto kQvnetNsWait = std::chrono::seconds(180);
constexpr int64_t kBulkBytes = int64_t{100} << 20;

bool QvnetWaitUntil(const std::function<bool()>& cond) { return devnettest::WaitUntil(cond, kQvnetNsWait); }

struct QvnetNode {
  std::string name, dir, ip;
  std::optional<nstest::Namespace> ns;
  nstest::Process proc;
  int input = -1;  // the write end of its standard input (a FIFO)
  int api_port = 0;

  ~QvnetNode() {
    if (input >= 0) close(input);
  }
  std::string Log() const { return devnettest::ReadFile(dir + "/node.log"); }
  std::vector<nlohmann::json> Events() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(devnettest::ReadFile(dir + "/out.jsonl"));
    for (std::string line; std::getline(in, line);) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }
  // The first event named `event` whose `key` is `value` (any when key is
  // empty), waiting for it; an error event fails the wait.
  std::optional<nlohmann::json> Await(const std::string& event, const std::string& key = "",
                                      const nlohmann::json& value = nullptr) const {
    std::optional<nlohmann::json> found;
    QvnetWaitUntil([&] {
      for (const auto& e : Events()) {
        if (e.value("event", "") == "error") {
          found = e;
          return true;
        }
        if (e.value("event", "") == event && (key.empty() || (e.contains(key) && e[key] == value))) {
          found = e;
          return true;
        }
      }
      return false;
    });
    if (found && found->value("event", "") != event) {
      ADD_FAILURE() << name << ": " << found->dump() << "\n" << Log();
      return std::nullopt;
    }
    return found;
  }
  void Send(const nlohmann::json& cmd) const {
    const std::string line = cmd.dump() + "\n";
    ASSERT_EQ(write(input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  std::string IP4() const {
    auto up = Await("up");
    return up ? up->value("ip4", "") : "";
  }
};

class QvnetNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = nstest::Unavailable({"curl"});
    if (!why.empty()) GTEST_SKIP() << "namespace tests skipped: " << why;
    std::string tmpl = ::testing::TempDir() + "/qvnet-ns-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    sfx_ = nstest::UniqueSuffix();
    const Error err = servers_.Start({.dir = dir_,
                                      .ns_name = "qvsrv-" + sfx_,
                                      .subnet = "10.79.0",
                                      .control_program = kQvnetControlProgram,
                                      .zuzu_program = kQvnetZuzuProgram,
                                      .wait = kQvnetNsWait});
    ASSERT_FALSE(err) << err.Message();
  }

  void TearDown() override {
    for (auto& n : nodes_) n->proc.Stop();
    servers_.Stop();
    // Kept for a look when something failed.
    if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_);
  }

  // A namespace joined to the bridge, with the node program started in it.
  QvnetNode& StartNode(const std::string& name, const std::string& ip, bool tun = false,
                       std::vector<std::string> env = {}, const std::string& auth_key = "") {
    auto owned = std::make_unique<QvnetNode>();
    QvnetNode& n = *owned;
    nodes_.push_back(std::move(owned));
    n.name = name;
    n.ip = ip;
    n.dir = dir_ + "/" + name;
    std::filesystem::create_directories(n.dir);
    const std::string port = ("qp" + name + sfx_).substr(0, 15), veth = ("qv" + name + sfx_).substr(0, 15);
    auto ns = servers_.Join("qv" + name + "-" + sfx_, veth, port, ip);
    EXPECT_TRUE(ns.ok()) << ns.error().Message();
    if (!ns.ok()) return n;
    n.ns.emplace(std::move(*ns));

    const std::string keyFile = n.dir + "/authkey";
    std::ofstream(keyFile) << (auth_key.empty() ? AuthKey() : auth_key);
    const std::string fifo = n.dir + "/in";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Read-write so that opening it neither blocks here nor in the child.
    n.input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(n.input, 0);
    std::vector<std::string> argv = {kQvnetNodeProgram, "--dir", n.dir + "/state", "--control-url", servers_.https(),
                                     "--hostname", "node-" + name, "--auth-key-file", keyFile,
                                     "--ca-file", servers_.roots()};
    if (tun) argv.insert(argv.end(), {"--tun", "qv0"});
    auto p = nstest::Process::Start(devnettest::WithLog(*n.ns, n.dir + "/node.log", argv),
                                    {.stdin_path = fifo, .stdout_path = n.dir + "/out.jsonl", .env = env});
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (p.ok()) n.proc = std::move(*p);
    return n;
  }

  std::string AuthKey() {
    auto key = servers_.NewAuthKey();
    EXPECT_TRUE(key.ok()) << key.error().Message();
    return key.ok() ? *key : "";
  }

  // from.Dial -> to.Listen carries `bytes` intact.
  static void Carry(const QvnetNode& from, const QvnetNode& to, int port, int64_t bytes) {
    SCOPED_TRACE(from.name + " -> " + to.name);
    const std::string ip = to.IP4();
    ASSERT_FALSE(ip.empty());
    to.Send({{"cmd", "listen"}, {"port", port}});
    ASSERT_TRUE(to.Await("listening", "port", port));
    const std::string addr = ip + ":" + std::to_string(port);
    from.Send({{"cmd", "dial"}, {"addr", addr}, {"bytes", bytes}});
    auto sent = from.Await("sent", "addr", addr);
    auto got = to.Await("received", "port", port);
    ASSERT_TRUE(sent && got);
    EXPECT_EQ((*sent)["bytes"], bytes);
    EXPECT_EQ((*got)["bytes"], bytes);
    EXPECT_EQ((*got)["sha256"], (*sent)["sha256"]);
  }

  // Close ends the program with the task count back at its start.
  static void CloseAndCount(QvnetNode& n) {
    SCOPED_TRACE(n.name);
    n.Send({{"cmd", "close"}});
    auto closed = n.Await("closed");
    ASSERT_TRUE(closed) << n.Log();
    EXPECT_EQ((*closed)["error"], "");
    EXPECT_LE((*closed)["tasks_after"].get<int64_t>(), (*closed)["tasks_before"].get<int64_t>()) << closed->dump();
    EXPECT_EQ(n.proc.Wait(30), 0) << n.Log();
  }

  // Bytes the servers' namespace has sent into the bridge: relayed traffic
  // leaves the relay this way, direct traffic between the nodes never does.
  uint64_t BridgeTxBytes() {
    std::string out;
    EXPECT_FALSE(servers_.ns().Exec({"cat", "/sys/class/net/br0/statistics/tx_bytes"}, &out)) << out;
    return out.empty() ? 0 : std::stoull(out);
  }

  std::string dir_, sfx_;
  devnettest::Servers servers_;
  std::vector<std::unique_ptr<QvnetNode>> nodes_;
};

TEST_F(QvnetNamespaces, TwoNodesCarry100MiBBothWaysDirectAndRelayed) {
  for (bool relayOnly : {false, true}) {
    SCOPED_TRACE(relayOnly ? "through the relay" : "direct");
    std::vector<std::string> env;
    if (relayOnly) env.push_back("QV_DEBUG_ALWAYS_USE_ZUZU=true");
    QvnetNode& a = StartNode(relayOnly ? "ra" : "a", relayOnly ? "10.79.0.12" : "10.79.0.2", false, env);
    QvnetNode& b = StartNode(relayOnly ? "rb" : "b", relayOnly ? "10.79.0.13" : "10.79.0.3", false, env);
    ASSERT_FALSE(a.IP4().empty()) << a.Log();
    ASSERT_FALSE(b.IP4().empty()) << b.Log();
    const uint64_t before = BridgeTxBytes();
    Carry(a, b, 9001, kBulkBytes);
    Carry(b, a, 9002, kBulkBytes);
    const uint64_t relayed = BridgeTxBytes() - before;
    if (relayOnly) {
      EXPECT_GE(relayed, 2 * static_cast<uint64_t>(kBulkBytes));
    } else {
      EXPECT_LT(relayed, static_cast<uint64_t>(kBulkBytes));
    }
    CloseAndCount(a);
    CloseAndCount(b);
  }
}

TEST_F(QvnetNamespaces, KernelPeerOverTUN) {
  QvnetNode& b = StartNode("b", "10.79.0.3");
  QvnetNode& c = StartNode("c", "10.79.0.4", true);
  const std::string ipB = b.IP4(), ipC = c.IP4();
  ASSERT_FALSE(ipB.empty()) << b.Log();
  ASSERT_FALSE(ipC.empty()) << c.Log();

  // curl in c goes through the kernel, the TUN device and c's engine.
  const std::string page = "hello from b over the mesh\n";
  b.Send({{"cmd", "serve"}, {"port", 8080}, {"body", page}});
  ASSERT_TRUE(b.Await("serving", "port", 8080));
  std::string out;
  Error err;
  EXPECT_TRUE(QvnetWaitUntil([&] {
    err = c.ns->Exec({"curl", "-sS", "--max-time", "10", "http://" + ipB + ":8080/"}, &out, {.timeout_seconds = 20});
    return !err;
  })) << err.Message() << "\n" << c.Log();
  EXPECT_EQ(out, page);

  // B reaches the stack listener of c's TUN mode.
  Carry(b, c, 9100, int64_t{1} << 20);
  CloseAndCount(b);
  CloseAndCount(c);
}

std::string QvnetBase64(std::span<const uint8_t> b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

struct LockReply {
  int code = 0;
  std::string body;
  nlohmann::json JSON() const { return nlohmann::json::parse(body, nullptr, false); }
};

class QvnetLock : public QvnetNamespaces {
 protected:
  // A node with its local API served, up on the mesh.
  QvnetNode& StartAPINode(const std::string& name, const std::string& ip, const std::string& auth_key = "") {
    QvnetNode& n = StartNode(name, ip, false, {}, auth_key);
    EXPECT_FALSE(n.IP4().empty()) << n.Log();
    n.Send({{"cmd", "localapi"}});
    auto ev = n.Await("localapi");
    EXPECT_TRUE(ev) << n.Log();
    if (ev) n.api_port = (*ev)["port"].get<int>();
    return n;
  }

  // One local API call with curl in n's namespace; the body goes by file so
  // that binary updates pass unchanged.
  LockReply Api(const QvnetNode& n, const std::string& method, const std::string& route,
                const std::string& body = "") {
    const std::string in = n.dir + "/api-request", out = n.dir + "/api-response";
    std::filesystem::remove(out);
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "60", "-X", method,
                                     "-H", "Host: local-corvaned.sock", "-o", out, "-w", "%{http_code}"};
    if (method == "POST") {
      std::ofstream(in, std::ios::binary) << body;
      argv.insert(argv.end(), {"--data-binary", "@" + in});
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(n.api_port) + "/localapi/v0/" + route);
    std::string code;
    const Error err = n.ns->Exec(argv, &code, {.timeout_seconds = 90});
    EXPECT_FALSE(err) << n.name << " " << route << ": " << err.Message() << " " << code;
    LockReply r;
    r.code = std::atoi(code.c_str());
    r.body = devnettest::ReadFile(out);
    return r;
  }

  nlohmann::json Status(const QvnetNode& n) {
    LockReply r = Api(n, "GET", "qka/status");
    EXPECT_EQ(r.code, 200) << r.body;
    nlohmann::json j = r.JSON();
    return j.is_object() ? j : nlohmann::json::object();
  }

  // The node's lock key as a trusted key of the init body.
  nlohmann::json TrustedKey(const QvnetNode& n) {
    key::NLPublic pub;
    const nlohmann::json st = Status(n);
    EXPECT_FALSE(pub.UnmarshalText(st.value("PublicKey", ""))) << st.dump();
    const qkatype::KeyID id = pub.KeyID();
    return {{"Kind", static_cast<int>(qka::KeyKind::k25519)}, {"Votes", 1}, {"Public", QvnetBase64(id)}};
  }

  static std::string DisablementValue(std::string_view secret) {
    const auto v = qka::DisablementKDF(std::span(reinterpret_cast<const uint8_t*>(secret.data()), secret.size()));
    return QvnetBase64(v);
  }

  // The lock on n is on and n's node key is signed.
  bool LockedAndSigned(const QvnetNode& n) {
    return QvnetWaitUntil([&] {
      const nlohmann::json st = Status(n);
      return st.value("Enabled", false) && st.value("NodeKeySigned", false);
    });
  }

  // from cannot open a connection to to's listener.
  void Unreachable(const QvnetNode& from, const QvnetNode& to) {
    SCOPED_TRACE(from.name + " -/-> " + to.name);
    const int port = 9200 + ports_++;
    to.Send({{"cmd", "listen"}, {"port", port}});
    ASSERT_TRUE(to.Await("listening", "port", port));
    const std::string addr = to.IP4() + ":" + std::to_string(port);
    from.Send({{"cmd", "dial"}, {"addr", addr}, {"bytes", 1}, {"timeout", 10}});
    EXPECT_TRUE(from.Await("unreachable", "addr", addr)) << from.Log();
  }

  // A small stream from -> to arrives intact (a fresh port each time).
  void Reaches(const QvnetNode& from, const QvnetNode& to) { Carry(from, to, 9200 + ports_++, 4096); }

  static constexpr std::string_view kSecret1 = "first disablement secret";
  static constexpr std::string_view kSecret2 = "second disablement secret";
  int ports_ = 0;
};

TEST_F(QvnetLock, NodesRunALockFromCreationToDisablementThroughTheLocalAPI) {
  QvnetNode& a = StartAPINode("a", "10.79.0.2");
  QvnetNode& b = StartAPINode("b", "10.79.0.3");
  QvnetNode& c = StartAPINode("c", "10.79.0.4");
  ASSERT_FALSE(HasFailure());

  // a makes the lock trusting all three keys; every node follows and is signed.
  const nlohmann::json init = {{"Keys", {TrustedKey(a), TrustedKey(b), TrustedKey(c)}},
                               {"DisablementValues", {DisablementValue(kSecret1), DisablementValue(kSecret2)}}};
  LockReply r = Api(a, "POST", "qka/init", init.dump());
  ASSERT_EQ(r.code, 200) << r.body << a.Log();
  for (QvnetNode* n : {&a, &b, &c}) {
    ASSERT_TRUE(LockedAndSigned(*n)) << n->name << ": " << Status(*n).dump() << "\n" << n->Log();
    nlohmann::json st = Status(*n);
    EXPECT_EQ(st["TrustedKeys"].size(), 3u) << st.dump();
    EXPECT_EQ(st["Head"], Status(a)["Head"]);
  }
  Reaches(a, b);
  Reaches(b, c);
  Reaches(c, a);

  // A pre-auth key wrapped by a's lock key registers d already signed.
  a.Send({{"cmd", "lock-key"}});
  auto aKey = a.Await("lock-key");
  ASSERT_TRUE(aKey) << a.Log();
  const nlohmann::json wrap = {{"QVKey", AuthKey()}, {"QKAKey", (*aKey)["key"]}};
  r = Api(a, "POST", "qka/wrap-preauth-key", wrap.dump());
  ASSERT_EQ(r.code, 200) << r.body;
  ASSERT_NE(r.body.find("--QL"), std::string::npos);
  QvnetNode& d = StartAPINode("d", "10.79.0.5", r.body);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(LockedAndSigned(d)) << Status(d).dump() << "\n" << d.Log();
  Reaches(a, d);
  Reaches(d, b);
  const std::string wrapped = r.body, aPriv = (*aKey)["key"];
  for (QvnetNode* n : {&a, &d}) {
    EXPECT_EQ(n->Log().find(aPriv), std::string::npos) << n->name;
    EXPECT_EQ(n->Log().find(wrapped.substr(wrapped.rfind('-'))), std::string::npos) << n->name;
  }

  // The signatures a made (a, b and c at init, d's credential), listed
  // while a's key still verifies them.
  const std::string aPub = Status(a).value("PublicKey", "");
  const std::vector<uint8_t> aID = [&] {
    key::NLPublic pub;
    EXPECT_FALSE(pub.UnmarshalText(aPub));
    return pub.KeyID();
  }();
  r = Api(b, "POST", "qka/affected-sigs", std::string(aID.begin(), aID.end()));
  ASSERT_EQ(r.code, 200) << r.body;
  ASSERT_TRUE(r.JSON().is_array()) << r.body;
  EXPECT_EQ(r.JSON().size(), 4u) << r.body;

  // a's key is compromised: b writes a recovery update without it, c
  // co-signs and b submits; every node follows the fork.
  const std::string aKeyID = TrustedKey(a)["Public"];
  r = Api(b, "POST", "qka/generate-recovery-aum", nlohmann::json({{"Keys", {aKeyID}}}).dump());
  ASSERT_EQ(r.code, 200) << r.body;
  r = Api(c, "POST", "qka/cosign-recovery-aum", r.body);
  ASSERT_EQ(r.code, 200) << r.body;
  r = Api(b, "POST", "qka/submit-recovery-aum", r.body);
  ASSERT_EQ(r.code, 200) << r.body << b.Log();
  for (QvnetNode* n : {&a, &b, &c, &d}) {
    EXPECT_TRUE(QvnetWaitUntil([&] {
      nlohmann::json st = Status(*n);
      return st["TrustedKeys"].is_array() && st["TrustedKeys"].size() == 2 && st["Head"] == Status(b)["Head"];
    })) << n->name << ": " << Status(*n).dump() << "\n" << n->Log();
    const std::string trusted = Status(*n)["TrustedKeys"].dump();
    EXPECT_EQ(trusted.find(aKeyID), std::string::npos) << n->name << ": " << trusted;
    EXPECT_EQ(trusted.find(aPub), std::string::npos) << n->name << ": " << trusted;
  }

  // b signs b, c and d again; the three reach each other and filter a.
  for (QvnetNode* n : {&b, &c, &d}) {
    r = Api(b, "POST", "qka/sign", nlohmann::json({{"NodeKey", Status(*n)["NodeKey"]}}).dump());
    ASSERT_EQ(r.code, 200) << n->name << ": " << r.body;
  }
  for (QvnetNode* n : {&b, &c, &d}) ASSERT_TRUE(LockedAndSigned(*n)) << n->name << ": " << Status(*n).dump();
  Reaches(b, c);
  Reaches(c, d);
  Reaches(d, b);
  const std::string aNodeKey = Status(a)["NodeKey"];
  for (QvnetNode* n : {&b, &c, &d}) {
    EXPECT_TRUE(QvnetWaitUntil([&] { return Status(*n)["FilteredPeers"].dump().find(aNodeKey) != std::string::npos; }))
        << n->name << ": " << Status(*n).dump();
  }
  Unreachable(b, a);

  // d drops the lock locally and refuses it when its next map (b signs d
  // again) brings it back.
  r = Api(d, "POST", "qka/force-local-disable", "{}");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_FALSE(Status(d).value("Enabled", true));
  r = Api(b, "POST", "qka/sign", nlohmann::json({{"NodeKey", Status(d)["NodeKey"]}}).dump());
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_TRUE(QvnetWaitUntil([&] { return d.Log().find("is disallowed") != std::string::npos; })) << d.Log();
  EXPECT_FALSE(Status(d).value("Enabled", true));

  // A disablement secret on c turns the lock off everywhere; a is back.
  r = Api(c, "POST", "qka/disable", std::string(kSecret1));
  ASSERT_EQ(r.code, 200) << r.body;
  for (QvnetNode* n : {&a, &b, &c}) {
    EXPECT_TRUE(QvnetWaitUntil([&] { return !Status(*n).value("Enabled", true); }))
        << n->name << ": " << Status(*n).dump();
  }
  Reaches(b, a);
  Reaches(c, a);
}

}  // namespace
}  // namespace halvern::qvnettest
