// Two velmora-host processes, one without a TUN device and one with a native
// one, each in its own namespace, join devnet-control (https, its CA given
// with --control-ca) and reach Running; Linux ping from the TUN node reaches
// the other node's mesh address; "down" stops both.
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

#include "platform/nstest/nstest.h"
#include "types/wire/codec.h"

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

std::string SlurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitUntil(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + kTwoNodeWait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// argv inside ns with its standard error appended to log.
std::vector<std::string> WithLog(const nstest::Namespace& ns, const std::string& log, std::vector<std::string> argv) {
  std::vector<std::string> sh = {"sh", "-c", "f=$1; shift; exec \"$@\" 2>>\"$f\"", "sh", log};
  sh.insert(sh.end(), argv.begin(), argv.end());
  return ns.ExecArgv(sh);
}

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

  std::string Out() const { return SlurpFile(dir + "/out.jsonl"); }
  std::string Log() const { return SlurpFile(dir + "/host.log"); }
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
    auto srv = nstest::Namespace::Create("h65srv-" + sfx);
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    srv_.emplace(std::move(*srv));
    for (auto [n, name, ip, tun] : {std::tuple{&a_, "a", "10.65.0.2", "none"}, {&b_, "b", "10.65.0.3", "native"}}) {
      n->name = name;
      n->dir = dir_ + "/" + name;
      n->ip = ip;
      n->tun = tun;
    }
    ASSERT_FALSE(srv_->Exec({"ip", "link", "set", "lo", "up"}));
    ASSERT_FALSE(srv_->Exec({"ip", "link", "add", "br0", "type", "bridge"}));
    ASSERT_FALSE(srv_->Exec({"ip", "addr", "add", "10.65.0.1/24", "dev", "br0"}));
    ASSERT_FALSE(srv_->Exec({"ip", "link", "set", "br0", "up"}));
    for (HostNode* n : {&a_, &b_}) {
      std::filesystem::create_directories(n->dir);
      auto ns = nstest::Namespace::Create("h65" + n->name + "-" + sfx);
      ASSERT_TRUE(ns.ok()) << ns.error().Message();
      n->ns.emplace(std::move(*ns));
      const std::string port = ("p" + n->name + sfx).substr(0, 15);
      const std::string veth = ("v" + n->name + sfx).substr(0, 15);
      ASSERT_FALSE(nstest::Run({"ip", "link", "add", veth, "netns", n->ns->name(), "type", "veth", "peer", "name",
                                port, "netns", srv_->name()}));
      ASSERT_FALSE(srv_->Exec({"ip", "link", "set", port, "master", "br0", "up"}));
      ASSERT_FALSE(n->ns->Exec({"ip", "link", "set", "lo", "up"}));
      ASSERT_FALSE(n->ns->Exec({"ip", "addr", "add", n->ip + "/24", "dev", veth}));
      ASSERT_FALSE(n->ns->Exec({"ip", "link", "set", veth, "up"}));
      ASSERT_FALSE(n->ns->Exec({"ip", "route", "add", "default", "via", "10.65.0.1"}));
      ASSERT_FALSE(nstest::WaitLinkUp(*n->ns, veth));
    }

    const std::string zdir = dir_ + "/zuzu";
    std::filesystem::create_directories(zdir);
    auto z = nstest::Process::Start(WithLog(*srv_, zdir + "/log",
                                            {kZuzuProgram, "--state-dir", zdir, "--hostname", "zuzu.devnet", "--addr",
                                             "10.65.0.1", "--tls-port", "0", "--http-port", "0", "--stun-port", "0",
                                             "--region-id", "900"}));
    ASSERT_TRUE(z.ok()) << z.error().Message();
    zuzu_ = std::move(*z);
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(zdir + "/region.json"); })) << SlurpFile(zdir + "/log");

    cdir_ = dir_ + "/control";
    std::filesystem::create_directories(cdir_);
    auto c = nstest::Process::Start(WithLog(*srv_, cdir_ + "/log",
                                            {kControlProgram, "--state-dir", cdir_, "--hostname", "10.65.0.1",
                                             "--addr", "10.65.0.1", "--http-port", "0", "--tls-port", "0",
                                             "--admin-port", "0", "--zuzu-region", zdir + "/region.json"}));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    control_ = std::move(*c);
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(cdir_ + "/listen.json"); }))
        << SlurpFile(cdir_ + "/log");
    std::map<std::string, std::string> listen;
    ASSERT_FALSE(wire::Unmarshal(SlurpFile(cdir_ + "/listen.json"), &listen));
    https_ = "https://" + listen["https"];
    admin_ = "http://" + listen["admin"];
    std::ofstream(dir_ + "/roots.pem") << SlurpFile(cdir_ + "/ca.pem") << SlurpFile(zdir + "/ca.pem");
  }

  void TearDown() override {
    for (HostNode* n : {&a_, &b_}) {
      n->CloseInput();
      n->proc.Stop();
    }
    control_.Stop();
    zuzu_.Stop();
    if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_);
  }

  std::string AuthKey() {
    std::string token = SlurpFile(cdir_ + "/admin.token");
    while (!token.empty() && token.back() == '\n') token.pop_back();
    // The token goes in a header file, not on a command line.
    const std::string hdr = cdir_ + "/auth.hdr";
    std::ofstream(hdr) << "Authorization: Bearer " << token << "\n";
    std::string out;
    EXPECT_FALSE(srv_->Exec({"curl", "-sS", "--fail", "-X", "POST", "-H", "@" + hdr, "--data-binary",
                             R"({"user":"alice@devnet","preauthorized":true})", admin_ + "/admin/authkeys"},
                            &out))
        << out;
    std::map<std::string, std::string> ak;
    EXPECT_FALSE(wire::Unmarshal(out, &ak)) << out;
    return ak["key"];
  }

  void StartHost(HostNode& n) {
    const std::string fifo = n.dir + "/in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Read-write so that opening it neither blocks here nor in the child.
    n.input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(n.input, 0);
    std::vector<std::string> argv = {kHostProgram, "--state", n.dir, "--control", https_,
                                     "--control-ca", dir_ + "/roots.pem", "--authkey", AuthKey(),
                                     "--hostname", "host-" + n.name, "--tun", n.tun};
    auto p = nstest::Process::Start(WithLog(*n.ns, n.dir + "/host.log", argv),
                                    {.stdin_path = fifo, .stdout_path = n.dir + "/out.jsonl"});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    n.proc = std::move(*p);
  }

  std::string dir_, cdir_, https_, admin_;
  std::optional<nstest::Namespace> srv_;
  nstest::Process zuzu_, control_;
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
    const std::string cache = SlurpFile(n->dir + "/state/velmora.cache.json");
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

  for (HostNode* n : {&a_, &b_}) {
    const size_t seen = Documents(n->Out()).size();
    n->Send("down\n");
    EXPECT_TRUE(WaitUntil([&] { return n->HasState("Stopped", seen); })) << n->name << ":\n" << n->Out();
    n->CloseInput();
    EXPECT_EQ(n->proc.Wait(30), 0) << n->Log();
  }
}

}  // namespace
}  // namespace halvern::bridge
