// The launcher over the real app host, engine and servers:
//
//   ns srv: bridge 10.72.0.1/24, devnet-control, devnet-zuzu, devnet-svc
//   ns A:   veth 10.72.0.2/24, a child of this test on an X server of its
//           own (its GUI thread moves in): the engine, the connection
//           controller with the forward replay
//   ns B:   veth 10.72.0.3/24, velmora-host "nodeb" exposing its loopback
//           ports 5900 (x11vnc on a second X server) and 3389 (ncat with
//           a banner)
//
// The desktop's own handlers are what a user's session would offer: the
// child's XDG directories are the test's, the recorder .desktop in its data
// home the default for x-scheme-handler/vnc and application/x-rdp, and the
// system's entries out of reach. The real opener hands "vnc://127.0.0.1:P"
// to the recorder, which reads "RFB 003." from P; the RDP client gets the
// peer's .rdp file, whose address reaches the banner; after a down and up
// the forward reopens where the engine chooses and the file follows;
// removing the entry and sweeping deletes the file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QVBoxLayout>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/bridge/halvern/halvern.h"
#include "app/services/app_services.h"
#include "app/state/app_host_interop_test_util.h"
#include "app/state/app_prefs.h"
#include "app/state/bridge_calls.h"
#include "app/state/forwards_replay.h"
#include "app/state/rdp_connection_files.h"
#include "app/state/tunnel_controller.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/remote_desktop/rdp_files.h"
#include "app/ui/remote_desktop/remote_desktop.h"
#include "app/util/test_wait.h"
#include "app/util/ui_clock.h"
#include "devnettest/devnet.h"
#include "gtest/gtest.h"
#include "host/testing/xvfb_display.h"
#include "nlohmann/json.hpp"
#include "platform/nstest/nstest.h"
#include "build_paths.h"

namespace velmora::remote_desktop {
namespace {

namespace fs = std::filesystem;
namespace nstest = halvern::nstest;
namespace devnettest = halvern::devnettest;
using nlohmann::json;

// Guards against hangs only: three times what a quiet machine needs.
constexpr auto kWait = std::chrono::seconds(90);
// The child's own steps wait kWait each and report what they missed; the
// bound on the whole child only stops one that hangs between them.
constexpr int kChildGuardSeconds = 240;
constexpr char kBanner[] = "velmora-rdp-banner";
// Where the parent's prepared folder reaches the child.
constexpr char kDirVariable[] = "VELMORA_RDP_INTEROP_DIR";

// The first bytes 127.0.0.1:port sends, read within a few seconds.
std::string Greeting(int port, size_t want) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[256];
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got;
}

int PortOfUrl(const std::string& url) {
  const size_t colon = url.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

// What this process's descriptors refer to ("socket:[N]", paths).
std::set<std::string> OpenDescriptorTargets() {
  std::set<std::string> targets;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec) targets.insert(target.string());
  }
  return targets;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A user's session in dir: the recorder.desktop in the data home is the
// default for both types in the config home's mimeapps.list, indexed as an
// install would; the system directories hold the MIME database and no
// applications, so no entry of this machine's can take the addresses. The
// recorder writes what it got to recorded.txt, the first bytes a vnc:
// address sends to greeting.txt and the descriptors it inherited to fds.txt.
void PrepareSession(const fs::path& dir) {
  fs::create_directories(dir / "data/applications");
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "config-dirs");
  fs::create_directories(dir / "data-dirs");
  fs::create_directory_symlink("/usr/share/mime", dir / "data-dirs/mime");
  const fs::path script = dir / "recorder.sh";
  std::ofstream(script) << "#!/bin/bash\n"
                        << "cd '" << dir.string() << "' || exit 1\n"
                        << "for fd in /proc/$$/fd/*; do echo \"${fd##*/} $(readlink \"$fd\")\"; done >> fds.txt\n"
                        << "printf '%s\\n' \"$1\" >> recorded.txt\n"
                        << "case \"$1\" in\n"
                        << "  vnc://*) exec 3<>\"/dev/tcp/127.0.0.1/${1##*:}\" && timeout 20 head -c 12 <&3 > "
                           "greeting.txt ;;\n"
                        << "esac\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(dir / "data/applications/recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string() << " %u\n"
      << "MimeType=application/x-rdp;x-scheme-handler/vnc;\n";
  std::ofstream(dir / "config/mimeapps.list")
      << "[Default Applications]\napplication/x-rdp=recorder.desktop\nx-scheme-handler/vnc=recorder.desktop\n";
  (void)nstest::Run({"update-desktop-database", (dir / "data/applications").string()});
}

// The part that runs as A's app, in a child on the X server the test
// started (the test program's own application is offscreen, where Qt opens
// no URL at all).
class RemoteDesktopOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = getenv(kDirVariable);
    ASSERT_NE(dir, nullptr) << "run by RemoteDesktopInterop only";
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    dir_ = dir;
    handedDown_ = OpenDescriptorTargets();
    const std::string sfx = nstest::UniqueSuffix();
    srvNs_ = "h128srv-" + sfx;
    auto nodes = state::StartTwoNodeDevnet(servers_,
                                           {.dir = dir_,
                                            .ns_name = srvNs_,
                                            .subnet = "10.72.0",
                                            .control_program = DEVNET_CONTROL_PROGRAM,
                                            .zuzu_program = DEVNET_ZUZU_PROGRAM,
                                            .svc_program = DEVNET_SVC_PROGRAM,
                                            .wait = kWait},
                                           "h128", sfx);
    ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
    nsA_.emplace(std::move(nodes->a));
    nsB_.emplace(std::move(nodes->b));
  }
  void TearDown() override {
    window_.reset();
    controller_.reset();
    prefs_.reset();
    host_.Stop();
    for (nstest::Process* p : {&peer_, &vnc_, &banner_}) p->Stop();
    peerDisplay_.reset();
    if (input_ >= 0) close(input_);
    netns_.reset();
  }

  template <typename F>
  bool WaitUntil(F done) {
    return util::WaitUntil(done, kWait);
  }
  template <typename T>
  halvern::Result<T> Drive(const util::Pending<T>& p) {
    return util::ResultWithin(p, kWait);
  }

  void StartApp() {
    ASSERT_FALSE(host_.Start(servers_, dir_, store_));
    prefs_ = state::AppPrefs::load(store_);
    ASSERT_TRUE(Drive(prefs_->setUseSystemTun(false)).ok());
    ASSERT_TRUE(Drive(prefs_->setCustomDeviceName(std::string("nodea"))).ok());
    bridge::Halvern& halvern = bridge::Halvern::instance(0);
    state::TunnelControllerSeams seams;
    auto forwards = std::make_unique<state::RememberedForwards>(state::RememberedForwardsDeps{
        halvern, *prefs_, [] { return util::Timestamp::Now(); }, [this] { return Running(); },
        [this]() -> halvern::Result<fs::path> { return Folder(); }});
    forwards_ = forwards.get();
    seams.forwards = std::move(forwards);
    controller_ = std::make_unique<state::TunnelController>(halvern, services::AppServices::of(0), *prefs_, clock_,
                                                            std::move(seams));
  }

  // nodeb with a key of the signed-in account, its loopback 5900 and 3389
  // open to the mesh; x11vnc on an X server of its own and the banner
  // inside B.
  void StartPeer(const std::string& authKey) {
    const std::string pdir = dir_ + "/b";
    fs::create_directories(pdir);
    std::string why;
    peerDisplay_ = hosttest::XvfbDisplay::Start({"-screen", "0", "640x480x24"}, &why);
    ASSERT_TRUE(peerDisplay_) << why;
    auto v =
        nstest::Process::Start(devnettest::WithLog(*nsB_, pdir + "/x11vnc.log",
                                                   {"x11vnc", "-display", peerDisplay_->display(), "-rfbport", "5900",
                                                    "-localhost", "-forever", "-shared", "-nopw", "-quiet"}));
    ASSERT_TRUE(v.ok()) << v.error().Message();
    vnc_ = std::move(*v);
    auto n = nstest::Process::Start(
        devnettest::WithLog(*nsB_, pdir + "/ncat.log",
                            {"ncat", "-lk", "127.0.0.1", "3389", "--exec", std::string("/bin/echo ") + kBanner}));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    banner_ = std::move(*n);

    const std::string fifo = pdir + "/in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    input_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input_, 0);
    auto p = nstest::Process::Start(
        devnettest::WithLog(*nsB_, pdir + "/host.log",
                            {VELMORA_HOST_PROGRAM, "--state", pdir, "--control", servers_.https(), "--control-ca",
                             servers_.roots(), "--authkey", authKey, "--hostname", "nodeb"}),
        {.stdin_path = fifo, .stdout_path = pdir + "/out.jsonl"});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    peer_ = std::move(*p);
    const std::string expose = "expose-loopback 5900 3389\n";
    ASSERT_EQ(write(input_, expose.data(), expose.size()), static_cast<ssize_t>(expose.size()));
  }

  std::optional<bridge::PeerInfo> NodeB() {
    auto peers = Drive(state::Ask<std::vector<bridge::PeerInfo>>(
        [](auto done) { bridge::Halvern::instance(0).peers(nullptr, done); }));
    if (!peers.ok()) return std::nullopt;
    for (const bridge::PeerInfo& p : *peers) {
      if (p.hostname == "nodeb" && p.online && !p.ipv4.empty()) return p;
    }
    return std::nullopt;
  }

  RemoteDesktopDeps Deps() {
    return {bridge::Halvern::instance(0),
            *prefs_,
            clock_,
            launcher_,
            [](const bridge::PeerInfo&, const std::string&) { ADD_FAILURE() << "no built-in viewer here"; },
            [this]() -> halvern::Result<fs::path> { return Folder(); },
            dir_};
  }
  fs::path Folder() const { return fs::path(dir_) / "RemoteDesktop"; }
  std::string Read(const std::string& name) const { return devnettest::ReadFile(dir_ + "/" + name); }
  bool Running() const { return controller_ && controller_->status().state == bridge::TunnelState::running; }

  std::string dir_, srvNs_;
  // Descriptors the test's runner left open, before the app made any.
  std::set<std::string> handedDown_;
  devnettest::Servers servers_;
  std::optional<nstest::Namespace> nsA_, nsB_;
  std::unique_ptr<state::InNetns> netns_;
  state::InProcessAppHost host_;
  std::shared_ptr<util::MemoryPrefStore> store_ = std::make_shared<util::MemoryPrefStore>();
  std::unique_ptr<state::AppPrefs> prefs_;
  util::QtUiClock clock_;
  state::RememberedForwards* forwards_ = nullptr;
  std::unique_ptr<state::TunnelController> controller_;
  DesktopLauncher launcher_;
  std::unique_ptr<QWidget> window_;
  std::unique_ptr<hosttest::XvfbDisplay> peerDisplay_;
  nstest::Process peer_, vnc_, banner_;
  int input_ = -1;
};

TEST_F(RemoteDesktopOnX, DISABLED_SystemClientsReachThePeerAndTheRdpFileFollowsItsForward) {
  netns_ = std::make_unique<state::InNetns>(nsA_->name());
  ASSERT_TRUE(netns_->entered()) << "cannot enter " << nsA_->name();
  StartApp();
  services::AppServices& svc = services::AppServices::of(0);
  const std::string email = "rdp" + nstest::UniqueSuffix() + "@example.com";
  const json listen = json::parse(devnettest::ReadFile(dir_ + "/svc/listen.json"), nullptr, false);
  std::string token = devnettest::ReadFile(dir_ + "/svc/admin.token");
  while (!token.empty() && token.back() == '\n') token.pop_back();
  std::ofstream(dir_ + "/svc-admin.h") << "Authorization: Bearer " << token << "\n";
  ASSERT_FALSE(nstest::Run({"ip", "netns", "exec", srvNs_, "curl", "-s", "--max-time", "30", "-X", "POST", "-H",
                            "@" + dir_ + "/svc-admin.h", "--data-binary",
                            json{{"email", email}, {"password", "long-password"}}.dump(),
                            "http://" + listen.value("admin", "") + "/admin/accounts"}));
  ASSERT_TRUE(Drive(svc.auth().login(email, "long-password")).ok());
  ASSERT_TRUE(Drive(controller_->connect()).ok());
  ASSERT_TRUE(WaitUntil([&] { return Running() && !controller_->selfStatus().nodeID.empty(); }))
      << controller_->lastError().value_or("");
  halvern::Result<services::ConnectParams> key = Drive(svc.auth().meConnect());
  ASSERT_TRUE(key.ok()) << key.error().Message();
  StartPeer(key->authKey);
  std::optional<bridge::PeerInfo> nodeb;
  ASSERT_TRUE(WaitUntil([&] { return (nodeb = NodeB()).has_value(); })) << devnettest::ReadFile(dir_ + "/b/host.log");

  window_ = std::make_unique<QWidget>();
  kit::NoticeHost::Install(window_.get());
  window_->resize(1000, 680);
  window_->show();

  // VNC: the system kind of a Linux peer, through the desktop's opener.
  nodeb->os = "linux";
  ASSERT_TRUE(Drive(launchSystemRemoteDesktop(window_.get(), Deps(), *nodeb)).ok());
  ASSERT_TRUE(WaitUntil([&] { return Read("greeting.txt").size() >= 8; }))
      << "recorded: " << Read("recorded.txt") << " greeting: " << Read("greeting.txt");
  const std::string vnc = Lines(Read("recorded.txt")).at(0);
  EXPECT_EQ(vnc.rfind("vnc://127.0.0.1:", 0), 0u) << vnc;
  std::cout << "the VNC client got " << vnc << " and read \"" << Read("greeting.txt") << "\"\n";
  EXPECT_EQ(Read("greeting.txt").substr(0, 8), "RFB 003.") << Read("b/x11vnc.log");
  // The forward outlives its client.
  EXPECT_EQ(Greeting(PortOfUrl(vnc), 8).substr(0, 8), "RFB 003.");

  // RDP: the peer's .rdp file, opened by the x-rdp application.
  const RemoteDesktopKind rdp{kit::Icon::kDesktopWindows, "RDP", nodeb->ipv4, kRdpPort, false};
  ASSERT_TRUE(Drive(launchRemoteDesktop(window_.get(), Deps(), rdp, *nodeb)).ok());
  const fs::path file = rdpFilePathIn(Folder(), *nodeb);
  ASSERT_TRUE(WaitUntil([&] { return Lines(Read("recorded.txt")).size() >= 2; }))
      << "recorded: " << Read("recorded.txt") << " file there: " << fs::exists(file)
      << " entries: " << prefs_->rdpForwards().size();
  EXPECT_EQ(Lines(Read("recorded.txt")), (std::vector<std::string>{vnc, file.string()}))
      << "the file was taken, the URL not tried";
  // Neither client holds a socket or event descriptor of the app.
  for (const std::string& fd : Lines(Read("fds.txt"))) {
    const std::string target = fd.substr(fd.find(' ') + 1);
    if (handedDown_.count(target) != 0) continue;
    EXPECT_EQ(target.find("socket:"), std::string::npos) << "inherited: " << fd;
    EXPECT_EQ(target.find("anon_inode:"), std::string::npos) << "inherited: " << fd;
  }
  const std::string entry = prefs_->rdpForwards().at(0);
  const std::string key3389 = nodeb->ipv4 + ":3389";
  const int port = std::stoi(entry.substr(key3389.size() + 1));
  EXPECT_EQ(devnettest::ReadFile(file.string()), buildRdpContent("127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(Greeting(port, sizeof kBanner - 1).substr(0, sizeof kBanner - 1), kBanner);

  // Down and up: the replay reopens the forward where the engine likes and
  // the file keeps pointing at it.
  ASSERT_TRUE(Drive(controller_->disconnect()).ok());
  ASSERT_TRUE(WaitUntil([&] { return !Running(); }));
  const std::optional<util::Timestamp> before = prefs_->getRdpForwardMeta(key3389)->lastSuccessAt;
  ASSERT_TRUE(Drive(controller_->connect()).ok());
  ASSERT_TRUE(WaitUntil([&] {
    const auto meta = prefs_->getRdpForwardMeta(key3389);
    return Running() && meta && meta->lastSuccessAt != before;
  }));
  const auto moved = state::parseRdpForward(prefs_->rdpForwards().at(0));
  ASSERT_TRUE(moved && moved->localPort);
  ASSERT_TRUE(WaitUntil([&] {
    return state::parseRdpAddressPort(devnettest::ReadFile(file.string())) == moved->localPort;
  })) << "entry "
      << prefs_->rdpForwards().at(0) << ", file " << devnettest::ReadFile(file.string());
  std::cout << "after the reconnect the forward is on " << *moved->localPort << " (was " << port << ")\n";
  EXPECT_EQ(Greeting(*moved->localPort, sizeof kBanner - 1).substr(0, sizeof kBanner - 1), kBanner);

  // Forgotten, then swept.
  ASSERT_TRUE(Drive(prefs_->removeRdpForward(key3389)).ok());
  EXPECT_EQ(Drive(forwards_->pruneOrphanRdpFiles()).value_or(-1), 1);
  EXPECT_FALSE(fs::exists(file));
}

// A's app runs in a child of its own on an X server of the test's, with
// the session prepared here and nothing of the environment the test runs
// in: a desktop around the test (its bus, its kind, its directories)
// must not be what picks the handler.
TEST(RemoteDesktopInterop, SystemClientsReachThePeerAndTheRdpFileFollowsItsForward) {
  if (std::string why = nstest::Unavailable({"ip", "Xvfb", "x11vnc", "ncat", "xdg-mime", "xdg-open", "gio",
                                             "update-desktop-database", "bash", "timeout"});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  std::string why;
  const std::unique_ptr<hosttest::XvfbDisplay> display =
      hosttest::XvfbDisplay::Start({"-screen", "0", "1000x700x24"}, &why);
  ASSERT_TRUE(display) << why;
  std::string tmpl = ::testing::TempDir() + "/rdp-interop-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  // The desktop's tools hand on normalised paths.
  const fs::path dir = fs::path(tmpl).lexically_normal();
  PrepareSession(dir);
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);

  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                           "XDG_CONFIG_DIRS", "XDG_DATA_DIRS", "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP",
                           "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "DBUS_SESSION_BUS_ADDRESS", "BROWSER"}) {
    unsetenv(name);
  }
  const std::vector<std::string> env = {"DISPLAY=" + display->display(),
                                        "QT_QPA_PLATFORM=xcb",
                                        "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                        "XDG_DATA_HOME=" + (dir / "data").string(),
                                        "XDG_CONFIG_DIRS=" + (dir / "config-dirs").string(),
                                        "XDG_DATA_DIRS=" + (dir / "data-dirs").string(),
                                        "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                        std::string(kDirVariable) + "=" + dir.string()};
  std::string output;
  const auto start = std::chrono::steady_clock::now();
  const halvern::Error err =
      nstest::Run({fs::read_symlink("/proc/self/exe").string(),
                   "--gtest_filter=RemoteDesktopOnX.DISABLED_SystemClientsReachThePeerAndTheRdpFileFollowsItsForward",
                   "--gtest_also_run_disabled_tests"},
                  &output, {.env = env, .timeout_seconds = kChildGuardSeconds});
  std::cout << output << "A's app took "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()
            << " s (guard " << kChildGuardSeconds << " s)\n";
  EXPECT_FALSE(err) << err.Message();
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos);
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::remote_desktop
