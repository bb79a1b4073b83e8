// End to end: velmora-host with a native TUN device in a namespace joins
// devnet-control (https, its CA given with --control-ca); from inside that
// namespace a headless browser loads the device web client at
// http://100.100.100.100/ and curl signs in through the coordination
// server's identity check and flips the SSH switch.
//
//   ns srv: bridge 10.66.0.1/24, devnet-control, devnet-zuzu
//   ns W:   veth 10.66.0.2/24, velmora-host (TUN)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvcfg/capability.h"
#include "devnettest/devnet.h"
#include "platform/nstest/nstest.h"
#if __has_include("build_paths.h")
#include "build_paths.h"
#endif

namespace halvern::web {
namespace {

#ifdef VELMORA_HOST_PROGRAM
constexpr const char* kWebHostProgram = VELMORA_HOST_PROGRAM;
constexpr const char* kWebControlProgram = DEVNET_CONTROL_PROGRAM;
constexpr const char* kWebZuzuProgram = DEVNET_ZUZU_PROGRAM;
#else
constexpr const char* kWebHostProgram = "velmora-host";
constexpr const char* kWebControlProgram = "devnet-control";
constexpr const char* kWebZuzuProgram = "devnet-zuzu";
#endif

// Guards against hangs only.
constexpr auto kWebE2EWait = std::chrono::seconds(90);

// Holds one joined node for a test: SetUp builds the servers, the node's namespace and the running
// host, and TearDown undoes whatever part of that was reached.
class WebClientEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = nstest::Unavailable({"ip", "curl"});
    // Missing tools or rights skip the test instead of failing it. TearDown still runs after a
    // skip, which is why dir_ starts empty and input_ at -1.
    if (!why.empty()) GTEST_SKIP() << "web client end-to-end test skipped: " << why;
    std::string tmpl = ::testing::TempDir() + "/web-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // mkdtemp writes the final name into tmpl itself, so dir_ is set after it succeeds; until then
    // TearDown has no folder to remove.
    dir_ = tmpl;
    const std::string sfx = nstest::UniqueSuffix();
    const Error err = servers_.Start({.dir = dir_,
                                      .ns_name = "h86srv-" + sfx,
                                      .subnet = "10.66.0",
                                      .control_program = kWebControlProgram,
                                      .zuzu_program = kWebZuzuProgram,
                                      .wait = kWebE2EWait});
    ASSERT_FALSE(err) << err.Message();
    node_dir_ = dir_ + "/w";
    std::filesystem::create_directories(node_dir_);
    // Linux allows network interface names of at most 15 characters, hence the cut.
    auto ns = servers_.Join("h86w-" + sfx, ("vw" + sfx).substr(0, 15), ("pw" + sfx).substr(0, 15), "10.66.0.2");
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_.emplace(std::move(*ns));

    const std::string fifo = node_dir_ + "/in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing alone would block, as the host is not yet there to read. Read and
    // write together returns at once on Linux, and holding this end open keeps the host from
    // seeing the end of its input while the test runs.
    input_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input_, 0);
    auto key = servers_.NewAuthKey();
    ASSERT_TRUE(key.ok()) << key.error().Message();
    std::vector<std::string> argv = {kWebHostProgram, "--state",    node_dir_,        "--control", servers_.https(),
                                     "--control-ca",  servers_.roots(), "--authkey", *key,
                                     "--hostname",    "host-w",         "--tun",     "native"};
    auto p = nstest::Process::Start(devnettest::WithLog(*ns_, node_dir_ + "/host.log", argv),
                                    {.stdin_path = fifo, .stdout_path = node_dir_ + "/out.jsonl"});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    proc_ = std::move(*p);
    // The host reports its state as JSON lines; the file is read afresh on each try until
    // "Running" appears. Tests may therefore count on a joined node.
    ASSERT_TRUE(devnettest::WaitUntil(
        [&] { return devnettest::ReadFile(node_dir_ + "/out.jsonl").find(R"("state":"Running")") != std::string::npos; },
        kWebE2EWait))
        << devnettest::ReadFile(node_dir_ + "/out.jsonl") << Log();
  }

  // Closes the host's input, then stops the host before the servers it talks to. The folder stays
  // behind after a failure so that its logs can be read.
  void TearDown() override {
    if (input_ >= 0) close(input_);
    proc_.Stop();
    servers_.Stop();
    if (!dir_.empty() && !HasFailure()) std::filesystem::remove_all(dir_);
  }

  std::string Log() const { return devnettest::ReadFile(node_dir_ + "/host.log"); }

  // curl inside the node's namespace with the test's cookie jar; the body
  // followed by the status code on its own line.
  std::string Curl(std::vector<std::string> args) const {
    // Reading and writing the same jar makes the cookie of one call go out with the next, so the
    // calls of a test share a session. An empty body with status 200 comes back as "\n200". Curl's
    // limit of 60 seconds lies below the 90 of Exec, so curl gets to report its own timeout.
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "60", "-c", jar(), "-b", jar(), "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    Error err = ns_->Exec(argv, &out, {.timeout_seconds = 90});
    // A failure comes back as text, so the failing check prints the reason.
    return err ? "curl failed: " + err.Message() : out;
  }
  std::string jar() const { return node_dir_ + "/cookies"; }

  std::string dir_, node_dir_;
  devnettest::Servers servers_;
  std::optional<nstest::Namespace> ns_;
  nstest::Process proc_;
  int input_ = -1;
};

// The steps build on each other: the sign-in gives the cookie jar its session, the session allows
// the SSH switch, and the last request shows that the same session does not help a foreign origin.
TEST_F(WebClientEndToEnd, BrowserPageAndSignInThroughTheIdentityCheck) {
  // The page's inline script fetches "/api/data" and shows the device name.
  if (nstest::Unavailable({"chromium-headless-shell"}).empty()) {
    std::string dom;
    EXPECT_TRUE(devnettest::WaitUntil(
        [&] {
          dom.clear();
          (void)ns_->Exec({"chromium-headless-shell", "--no-sandbox", "--virtual-time-budget=5000", "--dump-dom",
                           "http://100.100.100.100/"},
                          &dom, {.timeout_seconds = 60});
          // The name gets into the heading through the page's inline script, so finding it shows
          // that the script ran under the Content-Security-Policy and that "/api/data" answered.
          // "host-w" is the --hostname given in SetUp.
          return dom.find(R"(<h1 id="device-name">host-w</h1>)") != std::string::npos;
        },
        kWebE2EWait))
        << dom << Log();
  } else {
    std::cout << "chromium-headless-shell is not installed: the browser part is skipped\n";
  }

  const std::string created = Curl({"http://100.100.100.100/api/auth/session/new"});
  const std::string marker = "/webclient/check/";
  const size_t at = created.find(marker);
  ASSERT_NE(at, std::string::npos) << created << Log();
  ASSERT_TRUE(created.ends_with("\n200")) << created;
  // The check's ID is the 32 characters after the marker in the returned URL; the admin call below
  // needs it.
  const std::string id = created.substr(at + marker.size(), 32);

  std::string waited;
  // The wait blocks until the check is completed, so it needs its own thread. The pause gives it
  // time to reach the server first; nothing here verifies that it did.
  std::thread waiter([&] { waited = Curl({"http://100.100.100.100/api/auth/session/wait"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Result<std::string> done = servers_.Admin("POST", "/admin/webclient/" + id + "/complete", "");
  EXPECT_TRUE(done.ok()) << done.error().Message();
  // Must come before waited is read, as the other thread writes it.
  waiter.join();
  EXPECT_EQ(waited, "\n200");

  const std::string auth = Curl({"http://100.100.100.100/api/auth"});
  EXPECT_NE(auth.find(R"("authorized":true)"), std::string::npos) << auth;

  // The coordination server lets the node run its SSH server; then the
  // switch flips once the node has heard so.
  Result<std::string> nodes = servers_.Admin("GET", "/admin/nodes", "");
  ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
  const size_t idAt = nodes->find("\"id\":");
  ASSERT_NE(idAt, std::string::npos) << *nodes;
  // Skips the 5 characters of "\"id\":" and reads digits up to the first other character:
  // "\"id\":12,..." gives 12. The first node listed is taken, since the test joins just one.
  const std::string nodeID = std::to_string(std::stoll(nodes->substr(idAt + 5)));
  Result<std::string> attrs = servers_.Admin("POST", "/admin/nodes/" + nodeID + "/attributes",
                                             "{\"" + corvcfg::CapabilityName("ssh") + "\":[]}");
  ASSERT_TRUE(attrs.ok()) << attrs.error().Message();
  std::string patched;
  EXPECT_TRUE(devnettest::WaitUntil(
      [&] {
        // Curl sends no Sec-Fetch-Site, so the request passes the cross-site check by its Origin,
        // which equals the Host.
        patched = Curl({"-X", "PATCH", "-H", "Content-Type: application/json", "-H", "Origin: http://100.100.100.100",
                        "--data", R"({"RunSSHSet":true,"RunSSH":true})", "http://100.100.100.100/api/local/v0/prefs"});
        if (patched == "\n200") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      },
      kWebE2EWait))
      << patched << Log();
  const std::string data = Curl({"http://100.100.100.100/api/data"});
  EXPECT_NE(data.find(R"("RunningSSHServer":true)"), std::string::npos) << data;

  // Another origin cannot change it back.
  const std::string refused =
      Curl({"-X", "PATCH", "-H", "Content-Type: application/json", "-H", "Origin: http://evil.example", "--data",
            R"({"RunSSHSet":true,"RunSSH":false})", "http://100.100.100.100/api/local/v0/prefs"});
  // The cookie still belongs to the authorised session, so this 403 comes from the mismatch of
  // Origin and Host, not from a missing sign-in.
  EXPECT_TRUE(refused.ends_with("\n403")) << refused;
}

}  // namespace
}  // namespace halvern::web
