// Two velmora-host processes, one without a TUN device and one with a native
// one, each in its own namespace, join devnet-control (https, its CA given
// with --control-ca) and reach Running; Linux ping from the TUN node reaches
// the other node's mesh address; "down" stops both. A wakes a device through
// B, which broadcasts the magic packet on its own network.
//
//   ns srv: bridge 10.65.0.1/24, devnet-control, devnet-zuzu
//   ns A:   veth 10.65.0.2/24 (userspace)    ns B: veth 10.65.0.3/24 (TUN)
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
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devnettest/devnet.h"
#include "platform/nstest/nstest.h"
#include "types/wire/codec.h"
#if __has_include("build_paths.h")
#include "build_paths.h"
#endif

namespace halvern::bridge {
namespace {

#ifdef VELMORA_HOST_PROGRAM
constexpr const char* kHostProgram = VELMORA_HOST_PROGRAM;
constexpr const char* kControlProgram = DEVNET_CONTROL_PROGRAM;
constexpr const char* kZuzuProgram = DEVNET_ZUZU_PROGRAM;
#else
constexpr const char* kHostProgram = "velmora-host";
constexpr const char* kControlProgram = "devnet-control";
constexpr const char* kZuzuProgram = "devnet-zuzu";
#endif

// Guards against hangs only.
constexpr auto kTwoNodeWait = std::chrono::seconds(90);

bool WaitUntil(const std::function<bool()>& cond) { return devnettest::WaitUntil(cond, kTwoNodeWait); }

// The status documents a host printed, one per line.
std::vector<nlohmann::json> Documents(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

std::string Text(const nlohmann::json& doc, const std::string& key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t Seq(const nlohmann::json& doc) {
  auto it = doc.find("eventSeq");
  return it != doc.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
}

struct HostNode {
  std::string name, dir, ip, tun;
  std::optional<nstest::Namespace> ns;
  nstest::Process proc;
  int input = -1;  // the write end of its standard input (a FIFO)

  std::string Out() const { return devnettest::ReadFile(dir + "/out.jsonl"); }
  std::string Log() const { return devnettest::ReadFile(dir + "/host.log"); }
  bool HasState(const std::string& state, size_t after = 0) const {
    auto docs = Documents(Out());
    for (size_t i = after; i < docs.size(); i++) {
      if (Text(docs[i], "state") == state) return true;
    }
    return false;
  }
  std::string LastText(const std::string& key) const {
    std::string v;
    for (const auto& d : Documents(Out())) {
      if (std::string s = Text(d, key); !s.empty()) v = s;
    }
    return v;
  }
  void Send(const std::string& line) const {
    ASSERT_EQ(write(input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void CloseInput() {
    if (input >= 0) close(input);
    input = -1;
  }
};

class BridgeTwoNodeInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = nstest::Unavailable({"ip", "ping", "curl"});
    if (!why.empty()) GTEST_SKIP() << "two-node test skipped: " << why;
    std::string tmpl = ::testing::TempDir() + "/bridge-two-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const std::string sfx = nstest::UniqueSuffix();
    for (auto [n, name, ip, tun] : {std::tuple{&a_, "a", "10.65.0.2", "none"}, {&b_, "b", "10.65.0.3", "native"}}) {
      n->name = name;
      n->dir = dir_ + "/" + name;
      n->ip = ip;
      n->tun = tun;
    }
    const Error err = servers_.Start({.dir = dir_,
                                      .ns_name = "h65srv-" + sfx,
                                      .subnet = "10.65.0",
                                      .control_program = kControlProgram,
                                      .zuzu_program = kZuzuProgram,
                                      .wait = kTwoNodeWait});
    ASSERT_FALSE(err) << err.Message();
    for (HostNode* n : {&a_, &b_}) {
      std::filesystem::create_directories(n->dir);
      auto ns = servers_.Join("h65" + n->name + "-" + sfx, ("v" + n->name + sfx).substr(0, 15),
                              ("p" + n->name + sfx).substr(0, 15), n->ip);
      ASSERT_TRUE(ns.ok()) << ns.error().Message();
      n->ns.emplace(std::move(*ns));
    }
  }

  void TearDown() override {
    for (HostNode* n : {&a_, &b_}) {
      n->CloseInput();
      n->proc.Stop();
    }
    servers_.Stop();
    if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_);
  }

  std::string AuthKey() {
    auto key = servers_.NewAuthKey();
    EXPECT_TRUE(key.ok()) << key.error().Message();
    return key.ok() ? *key : "";
  }

  void StartHost(HostNode& n) {
    const std::string fifo = n.dir + "/in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Read-write so that opening it neither blocks here nor in the child.
    n.input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(n.input, 0);
    std::vector<std::string> argv = {kHostProgram, "--state", n.dir, "--control", servers_.https(),
                                     "--control-ca", servers_.roots(), "--authkey", AuthKey(),
                                     "--hostname", "host-" + n.name, "--tun", n.tun};
    auto p = nstest::Process::Start(devnettest::WithLog(*n.ns, n.dir + "/host.log", argv),
                                    {.stdin_path = fifo, .stdout_path = n.dir + "/out.jsonl"});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    n.proc = std::move(*p);
  }

  std::string dir_;
  devnettest::Servers servers_;
  HostNode a_, b_;
};

TEST_F(BridgeTwoNodeInterop, BothRunPingOverTheTUNAndStopOnDown) {
  StartHost(a_);
  StartHost(b_);
  for (HostNode* n : {&a_, &b_}) {
    ASSERT_TRUE(WaitUntil([&] { return n->HasState("Running"); })) << n->name << ":\n" << n->Out() << n->Log();
    // Documents arrive in eventSeq order, from the listener's first.
    auto docs = Documents(n->Out());
    ASSERT_FALSE(docs.empty());
    for (size_t i = 1; i < docs.size(); i++) EXPECT_GT(Seq(docs[i]), Seq(docs[i - 1])) << n->Out();
    const std::string cache = devnettest::ReadFile(n->dir + "/state/velmora.cache.json");
    EXPECT_NE(cache.find(n->LastText("ipv4")), std::string::npos) << cache;
  }
  const std::string ipA = a_.LastText("ipv4");
  ASSERT_FALSE(ipA.empty()) << a_.Out();

  // The host put the node's address and the mesh route on its TUN device.
  std::string routes;
  ASSERT_TRUE(WaitUntil([&] {
    return !b_.ns->Exec({"ip", "route", "get", ipA}, &routes) && routes.find(" dev velmora") != std::string::npos;
  })) << routes << b_.Log();
  std::string out;
  Error ping;
  EXPECT_TRUE(WaitUntil([&] {
    ping = b_.ns->Exec({"ping", "-c", "1", "-W", "2", ipA}, &out, {.timeout_seconds = 10});
    return !ping;
  })) << ping.Message() << "\n" << b_.Log();

  // The host's document commands through the real local API: b lists a,
  // finds it by host name and pings it.
  EXPECT_TRUE(WaitUntil([&] {
    b_.Send("peers\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return b_.Out().find(R"("hostname":"host-a")") != std::string::npos;
  })) << b_.Out();
  b_.Send("self\n");
  EXPECT_TRUE(WaitUntil([&] { return b_.Out().find(R"({"hostname":"host-b")") != std::string::npos; })) << b_.Out();
  EXPECT_TRUE(WaitUntil([&] {
    b_.Send("ping host-a 2000\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return b_.Out().find(R"({"ok":true,"latencyMs":)") != std::string::npos;
  })) << b_.Out();

  for (HostNode* n : {&a_, &b_}) {
    const size_t seen = Documents(n->Out()).size();
    n->Send("down\n");
    EXPECT_TRUE(WaitUntil([&] { return n->HasState("Stopped", seen); })) << n->name << ":\n" << n->Out();
    n->CloseInput();
    EXPECT_EQ(n->proc.Wait(30), 0) << n->Log();
  }
}

// A's port forward, A's local proxy and B's ingress forward carry HTTP to a
// web server of B's namespace; B's loopback-only server is reachable from A
// only once B exposes its port.
TEST_F(BridgeTwoNodeInterop, ForwardsProxyAndIngressCarryHTTP) {
  if (!nstest::Unavailable({"python3"}).empty()) GTEST_SKIP() << "python3 missing";
  StartHost(a_);
  StartHost(b_);
  for (HostNode* n : {&a_, &b_}) {
    ASSERT_TRUE(WaitUntil([&] { return n->HasState("Running"); })) << n->name << ":\n" << n->Out() << n->Log();
  }
  const std::string ipB = b_.LastText("ipv4");
  std::filesystem::create_directories(b_.dir + "/www");
  { std::ofstream(b_.dir + "/www/hello.txt") << "hello from b\n"; }
  auto web = nstest::Process::Start(b_.ns->ExecArgv({"python3", "-m", "http.server", "8000", "--bind", "0.0.0.0",
                                                      "--directory", b_.dir + "/www"}),
                                    {.stdout_path = b_.dir + "/web.log"});
  ASSERT_TRUE(web.ok()) << web.error().Message();
  std::filesystem::create_directories(a_.dir + "/www");
  { std::ofstream(a_.dir + "/www/hello.txt") << "hello from a\n"; }
  auto local_web = nstest::Process::Start(a_.ns->ExecArgv({"python3", "-m", "http.server", "8001", "--bind",
                                                            "127.0.0.1", "--directory", a_.dir + "/www"}),
                                          {.stdout_path = a_.dir + "/web2.log"});
  ASSERT_TRUE(local_web.ok());

  auto curl_in_a = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "10", "--noproxy", ""};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    (void)a_.ns->Exec(argv, &out, {.timeout_seconds = 20});
    return out;
  };
  // The port forward.
  a_.Send("forward " + ipB + " 8000\n");
  std::string port;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& d : Documents(a_.Out())) {
      if (d.contains("token") && d.contains("localPort")) port = std::to_string(d["localPort"].get<int>());
    }
    return !port.empty();
  })) << a_.Out();
  EXPECT_TRUE(WaitUntil([&] { return curl_in_a({"http://127.0.0.1:" + port + "/hello.txt"}) == "hello from b\n"; }))
      << a_.Log();

  // The local proxy, SOCKS5 and HTTP.
  a_.Send("proxy start both 127.0.0.1:18015\n");
  ASSERT_TRUE(WaitUntil([&] { return a_.Out().find(R"("addr":"127.0.0.1:18015")") != std::string::npos; }))
      << a_.Out();
  const std::string url = "http://" + ipB + ":8000/hello.txt";
  EXPECT_EQ(curl_in_a({"--socks5-hostname", "127.0.0.1:18015", url}), "hello from b\n");
  EXPECT_EQ(curl_in_a({"-x", "http://127.0.0.1:18015", url}), "hello from b\n");
  EXPECT_EQ(curl_in_a({"-p", "-x", "http://127.0.0.1:18015", url}), "hello from b\n");

  // A's loopback-only server (A has no TUN device, so its stack sees the
  // flow): B reaches it only once A exposes the port.
  const std::string ipA = a_.LastText("ipv4");
  auto curl_in_b = [&](const std::string& u) {
    std::string out;
    (void)b_.ns->Exec({"curl", "-s", "--max-time", "5", "--noproxy", "", u}, &out, {.timeout_seconds = 20});
    return out;
  };
  const std::string local_url = "http://" + ipA + ":8001/hello.txt";
  EXPECT_EQ(curl_in_b(local_url), "");
  a_.Send("expose-loopback 8001\n");
  EXPECT_TRUE(WaitUntil([&] { return a_.Out().find(R"({"ok":true,"ports":[8001]})") != std::string::npos; }));
  EXPECT_TRUE(WaitUntil([&] { return curl_in_b(local_url) == "hello from a\n"; })) << a_.Log();

  // B's ingress forward: mesh port 9000 to its local 8000; down, a 503.
  b_.Send("ingress 9000 8000\n");
  ASSERT_TRUE(WaitUntil([&] { return b_.Out().find(R"("token":"ing-1")") != std::string::npos; })) << b_.Out();
  EXPECT_TRUE(WaitUntil([&] {
    return curl_in_a({"--socks5-hostname", "127.0.0.1:18015", "http://" + ipB + ":9000/hello.txt"}) ==
           "hello from b\n";
  })) << b_.Log();
  web->Stop();
  EXPECT_NE(curl_in_a({"--socks5-hostname", "127.0.0.1:18015", "http://" + ipB + ":9000/"}).find(
                "target: 127.0.0.1:8000"),
            std::string::npos);
  local_web->Stop();
}

TEST_F(BridgeTwoNodeInterop, WakeGoesOutThroughTheOtherDevice) {
  if (!nstest::Unavailable({"tcpdump"}).empty()) GTEST_SKIP() << "tcpdump missing";
  StartHost(a_);
  StartHost(b_);
  for (HostNode* n : {&a_, &b_}) {
    ASSERT_TRUE(WaitUntil([&] { return n->HasState("Running"); })) << n->name << ":\n" << n->Out() << n->Log();
  }
  const std::string pcap = b_.dir + "/wol.pcap";
  auto dump = nstest::Process::Start(b_.ns->ExecArgv({"tcpdump", "-i", "any", "-n", "-U", "-c", "1", "-w", pcap,
                                                      "udp", "port", "9"}),
                                     {.stdout_path = b_.dir + "/tcpdump.log"});
  ASSERT_TRUE(dump.ok()) << dump.error().Message();
  // Until B's peer API shows in A's network map and tcpdump listens.
  std::string answer;
  ASSERT_TRUE(WaitUntil([&] {
    const size_t before = Documents(a_.Out()).size();
    a_.Send("wake 0a:1b:2c:3d:4e:5f\n");
    if (!WaitUntil([&] { return Documents(a_.Out()).size() > before && a_.Out().find(R"("tried")") != std::string::npos; })) {
      return false;
    }
    answer = a_.Out();
    return answer.find(R"({"ok":["host-b"],"failed":[],"tried":1})") != std::string::npos &&
           dump->Wait(2) == 0;
  })) << answer << b_.Log();

  std::string magic(6, '\xff');
  const std::string mac = "\x0a\x1b\x2c\x3d\x4e\x5f";
  for (int i = 0; i < 16; ++i) magic += mac;
  EXPECT_NE(devnettest::ReadFile(pcap).find(magic), std::string::npos) << "the magic packet in B's namespace";
}

}  // namespace
}  // namespace halvern::bridge
