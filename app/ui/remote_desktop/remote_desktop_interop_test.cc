// The launcher over the real app host, engine and servers:
//
//   ns srv: bridge 10.72.0.1/24, devnet-control, devnet-zuzu, devnet-svc
//   ns A:   veth 10.72.0.2/24, this process (its GUI thread moves in): the
//           engine, the connection controller with the forward replay
//   ns B:   veth 10.72.0.3/24, velmora-host "nodeb" exposing its loopback
//           ports 5900 (x11vnc on an Xvfb of its own) and 3389 (ncat with
//           a banner)
//
// The desktop's own handlers are a recorder .desktop in a temporary
// XDG_DATA_HOME, the default for application/x-rdp; the .rdp hand-off runs
// the real xdg-mime and gio. The VNC client takes "vnc://127.0.0.1:P" and
// P answers "RFB 003."; the RDP client gets the peer's .rdp file, whose
// address reaches the banner; after a down and up the forward reopens
// where the engine chooses and the file follows; removing the entry and
// sweeping deletes the file.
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
#include <string>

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
#include "app/util/ui_clock.h"
#include "devnettest/devnet.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "platform/nstest/nstest.h"

namespace velmora::remote_desktop {
namespace {

namespace fs = std::filesystem;
namespace nstest = halvern::nstest;
namespace devnettest = halvern::devnettest;
using nlohmann::json;

// Guards against hangs only: three times what a quiet machine needs.
constexpr auto kWait = std::chrono::seconds(90);
constexpr char kBanner[] = "velmora-rdp-banner";

// The address handed to the default handler is recorded; programs run for real.
class RecordingLauncher final : public SystemLauncher {
 public:
  bool openUrl(const QString& url) override {
    urls.push_back(url.toStdString());
    return true;
  }
  util::Pending<ProgramOutcome> run(const QString& program, const QStringList& arguments,
                                    std::chrono::milliseconds limit) override {
    return real_.run(program, arguments, limit);
  }
  std::vector<std::string> urls;

 private:
  DesktopLauncher real_;
};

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

class RemoteDesktopInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = nstest::Unavailable({"ip", "Xvfb", "x11vnc", "ncat", "xdg-mime", "gio"}); !why.empty()) {
      GTEST_SKIP() << why;
    }
    std::string tmpl = ::testing::TempDir() + "/rdp-interop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // The desktop's tools hand on normalised paths.
    dir_ = fs::path(tmpl).lexically_normal().string();
    const std::string sfx = nstest::UniqueSuffix();
    srvNs_ = "h128srv-" + sfx;
    const halvern::Error err = servers_.Start({.dir = dir_,
                                               .ns_name = srvNs_,
                                               .subnet = "10.72.0",
                                               .control_program = DEVNET_CONTROL_PROGRAM,
                                               .zuzu_program = DEVNET_ZUZU_PROGRAM,
                                               .svc_program = DEVNET_SVC_PROGRAM,
                                               .wait = kWait});
    ASSERT_FALSE(err) << err.Message();
    auto a = servers_.Join("h128a-" + sfx, ("v128a" + sfx).substr(0, 15), ("p128a" + sfx).substr(0, 15), "10.72.0.2");
    ASSERT_TRUE(a.ok()) << a.error().Message();
    nsA_.emplace(std::move(*a));
    auto b = servers_.Join("h128b-" + sfx, ("v128b" + sfx).substr(0, 15), ("p128b" + sfx).substr(0, 15), "10.72.0.3");
    ASSERT_TRUE(b.ok()) << b.error().Message();
    nsB_.emplace(std::move(*b));
    InstallRecorder();
  }
  void TearDown() override {
    window_.reset();
    controller_.reset();
    prefs_.reset();
    host_.Stop();
    for (nstest::Process* p : {&peer_, &vnc_, &xvfb_, &banner_}) p->Stop();
    if (input_ >= 0) close(input_);
    netns_.reset();
  }

  // recorder.desktop takes the RDP files and the vnc: addresses; it writes
  // its arguments to recorded.txt.
  void InstallRecorder() {
    fs::create_directories(fs::path(dir_) / "data/applications");
    fs::create_directories(fs::path(dir_) / "config");
    const fs::path script = fs::path(dir_) / "recorder.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << dir_ << "/recorded.txt\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(fs::path(dir_) / "data/applications/recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string() << " %u\n"
        << "MimeType=application/x-rdp;x-scheme-handler/vnc;\n";
    std::ofstream(fs::path(dir_) / "config/mimeapps.list")
        << "[Default Applications]\napplication/x-rdp=recorder.desktop\nx-scheme-handler/vnc=recorder.desktop\n";
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  }

  template <typename F>
  bool WaitUntil(F done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
  }
  template <typename T>
  halvern::Result<T> Drive(const util::Pending<T>& p) {
    (void)WaitUntil([&] { return p.done(); });
    return p.done() ? *p.outcome() : halvern::Result<T>(halvern::Error::New("no answer within the wait"));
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
  // open to the mesh; x11vnc on its own Xvfb and the banner inside B.
  void StartPeer(const std::string& authKey) {
    const std::string pdir = dir_ + "/b";
    fs::create_directories(pdir);
    const int display = 1000 + static_cast<int>(getpid() % 30000);
    auto x = nstest::Process::Start(
        devnettest::WithLog(*nsB_, pdir + "/xvfb.log",
                            {"Xvfb", ":" + std::to_string(display), "-screen", "0", "640x480x24", "-nolisten", "tcp"}));
    ASSERT_TRUE(x.ok()) << x.error().Message();
    xvfb_ = std::move(*x);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(display)); }));
    auto v =
        nstest::Process::Start(devnettest::WithLog(*nsB_, pdir + "/x11vnc.log",
                                                   {"x11vnc", "-display", ":" + std::to_string(display), "-rfbport",
                                                    "5900", "-localhost", "-forever", "-shared", "-nopw", "-quiet"}));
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
  std::string Recorded() const { return devnettest::ReadFile(dir_ + "/recorded.txt"); }
  bool Running() const { return controller_ && controller_->status().state == bridge::TunnelState::running; }

  std::string dir_, srvNs_;
  devnettest::Servers servers_;
  std::optional<nstest::Namespace> nsA_, nsB_;
  std::unique_ptr<state::InNetns> netns_;
  state::InProcessAppHost host_;
  std::shared_ptr<util::MemoryPrefStore> store_ = std::make_shared<util::MemoryPrefStore>();
  std::unique_ptr<state::AppPrefs> prefs_;
  util::QtUiClock clock_;
  state::RememberedForwards* forwards_ = nullptr;
  std::unique_ptr<state::TunnelController> controller_;
  RecordingLauncher launcher_;
  std::unique_ptr<QWidget> window_;
  nstest::Process peer_, vnc_, xvfb_, banner_;
  int input_ = -1;
};

TEST_F(RemoteDesktopInterop, SystemClientsReachThePeerAndTheRdpFileFollowsItsForward) {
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
  window_->setAttribute(Qt::WA_DontShowOnScreen);
  kit::NoticeHost::Install(window_.get());
  window_->resize(1000, 680);
  window_->show();

  // VNC: the system kind of a Linux peer.
  nodeb->os = "linux";
  ASSERT_TRUE(Drive(launchSystemRemoteDesktop(window_.get(), Deps(), *nodeb)).ok());
  ASSERT_EQ(launcher_.urls.size(), 1u);
  const std::string& vnc = launcher_.urls[0];
  EXPECT_EQ(vnc.rfind("vnc://127.0.0.1:", 0), 0u) << vnc;
  const std::string rfb = Greeting(PortOfUrl(vnc), 8);
  std::cout << "VNC forward " << vnc << " answered \"" << rfb << "\"\n";
  EXPECT_EQ(rfb.substr(0, 8), "RFB 003.") << devnettest::ReadFile(dir_ + "/b/x11vnc.log");

  // RDP: the peer's .rdp file, opened by the x-rdp application.
  const RemoteDesktopKind rdp{kit::Icon::kDesktopWindows, "RDP", nodeb->ipv4, kRdpPort, false};
  ASSERT_TRUE(Drive(launchRemoteDesktop(window_.get(), Deps(), rdp, *nodeb)).ok());
  const fs::path file = rdpFilePathIn(Folder(), *nodeb);
  ASSERT_TRUE(WaitUntil([&] { return Recorded().find(file.string()) != std::string::npos; }))
      << "recorded: " << Recorded() << " file there: " << fs::exists(file) << " urls: " << launcher_.urls.size()
      << " entries: " << prefs_->rdpForwards().size() << " xdg-mime: " << [] {
           std::string out;
           const halvern::Error e = nstest::Run({"xdg-mime", "query", "default", "application/x-rdp"}, &out);
           return out + e.Message();
         }();
  EXPECT_EQ(launcher_.urls.size(), 1u) << "the file was taken, the URL not tried";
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

}  // namespace
}  // namespace velmora::remote_desktop
