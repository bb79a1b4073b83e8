// devnet-svc in the devnet's namespace: a guest's /me/connect key brings
// velmora-host, pointed at the service's own origin, to Running; the node
// is then the guest's in /me/nodes under its node id, and the exit routes
// approved through the service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "devnettest/devnet.h"
#include "gtest/gtest.h"
#include "platform/nstest/nstest.h"

namespace halvern::svc {
namespace {

#ifdef VELMORA_HOST_PROGRAM
constexpr const char* kHostProgram = VELMORA_HOST_PROGRAM;
constexpr const char* kControlProgram = DEVNET_CONTROL_PROGRAM;
constexpr const char* kZuzuProgram = DEVNET_ZUZU_PROGRAM;
constexpr const char* kSvcProgram = DEVNET_SVC_PROGRAM;
#else
constexpr const char* kHostProgram = "velmora-host";
constexpr const char* kControlProgram = "devnet-control";
constexpr const char* kZuzuProgram = "devnet-zuzu";
constexpr const char* kSvcProgram = "devnet-svc";
#endif

using json = nlohmann::json;

// Guards against hangs only.
constexpr auto kWait = std::chrono::seconds(90);

TEST(SvcInterop, ConnectKeyBringsAHostToRunning) {
  const std::string why = nstest::Unavailable({"ip", "curl"});
  if (!why.empty()) GTEST_SKIP() << "svc interop skipped: " << why;
  std::string tmpl = ::testing::TempDir() + "/svc-interop-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl, sfx = nstest::UniqueSuffix();
  devnettest::Servers servers;
  const Error err = servers.Start({.dir = dir,
                                   .ns_name = "s81srv-" + sfx,
                                   .subnet = "10.81.0",
                                   .control_program = kControlProgram,
                                   .zuzu_program = kZuzuProgram,
                                   .svc_program = kSvcProgram,
                                   .wait = kWait});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(servers.svc_url().empty());
  auto ns = servers.Join("s81n-" + sfx, ("vs" + sfx).substr(0, 15), ("ps" + sfx).substr(0, 15), "10.81.0.2");
  ASSERT_TRUE(ns.ok()) << ns.error().Message();

  auto call = [&](const std::string& method, const std::string& path, const std::string& body,
                  const std::string& token) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "--cacert", servers.roots(), "-X", method};
    if (!token.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
    if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
    argv.push_back(servers.svc_url() + path);
    std::string out;
    const Error run = nstest::Run(ns->ExecArgv(argv), &out);
    json j = json::parse(out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << method << " " << path << ": " << out << " " << run.Message();
    return j.is_object() ? j : json::object();
  };
  const std::string token = call("POST", "/api/v1/auth/guest", R"({"device_id":"interop-device"})", "").value("token", "");
  ASSERT_FALSE(token.empty());
  const json connect = call("GET", "/api/v1/me/connect", "", token);
  ASSERT_EQ(connect.value("control_url", ""), servers.svc_url()) << connect.dump();

  const std::string hdir = dir + "/host";
  std::filesystem::create_directories(hdir);
  const std::string fifo = hdir + "/in";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(input, 0);
  auto host = nstest::Process::Start(
      devnettest::WithLog(*ns, hdir + "/host.log",
                          {kHostProgram, "--state", hdir, "--control", connect.value("control_url", ""),
                           "--control-ca", servers.roots(), "--authkey", connect.value("auth_key", ""),
                           "--hostname", "svc-guest", "--tun", "none"}),
      {.stdin_path = fifo, .stdout_path = hdir + "/out.jsonl"});
  ASSERT_TRUE(host.ok()) << host.error().Message();
  const bool running = devnettest::WaitUntil(
      [&] { return devnettest::ReadFile(hdir + "/out.jsonl").find("\"state\":\"Running\"") != std::string::npos; },
      kWait);
  ASSERT_TRUE(running) << devnettest::ReadFile(hdir + "/host.log");

  Result<std::string> admin_nodes = servers.Admin("GET", "/admin/nodes", "");
  ASSERT_TRUE(admin_nodes.ok());
  const json all = json::parse(*admin_nodes, nullptr, false);
  ASSERT_TRUE(all.is_array() && all.size() == 1) << *admin_nodes;
  const json nodes = call("GET", "/api/v1/me/nodes", "", token)["nodes"];
  ASSERT_EQ(nodes.size(), 1u) << nodes.dump();
  EXPECT_EQ(nodes[0]["corvheadNodeId"], std::to_string(all[0]["id"].get<int64_t>()));
  EXPECT_EQ(nodes[0]["id"], all[0]["stableId"]);
  const json approved =
      call("POST", "/api/v1/me/nodes/" + nodes[0]["corvheadNodeId"].get<std::string>() + "/approve-exit-routes", "",
           token);
  EXPECT_EQ(approved["approvedRoutes"], json({"0.0.0.0/0", "::/0"})) << approved.dump();
  close(input);
  host->Stop();
  servers.Stop();
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvern::svc
