// System-TUN mode on the host side: the routes the status documents drive,
// the start on a helper's TUN, the state directory's repair and the
// desktop's proxy bypass, against a recording helper and a fake bridge.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "host/channel/main_queue.h"
#include "host/halvern/embedded_qv_core.h"
#include "host/halvern/fakebridge/fake_bridge.h"
#include "host/halvern/helper_route_manager.h"
#include "host/halvern/helper_state_dir_repair.h"
#include "host/halvern/helper_system_tun_road.h"
#include "host/halvern/proxy_bypass.h"
#include "host/shared/tool_runner.h"
#include "host/testing/temp_dir.h"
#include "qvtime/fake_clock.h"

namespace velmora::core {
namespace {

namespace fs = std::filesystem;

class RecordingHelper final : public SystemHelper {
 public:
  int status = 1;
  halvern::Result<int> ensured = 1;
  halvern::Result<int> tun = -1;  // OpenTun's answer
  std::map<std::string, std::string> failing;  // op -> error text

  std::vector<std::string> Calls() {
    halvern::MutexLock l(mu_);
    return calls_;
  }
  int Status() override { return status; }
  halvern::Result<int> EnsureCurrentHelper() override {
    Record("ensureCurrentHelper");
    return ensured;
  }
  halvern::Result<int> OpenTun(int64_t mtu) override {
    Record("openTun " + std::to_string(mtu));
    return tun;
  }
  halvern::Error AssignAddress(const std::string& i, const std::string& a, int64_t n) override {
    return Record("assignAddress " + i + " " + a + "/" + std::to_string(n));
  }
  halvern::Error AddCorvnetRoutes(const std::string& i, const std::vector<std::string>& p) override {
    std::string line = "addCorvnetRoutes " + i;
    for (const std::string& s : p) line += " " + s;
    return Record(line);
  }
  halvern::Error AddExitNodeRoutes(const std::string& i) override { return Record("addExitNodeRoutes " + i); }
  halvern::Error RemoveExitNodeRoutes(const std::string& i) override { return Record("removeExitNodeRoutes " + i); }
  halvern::Error ChownStateDir(const std::string& d) override { return Record("chownStateDir " + d); }

 private:
  halvern::Error Record(const std::string& line) {
    halvern::MutexLock l(mu_);
    calls_.push_back(line);
    const std::string op = line.substr(0, line.find(' '));
    auto it = failing.find(op);
    return it == failing.end() ? halvern::Error() : halvern::Error::New(it->second);
  }
  halvern::Mutex mu_;
  std::vector<std::string> calls_ HV_GUARDED_BY(mu_);
};

struct SystemTunFixture : ::testing::Test {
  std::shared_ptr<halvern::qvtime::FakeClock> clock = halvern::qvtime::FakeClock::New();
  std::shared_ptr<channel::ManualMainQueue> main = channel::ManualMainQueue::New(clock);
  std::shared_ptr<FakeBridgeLibrary> library = std::make_shared<FakeBridgeLibrary>();
  std::shared_ptr<EmbeddedQvCore> core = EmbeddedQvCore::New({library, main, clock, "/state/velmora", nullptr});
  std::shared_ptr<RecordingHelper> helper = std::make_shared<RecordingHelper>();
  FakeBridge& Bridge() {
    core->EnsureBridge();
    return *library->Made();
  }
};

using RouteManagerTest = SystemTunFixture;

const std::string kRunning = R"({"state":"Running","ipv4":"100.64.0.5","ipv6":"fd7a:115c:a1e0::5")";

TEST_F(RouteManagerTest, StatusDocumentsDriveTheHelperCallsInOrder) {
  Bridge().SetAnswer("tunName", "velmora3");
  Bridge().SetAnswer("corvnetPrefixesJSON", R"(["100.64.0.0/10","fd7a:115c:a1e0::/48"])");
  std::vector<std::vector<std::string>> bypassed;
  HelperRouteManager routes({helper, clock, [&](const std::vector<std::string>& p) { bypassed.push_back(p); }});
  struct Step {
    std::string doc;
    std::vector<std::string> calls;  // the helper calls it adds
  } steps[] = {
      {R"({"state":"Starting"})", {}},
      {R"({"viewers":[{"id":"v1"}]})", {}},  // a desk viewers document is no status
      {kRunning + "}",
       {"assignAddress velmora3 100.64.0.5/10", "assignAddress velmora3 fd7a:115c:a1e0::5/48",
        "addCorvnetRoutes velmora3 100.64.0.0/10 fd7a:115c:a1e0::/48"}},
      {kRunning + "}", {}},  // installed for this device already
      {kRunning + R"(,"exitNodeID":"nA"})", {"addExitNodeRoutes velmora3"}},
      {kRunning + R"(,"exitNodeID":"nA"})", {}},
      // A, none, B: the removal runs between the adds, never after the last.
      {kRunning + "}", {"removeExitNodeRoutes velmora3"}},
      {kRunning + R"(,"exitNodeID":"nB"})", {"addExitNodeRoutes velmora3"}},
  };
  std::vector<std::string> want;
  for (const Step& s : steps) {
    routes.OnStatus(s.doc, *core);
    want.insert(want.end(), s.calls.begin(), s.calls.end());
  }
  routes.Drain();
  EXPECT_EQ(helper->Calls(), want);
  ASSERT_EQ(bypassed.size(), 1u) << "after the one addCorvnetRoutes answer";
  EXPECT_EQ(bypassed[0], (std::vector<std::string>{"100.64.0.0/10", "fd7a:115c:a1e0::/48"}));

  // The engine stops: its status has no device, so the exit routes go.
  Bridge().SetAnswer("tunName", "");
  routes.OnStatus(R"({"state":"Stopped","exitNodeID":"nB"})", *core);
  routes.Drain();
  EXPECT_EQ(helper->Calls().back(), "removeExitNodeRoutes velmora3");
}

TEST_F(RouteManagerTest, AFailedInstallIsTriedAgainAndAStartForgetsTheDevice) {
  Bridge().SetAnswer("tunName", "velmora3");
  Bridge().SetAnswer("corvnetPrefixesJSON", R"(["100.64.0.0/10"])");
  helper->failing["addCorvnetRoutes"] = "route add failed: nope";
  HelperRouteManager routes({helper, clock});
  const auto installs = [&] {
    routes.Drain();
    std::vector<std::string> c = helper->Calls();
    return std::count(c.begin(), c.end(), "addCorvnetRoutes velmora3 100.64.0.0/10");
  };
  routes.OnStatus(R"({"state":"Running","ipv4":"100.64.0.5"})", *core);
  EXPECT_EQ(installs(), 1);
  routes.OnStatus(R"({"state":"Running","ipv4":"100.64.0.5"})", *core);
  EXPECT_EQ(installs(), 2) << "a failure is tried again";
  helper->failing.clear();
  routes.OnStatus(R"({"state":"Running","ipv4":"100.64.0.5"})", *core);
  routes.OnStatus(R"({"state":"Running","ipv4":"100.64.0.5"})", *core);
  EXPECT_EQ(installs(), 3);
  routes.ForgetInstalledTun();
  routes.OnStatus(R"({"state":"Running","ipv4":"100.64.0.5"})", *core);
  EXPECT_EQ(installs(), 4);
  // Userspace mode: no device, nothing sent.
  Bridge().SetAnswer("tunName", "");
  routes.ForgetInstalledTun();
  routes.OnStatus(R"({"state":"Running","ipv4":"100.64.0.5"})", *core);
  EXPECT_EQ(installs(), 4);
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

using SystemTunRoadTest = SystemTunFixture;

TEST_F(SystemTunRoadTest, TheDescriptorIsClosedOnceOnEveryFailure) {
  int pipe_fds[2];
  const TunStartRequest req{"http://control", "key", "host"};
  struct Case {
    std::string name;
    std::function<void()> arrange;
    ChannelError want;
    bool host_closes;  // false: the helper gave none, or the bridge has it
  } cases[] = {
      {"not enabled", [&] { helper->ensured = 2; },
       {"helper_error", "helper daemon not enabled (SMAppService status 2)"}, false},
      {"no helper", [&] { helper->ensured = halvern::Error::New("no socket"); }, {"helper_error", "no socket"}, false},
      {"no device", [&] { helper->tun = halvern::Error::New("openTun refused"); },
       {"helper_error", "openTun refused"}, false},
      {"bridge refuses", [&] { Bridge().SetAnswer("upWithTUN", "tunnel already running; call Down first"); },
       {"embedded_error", "tunnel already running; call Down first"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(pipe(pipe_fds), 0);
    close(pipe_fds[1]);
    helper->ensured = 1;
    helper->tun = pipe_fds[0];
    c.arrange();
    TunStartOutcome out = HelperSystemTunRoad(helper).Start(*core, req);
    EXPECT_EQ(out.error, std::optional<ChannelError>(c.want));
    EXPECT_EQ(out.tun_fd, -1);
    // The fake bridge, unlike the real one, closes nothing: the host must
    // not have closed what it handed over.
    EXPECT_TRUE(IsOpen(pipe_fds[0]));
    close(pipe_fds[0]);
  }
  Bridge().SetAnswer("upWithTUN", "");
  ASSERT_EQ(pipe(pipe_fds), 0);
  close(pipe_fds[1]);
  helper->tun = pipe_fds[0];
  TunStartOutcome ok = HelperSystemTunRoad(helper).Start(*core, req);
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.tun_fd, pipe_fds[0]);
  EXPECT_EQ(Bridge().Calls().back().args, "http://control,<key>,host," + std::to_string(pipe_fds[0]) + ",0");
  EXPECT_EQ(helper->Calls().back(), "openTun 1280");
  close(pipe_fds[0]);
}

TEST(SystemTunRoadNoBridge, WithoutABridgeTheHostClosesTheDescriptor) {
  auto clock = halvern::qvtime::FakeClock::New();
  auto main = channel::ManualMainQueue::New(clock);
  auto library = std::make_shared<FakeBridgeLibrary>(/*fail_first=*/100);
  auto core = EmbeddedQvCore::New({library, main, clock, "/state/velmora", nullptr});
  auto helper = std::make_shared<RecordingHelper>();
  // Asked of the other end, not of the descriptor's number: once closed,
  // the number may already belong to a file another thread opened.
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  helper->tun = ends[0];
  TunStartOutcome out = HelperSystemTunRoad(helper).Start(*core, {"http://control", "", ""});
  EXPECT_EQ(out.error, (std::optional<ChannelError>(ChannelError{"embedded_error", "halvern unavailable"})));
  errno = 0;
  EXPECT_EQ(send(ends[1], "x", 1, MSG_NOSIGNAL), -1);
  EXPECT_EQ(errno, EPIPE) << "the host kept the descriptor open";
  close(ends[1]);
}

// A fake pkexec: records its arguments, one a line, and exits with the
// status in the file next to it (0 when there is none).
struct FakePkexec {
  hosttest::TempDir dir{"pkexec"};
  fs::path program = dir / "pkexec";
  FakePkexec() {
    std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << (dir / "args").string()
                           << "\nexit $(cat " << (dir / "status").string() << " 2>/dev/null || echo 0)\n";
    fs::permissions(program, fs::perms::owner_all);
  }
  std::string Args() const { return hosttest::ReadFile(dir / "args"); }
};

using StateDirRepairTest = SystemTunFixture;

TEST_F(StateDirRepairTest, TheHelperFirstThenPkexecWithArguments) {
  FakePkexec pk;
  const std::string dir = "/home/u/.local/share/velmora";
  HelperStateDirRepair repair({helper, pk.program.string(), "/usr/bin/chown", nullptr});
  EXPECT_TRUE(repair.Repair(dir));
  EXPECT_EQ(helper->Calls(), std::vector<std::string>{"chownStateDir " + dir});
  EXPECT_EQ(pk.Args(), "") << "no prompt when the helper did it";

  helper->failing["chownStateDir"] = "refused";
  EXPECT_TRUE(repair.Repair(dir + "/x'; rm -rf ~"));
  EXPECT_EQ(pk.Args(), "/usr/bin/chown\n-R\n" + std::to_string(getuid()) + "\n--\n" + dir + "/x'; rm -rf ~\n");

  helper->status = 2;  // waiting for approval: straight to the prompt
  std::ofstream(pk.dir / "status") << "126";  // the user cancelled
  EXPECT_FALSE(repair.Repair(dir));
  EXPECT_EQ(helper->Calls().size(), 2u);
}

TEST(StateDirRepairOwner, AForeignItemAnywhereCounts) {
  hosttest::TempDir dir("foreign");
  fs::create_directories(dir / "state/deep");
  HelperStateDirRepair repair({nullptr, "", "", nullptr});
  EXPECT_FALSE(repair.HasForeignOwner(dir.path().string()));
  EXPECT_FALSE(repair.HasForeignOwner((dir / "missing").string()));
  if (getuid() != 0) GTEST_SKIP() << "making a foreign owner needs root";
  ASSERT_EQ(lchown((dir / "state/deep").c_str(), 4242, 4242), 0);
  EXPECT_TRUE(repair.HasForeignOwner(dir.path().string()));
}

TEST(ProxyBypassList, ParsesAndWritesGVariantStringArrays) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {"['localhost', '127.0.0.0/8', '::1']\n", std::vector<std::string>{"localhost", "127.0.0.0/8", "::1"}},
      {"@as []\n", std::vector<std::string>{}},
      {"[]", std::vector<std::string>{}},
      {R"(["it's", 'a\\b'])", std::vector<std::string>{"it's", "a\\b"}},
      {"['*.local']", std::vector<std::string>{"*.local"}},
      {"['a',]", std::nullopt},
      {"['a' 'b']", std::nullopt},
      {"['a", std::nullopt},
      {"", std::nullopt},
      {"nothing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseGVariantStrings(c.text), c.want);
    if (c.want) {
      EXPECT_EQ(ParseGVariantStrings(GVariantStrings(*c.want)), c.want);
    }
  }
}

// The real gsettings on its keyfile backend, in a configuration directory
// of the test's own.
class ProxyBypassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/gsettings")) GTEST_SKIP() << "no gsettings";
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("GSETTINGS_BACKEND");
    unsetenv("XDG_CONFIG_HOME");
  }
  std::string Get() {
    std::optional<std::string> out =
        helper::RunForStdout({"/usr/bin/gsettings", {"get", "org.gnome.system.proxy", "ignore-hosts"}});
    return out.value_or("<failed>");
  }
  void Configure(const std::vector<std::string>& prefixes, const std::string& gsettings = "/usr/bin/gsettings") {
    ConfigureProxyBypass(prefixes, {gsettings, [this](const std::string& l) { log_.push_back(l); }});
  }
  hosttest::TempDir config_{"gsettings"};
  std::vector<std::string> log_;
};

TEST_F(ProxyBypassTest, MeshPrefixesFollowTheExistingEntriesOnce) {
  ASSERT_TRUE(helper::RunForStdout(
      {"/usr/bin/gsettings", {"set", "org.gnome.system.proxy", "ignore-hosts", "['*.local', 'localhost']"}}));
  Configure({" 100.64.0.0/10 ", "fd7a:115c:a1e0::/48", "100.64.0.0/10", "no-slash"});
  EXPECT_EQ(Get(), "['*.local', 'localhost', '100.64.0.0/10', 'fd7a:115c:a1e0::/48']\n");
  EXPECT_EQ(log_, std::vector<std::string>{"configureProxyBypass: updated Desktop bypass list"});
  log_.clear();
  Configure({"100.64.0.0/10", "fd7a:115c:a1e0::/48"});
  Configure({});
  EXPECT_TRUE(log_.empty()) << "nothing new: nothing written";
  EXPECT_EQ(Get(), "['*.local', 'localhost', '100.64.0.0/10', 'fd7a:115c:a1e0::/48']\n");
}

TEST_F(ProxyBypassTest, AListThatCannotBeReadIsNeverWritten) {
  // A gsettings whose reads fail and whose writes leave a mark.
  hosttest::TempDir bin("fakegsettings");
  const fs::path tool = bin / "gsettings";
  std::ofstream(tool) << "#!/bin/sh\ncase \"$1\" in\n list-schemas) echo org.gnome.system.proxy ;;\n"
                         " get) echo \"['x']\"; exit 1 ;;\n set) touch "
                      << (bin / "written").string() << " ;;\nesac\n";
  fs::permissions(tool, fs::perms::owner_all);
  Configure({"100.64.0.0/10"}, tool.string());
  EXPECT_FALSE(fs::exists(bin / "written"));
  EXPECT_EQ(log_, std::vector<std::string>{"configureProxyBypass: cannot read the Desktop bypass list; left as it is"});
}

}  // namespace
}  // namespace velmora::core
