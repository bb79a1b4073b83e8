// devnet-svc in the devnet's namespace: a guest's /me/connect key brings
// velmora-host, pointed at the service's own origin, to Running; the node
// is then the guest's in /me/nodes under its node id, and the exit routes
// approved through the service reach another node of the account as the
// first one's AllowedIPs (it becomes an exit node there).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "devnettest/devnet.h"
#include "gtest/gtest.h"
#include "platform/nstest/nstest.h"
#if __has_include("build_paths.h")
#include "build_paths.h"
#endif

namespace halvern::svc {
namespace {

#ifdef VELMORA_HOST_PROGRAM
// One macro decides for all four names, so a build that defines VELMORA_HOST_PROGRAM must define
// the three DEVNET_ ones as well.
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

// Runs in two halves. First a single host comes up and its ids are compared with the control
// server's own list. Then a second host watches the first one's exitNodeOption go from false,
// while the routes are only advertised, to true once they are approved.
TEST(SvcInterop, ConnectKeyBringsAHostToRunning) {
  const std::string why = nstest::Unavailable({"ip", "curl"});
  if (!why.empty()) GTEST_SKIP() << "svc interop skipped: " << why;
  // mkdtemp overwrites the X's in place, so the template must be a mutable string, and dir is
  // copied from it only afterwards.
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
  // Linux takes interface names of at most 15 characters, hence the cut; the differing first
  // letter keeps the two names apart even when the suffix is shortened. The address must lie in
  // the subnet given to Start.
  auto ns = servers.Join("s81n-" + sfx, ("vs" + sfx).substr(0, 15), ("ps" + sfx).substr(0, 15), "10.81.0.2");
  ASSERT_TRUE(ns.ok()) << ns.error().Message();

  // Runs curl inside the joined namespace. A reply that is not a JSON object is recorded as a
  // failure but yields {}, so that callers can still look up keys and get their defaults. EXPECT
  // is used because a fatal assertion cannot stand in a lambda that returns a value.
  auto call = [&](const std::string& method, const std::string& path, const std::string& body,
                  const std::string& token) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "--cacert", servers.roots(), "-X", method};
    if (!token.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
    if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
    argv.push_back(servers.svc_url() + path);
    std::string out;
    const Error run = nstest::Run(ns->ExecArgv(argv), &out);
    // With exceptions off, malformed text gives a discarded value, which is_object() then rejects.
    json j = json::parse(out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << method << " " << path << ": " << out << " " << run.Message();
    return j.is_object() ? j : json::object();
  };
  const std::string token = call("POST", "/api/v1/auth/guest", R"({"device_id":"interop-device"})", "").value("token", "");
  ASSERT_FALSE(token.empty());
  const json connect = call("GET", "/api/v1/me/connect", "", token);
  ASSERT_EQ(connect.value("control_url", ""), servers.svc_url()) << connect.dump();

  // A velmora-host on a fresh /me/connect key of the guest; line commands
  // go to its input, its documents to DIR/out.jsonl.
  struct Host {
    std::string dir;
    int input = -1;
    nstest::Process proc;
    // The size + 1 covers the newline that ends the command.
    void Send(const std::string& line) const { (void)!write(input, (line + "\n").data(), line.size() + 1); }
    std::string Out() const { return devnettest::ReadFile(dir + "/out.jsonl"); }
  };
  // Returns nothing so that ASSERT works inside. A failed ASSERT leaves only this lambda, which is
  // why each caller checks HasFatalFailure() next.
  auto start_host = [&](const std::string& name, Host& h) {
    const json key = call("GET", "/api/v1/me/connect", "", token);
    h.dir = dir + "/" + name;
    std::filesystem::create_directories(h.dir);
    const std::string fifo = h.dir + "/in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened for both reading and writing, a FIFO does not block on Linux until a peer appears. It
    // also keeps a write end open, so the host sees no end of input between commands.
    h.input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(h.input, 0);
    auto p = nstest::Process::Start(
        devnettest::WithLog(*ns, h.dir + "/host.log",
                            {kHostProgram, "--state", h.dir, "--control", key.value("control_url", ""),
                             "--control-ca", servers.roots(), "--authkey", key.value("auth_key", ""), "--hostname",
                             name, "--tun", "none"}),
        {.stdin_path = fifo, .stdout_path = h.dir + "/out.jsonl"});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    h.proc = std::move(*p);
    // Searches the whole output so far, so a Running state that has already passed still counts.
    ASSERT_TRUE(devnettest::WaitUntil([&] { return h.Out().find("\"state\":\"Running\"") != std::string::npos; },
                                      kWait))
        << devnettest::ReadFile(h.dir + "/host.log");
  };
  Host exit_host;
  start_host("svc-guest", exit_host);
  if (HasFatalFailure()) return;

  Result<std::string> admin_nodes = servers.Admin("GET", "/admin/nodes", "");
  ASSERT_TRUE(admin_nodes.ok());
  const json all = json::parse(*admin_nodes, nullptr, false);
  // This must come before the viewer starts: only while there is a single node is all[0] certain
  // to be svc-guest.
  ASSERT_TRUE(all.is_array() && all.size() == 1) << *admin_nodes;
  // A reply without "nodes" gives null here, whose size is 0, so the next assertion catches it.
  const json nodes = call("GET", "/api/v1/me/nodes", "", token)["nodes"];
  ASSERT_EQ(nodes.size(), 1u) << nodes.dump();
  // The service gives the id as a string and the admin list as a number, so 7 there must be "7"
  // here.
  EXPECT_EQ(nodes[0]["corvheadNodeId"], std::to_string(all[0]["id"].get<int64_t>()));
  EXPECT_EQ(nodes[0]["id"], all[0]["stableId"]);
  // A second node of the account sees the first as an exit node only once
  // the service approved the routes it advertises.
  Host viewer;
  start_host("svc-viewer", viewer);
  if (HasFatalFailure()) return;
  const std::string node_id = nodes[0]["corvheadNodeId"].get<std::string>();
  exit_host.Send("advertise-exit on");
  json listed;
  ASSERT_TRUE(devnettest::WaitUntil(
      [&] {
        listed = call("GET", "/api/v1/me/nodes", "", token)["nodes"];
        for (const json& n : listed) {
          // Only the IPv4 default route is awaited here; the approval below checks both families.
          if (n["corvheadNodeId"] == node_id && n["advertisedRoutes"].dump().find("0.0.0.0/0") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      kWait))
      << listed.dump();
  // The viewer's latest peer list, asked for anew.
  auto exit_peer = [&]() -> json {
    // Marks where the output ends now, so that only lines written after the request are read and
    // an older peer list is not mistaken for the answer.
    const size_t seen = viewer.Out().size();
    viewer.Send("peers");
    json found;
    devnettest::WaitUntil(
        [&] {
          // Each poll starts again from the mark, so a line caught half written fails to parse now
          // and is read whole on a later poll.
          std::istringstream lines(viewer.Out().substr(seen));
          for (std::string line; std::getline(lines, line);) {
            const json list = json::parse(line, nullptr, false);
            if (!list.is_array()) continue;
            for (const json& p : list) {
              if (p.is_object() && p.value("hostname", "") == "svc-guest") found = p;
            }
            // The first array ends the wait even when svc-guest is not in it; found then stays
            // null, as it does after a timeout.
            return true;
          }
          return false;
        },
        kWait);
    return found;
  };
  const json before = exit_peer();
  // Asserted first because value() throws on anything but an object.
  ASSERT_TRUE(before.is_object()) << viewer.Out();
  EXPECT_FALSE(before.value("exitNodeOption", false)) << before.dump();

  const json approved = call("POST", "/api/v1/me/nodes/" + node_id + "/approve-exit-routes", "", token);
  // Arrays compare in order, so the IPv4 route must come first.
  EXPECT_EQ(approved["approvedRoutes"], json({"0.0.0.0/0", "::/0"})) << approved.dump();
  json after;
  EXPECT_TRUE(devnettest::WaitUntil(
      [&] {
        // Sends a new "peers" command on each poll, since the approval may take a while to reach
        // the viewer.
        after = exit_peer();
        return after.is_object() && after.value("exitNodeOption", false);
      },
      kWait))
      << after.dump();
  for (Host* h : {&exit_host, &viewer}) {
    close(h->input);
    h->proc.Stop();
  }
  servers.Stop();
  // After a failure the directory stays, with the hosts' logs and output in it.
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvern::svc
