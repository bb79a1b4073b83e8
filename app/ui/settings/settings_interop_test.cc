// The feature cards over the real app host and engine library, against
// devnet-svc, devnet-control and devnet-zuzu:
//
//   ns srv: bridge 10.70.0.1/24, devnet-control, devnet-zuzu, devnet-svc
//   ns A:   veth 10.70.0.2/24, this process (its GUI thread moves in) with
//           the connection controller's engine (userspace) and the cards
//           offscreen; curl runs here
//   ns B:   veth 10.70.0.3/24, velmora-host "peer-b" of the same account on a
//           TUN device of its own, and
//           `python3 -m http.server 8000`
//
// A's proxy switch and port field bring the local proxy up on 18015 (8015
// stays closed) and down again; a port mapping to peer-b:8000 added in the
// card shows "Active" and carries HTTP, and once removed its port refuses.
// A public tunnel made on A's public access page to A's web server on port
// 8000 answers B at its ingress port, refuses while paused, answers again
// once resumed and is gone once stopped.
//
// The services run on A, where the cards are: B's OpenSSH reaches A's
// remote shell (41641) and remote files (41643, uploads once write access
// is confirmed) over B's TUN. A hosts its desktop from an Xvfb of the
// test's own to "viewer-c", a second engine of this process in namespace A,
// which the card's panel lists and disconnects.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/bridge/halvern/halvern.h"
#include "app/services/app_services.h"
#include "app/state/app_host_interop_test_util.h"
#include "app/state/app_prefs.h"
#include "app/state/tunnel_controller.h"
#include "app/ui/kit/confirm_dialog.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/screenshot_test_util.h"
#include "app/ui/settings/desk_host_card.h"
#include "app/ui/settings/mapping_forwards.h"
#include "app/ui/settings/network_access_card.h"
#include "app/ui/settings/port_mappings_card.h"
#include "app/ui/settings/proxy_controls.h"
#include "app/ui/settings/public_access_page.h"
#include "app/ui/settings/service_cards.h"
#include "app/util/test_wait.h"
#include "base/basetest/temp_dir.h"
#include "app/util/ui_clock.h"
#include "devnettest/devnet.h"
#include "gtest/gtest.h"
#include "halvern/bridge/capi/halvern.h"
#include "halvern/bridge/capi/halvern_desk.h"
#include "host/halvern/desk/wiring/desk_wiring.h"
#include "host/testing/xvfb_display.h"
#include "platform/nstest/nstest.h"
#include "build_paths.h"

namespace velmora::settings {
namespace {

namespace nstest = halvern::nstest;
namespace devnettest = halvern::devnettest;

// Guards against hangs only: three times what a quiet machine needs.
constexpr auto kWait = std::chrono::seconds(90);


// The real controller as the cards see it.
class ControllerConnection final : public FeatureConnection {
 public:
  explicit ControllerConnection(state::TunnelController& c) : c_(c) {
    listener_ = c_.AddListener([this] { NotifyListeners(); });
  }
  ~ControllerConnection() override { c_.RemoveListener(listener_); }
  const bridge::TunnelStatus& status() const override { return c_.status(); }
  bool featuresApplied() const override { return c_.featuresReapplied(); }
  std::optional<std::string> exitNodeName() const override { return c_.exitNodeName(); }
  util::Pending<std::optional<std::string>> approveOwnExitRoutes() override { return c_.approveOwnExitRoutes(); }
  util::Pending<std::optional<std::string>> logout() override { return c_.logout(); }

 private:
  state::TunnelController& c_;
  util::ChangeNotifier::ListenerId listener_;
};

// A second engine of this process that views desktops: the C interface's
// bridge on the userspace stack, with a sink that takes every frame and
// shows none. Its calls block, so they run off the GUI thread.
class DeskViewerNode {
 public:
  DeskViewerNode() {
    sink_.capabilities = [](void*, char**) { return strdup(R"({"decodeCodecs":["h264"]})"); };
    sink_.start = [](void*, const char*, char**) { return strdup(R"({"textureId":1})"); };
    sink_.stop = [](void*, char**) { return true; };
    sink_.submit_frame = [](void*, int32_t, const uint8_t*, size_t, const char*, char**) { return true; };
    sink_.release = [](void*) {};
  }
  ~DeskViewerNode() {
    if (b_ == nullptr) return;
    char* err = nullptr;
    if (!HalvernBridgeDown(b_, &err)) HalvernFree(err);
    HalvernBridgeSetDeskStreamSink(b_, nullptr);
  }
  // From the calling thread's network namespace.
  std::string Up(const devnettest::Servers& servers, const std::string& dir, const std::string& authKey) {
    b_ = HalvernNewBridge(dir.c_str());
    if (b_ == nullptr) return "no bridge";
    HalvernBridgeSetExtraRootCAs(b_, devnettest::ReadFile(servers.roots()).c_str());
    HalvernBridgeSetDeskStreamSink(b_, &sink_);
    char* err = nullptr;
    if (HalvernBridgeUpWithTUN(b_, servers.https().c_str(), authKey.c_str(), "viewer-c", -1, 0, &err)) return "";
    std::string why = err != nullptr ? err : "up failed";
    HalvernFree(err);
    return why;
  }
  // The connect reply ({"ok":true,"sessionId":..} or a refusal).
  std::string Connect(const std::string& peer) {
    std::string reply;
    std::atomic<bool> done = false;
    std::thread call([&] {
      char* r = HalvernBridgeDeskStreamConnect(b_, peer.c_str(), "", true);
      reply = r != nullptr ? r : "";
      HalvernFree(r);
      done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    call.join();
    return reply;
  }
  bool Running() {
    char* r = HalvernBridgeStatus(b_);
    const bool running = r != nullptr && std::string(r).find(R"("state":"Running")") != std::string::npos;
    HalvernFree(r);
    return running;
  }

 private:
  HalvernBridge* b_ = nullptr;
  HalvernDeskStreamSink sink_{};
};

class SettingsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = nstest::Unavailable({"ip", "curl", "python3"}); !why.empty()) GTEST_SKIP() << why;
    const std::string sfx = nstest::UniqueSuffix();
    auto nodes = state::StartTwoNodeDevnet(servers_,
                                           {.dir = dir_,
                                            .ns_name = "s130srv-" + sfx,
                                            .subnet = "10.70.0",
                                            .control_program = DEVNET_CONTROL_PROGRAM,
                                            .zuzu_program = DEVNET_ZUZU_PROGRAM,
                                            .svc_program = DEVNET_SVC_PROGRAM,
                                            .wait = kWait},
                                           "s130", sfx);
    ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
    ns_a_.emplace(std::move(nodes->a));
    ns_b_.emplace(std::move(nodes->b));
  }
  void TearDown() override {
    root_.reset();
    forwards_.reset();
    connection_.reset();
    controller_.reset();
    prefs_.reset();
    host_.Stop();
    peer_.Stop();
    web_.Stop();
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

  // The app host of this process, as the velmora program sets it up.
  void StartAppHost(const state::InProcessAppHost::DeskMaker& desk = {}) {
    ASSERT_FALSE(host_.Start(servers_, dir_, store_, desk));
    prefs_ = state::AppPrefs::load(store_);
    ASSERT_TRUE(Drive(prefs_->setUseSystemTun(false)).ok());
    controller_ = std::make_unique<state::TunnelController>(bridge::Halvern::instance(0), services::AppServices::of(0),
                                                            *prefs_, clock_);
    connection_ = std::make_unique<ControllerConnection>(*controller_);
    forwards_ = std::make_unique<MappingForwards>(
        bridge::Halvern::instance(0), *prefs_, *connection_, [] { return util::Pending<util::Unit>::Ready(util::Unit()); },
        [] { return util::Timestamp::Now(); });
  }

  // This process's node connected in namespace A as a guest, with its
  // features applied, and peer-b of the same account listed; its address
  // goes to *ipB.
  void ConnectWithPeer(std::string* ipB, const state::InProcessAppHost::DeskMaker& desk = {}) {
    netns_ = std::make_unique<state::InNetns>(ns_a_->name());
    ASSERT_TRUE(netns_->entered()) << "cannot enter " << ns_a_->name();
    StartAppHost(desk);
    services::AppServices& svc = services::AppServices::of(0);
    state::TunnelController& c = *controller_;
    ASSERT_TRUE(Drive(svc.auth().loginAsGuest()).ok());
    ASSERT_TRUE(Drive(c.connect()).ok());
    ASSERT_TRUE(WaitUntil([&] { return c.status().state == bridge::TunnelState::running && c.featuresReapplied(); }))
        << state::TunnelStateText(c.status().state) << " " << c.lastError().value_or("");
    halvern::Result<services::ConnectParams> peerKey = Drive(svc.auth().meConnect());
    ASSERT_TRUE(peerKey.ok());
    StartPeer(peerKey->authKey);
    ASSERT_TRUE(WaitUntil([&] { return !(*ipB = PeerIPv4()).empty(); })) << devnettest::ReadFile(dir_ + "/b/host.log");
  }

  // velmora-host in namespace B with a key of the signed-in account, and a
  // web server on its port 8000.
  void StartPeer(const std::string& authKey) {
    const std::string pdir = dir_ + "/b";
    std::filesystem::create_directories(pdir + "/www");
    std::ofstream(pdir + "/www/hello.txt") << "hello from b\n";
    auto web = nstest::Process::Start(ns_b_->ExecArgv({"python3", "-m", "http.server", "8000", "--bind", "0.0.0.0",
                                                        "--directory", pdir + "/www"}),
                                      {.stdout_path = pdir + "/web.log"});
    ASSERT_TRUE(web.ok()) << web.error().Message();
    web_ = std::move(*web);
    const std::string fifo = pdir + "/in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    input_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input_, 0);
    auto p = nstest::Process::Start(
        devnettest::WithLog(*ns_b_, pdir + "/host.log",
                            {VELMORA_HOST_PROGRAM, "--state", pdir, "--control", servers_.https(), "--control-ca",
                             servers_.roots(), "--authkey", authKey, "--hostname", "peer-b", "--tun", "native"}),
        {.stdin_path = fifo, .stdout_path = pdir + "/out.jsonl"});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    peer_ = std::move(*p);
  }
  std::string CurlInB(const std::string& url) const {
    std::string out;
    (void)ns_b_->Exec({"curl", "-s", "--max-time", "5", "--noproxy", "", url}, &out, {.timeout_seconds = 20});
    return out;
  }
  // Answers the confirmation dialog shown under the root with yes.
  void ConfirmYes() {
    auto* dialog = root_->findChild<kit::ConfirmDialog*>();
    ASSERT_NE(dialog, nullptr);
    dialog->confirmButton()->click();
  }
  std::string CurlInA(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "5", "--noproxy", ""};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    (void)ns_a_->Exec(argv, &out, {.timeout_seconds = 20});
    return out;
  }
  // OpenSSH's ssh or sftp in namespace B: `head` (the program and its
  // options), then the user at `ip`, then `tail`; true when it exits 0.
  // Its output goes to *out.
  bool OpenSSHInB(std::vector<std::string> head, const std::string& ip, const std::vector<std::string>& tail,
                  std::string* out) const {
    for (const char* o : {"StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null", "BatchMode=yes", "LogLevel=ERROR",
                          "ConnectTimeout=5"}) {
      head.insert(head.end(), {"-o", o});
    }
    head.push_back("velmora@" + ip);
    head.insert(head.end(), tail.begin(), tail.end());
    return !ns_b_->Exec(head, out, {.timeout_seconds = 30});
  }
  bool SshTrueInB(const std::string& ip) const {
    std::string out;
    return OpenSSHInB({"ssh", "-F", "/dev/null", "-p", "41641"}, ip, {"true"}, &out);
  }
  // Runs an sftp batch from B; true when every command succeeded.
  bool SftpInB(const std::string& ip, const std::string& batch, std::string* out) const {
    const std::string file = dir_ + "/b/batch";
    std::ofstream(file) << batch;
    return OpenSSHInB({"sftp", "-F", "/dev/null", "-P", "41643", "-b", file}, ip, {}, out);
  }

  // peer-b's address as the engine lists it now (the controller's own list
  // follows status changes only).
  std::string PeerIPv4() {
    QObject guard;
    halvern::Result<std::vector<bridge::PeerInfo>> peers = Drive(util::Pending<std::vector<bridge::PeerInfo>>::Of(
        &guard, [](QObject* ctx, auto done) { bridge::Halvern::instance(0).peers(ctx, done); }));
    if (!peers.ok()) return "";
    for (const bridge::PeerInfo& p : *peers) {
      if (p.hostname == "peer-b" && !p.ipv4.empty()) return p.ipv4;
    }
    return "";
  }

  template <typename W, typename Make>
  W* Mount(Make make) {
    root_ = std::make_unique<QWidget>();
    setup_ = std::make_unique<kit::ShotSetup>(kit::Brightness::kLight, "en");
    setup_->Install(root_.get());
    kit::NoticeHost::Install(root_.get());
    auto* layout = new QVBoxLayout(root_.get());
    root_->setAttribute(Qt::WA_DontShowOnScreen);
    root_->resize(760, 620);
    W* w = make();
    layout->addWidget(w);
    root_->show();
    return w;
  }
  FeatureDeps Deps() {
    return {*connection_, *forwards_, bridge::Halvern::instance(0), *prefs_, setup_->texts(), log_,
            [] { return util::Pending<std::vector<util::LocalSubnet>>::Ready({}); }, [](const QUrl&) { return false; }};
  }

  halvern::basetest::TempDir state_{"settings-interop"};
  const std::string dir_ = state_.str();
  devnettest::Servers servers_;
  std::optional<nstest::Namespace> ns_a_, ns_b_;
  std::unique_ptr<state::InNetns> netns_;
  state::InProcessAppHost host_;
  std::shared_ptr<util::MemoryPrefStore> store_ = std::make_shared<util::MemoryPrefStore>();
  std::unique_ptr<state::AppPrefs> prefs_;
  util::QtUiClock clock_;
  std::unique_ptr<state::TunnelController> controller_;
  std::unique_ptr<ControllerConnection> connection_;
  std::unique_ptr<MappingForwards> forwards_;
  util::Logger log_{false, [](std::string_view) {}};
  std::unique_ptr<kit::ShotSetup> setup_;
  std::unique_ptr<QWidget> root_;
  nstest::Process peer_, web_;
  int input_ = -1;
};

TEST_F(SettingsInterop, ProxyMappingAndPublicTunnelCarryHTTP) {
  std::string ipB;
  ConnectWithPeer(&ipB);
  if (HasFatalFailure()) return;
  services::AppServices& svc = services::AppServices::of(0);
  state::TunnelController& c = *controller_;
  const std::string url = "http://peer-b:8000/hello.txt";

  // The proxy: off by default; on with port 18015 from the field.
  ProxyControls* proxy = Mount<ProxyControls>([this] { return new ProxyControls(Deps()); });
  proxy->portField()->setText("18015");
  proxy->applyPortFromField();
  EXPECT_EQ(CurlInA({"--socks5-hostname", "127.0.0.1:18015", url}), "") << "off until switched on";
  (void)proxy->toggleEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return proxy->proxyStatus() && proxy->proxyStatus()->running; }));
  EXPECT_EQ(proxy->proxyStatus()->addr, "127.0.0.1:18015");
  EXPECT_TRUE(WaitUntil([&] { return CurlInA({"--socks5-hostname", "127.0.0.1:18015", url}) == "hello from b\n"; }));
  EXPECT_EQ(CurlInA({"--socks5-hostname", "127.0.0.1:8015", url}), "");
  (void)proxy->toggleEnabled(false);
  EXPECT_TRUE(WaitUntil([&] { return proxy->proxyStatus() && !proxy->proxyStatus()->running; }));
  EXPECT_EQ(CurlInA({"--socks5-hostname", "127.0.0.1:18015", url}), "");

  // A mapping to peer-b:8000.
  PortMappingsCard* card = Mount<PortMappingsCard>([this] { return new PortMappingsCard(Deps()); });
  (void)prefs_->addPortMapping({"peer-b", 8000, std::nullopt, "web"});
  (void)forwards_->tryOpenMapping(prefs_->portMappings()[0]);
  ASSERT_TRUE(WaitUntil([&] { return !forwards_->activeForwardPorts().empty(); }));
  const std::string local = std::to_string(forwards_->activeForwardPorts().begin()->second);
  ASSERT_TRUE(WaitUntil([&] {
    auto* status = root_->findChild<QLabel*>("portMappings.status");
    return status && status->text() == "Active";
  }));
  EXPECT_TRUE(WaitUntil([&] { return CurlInA({"http://127.0.0.1:" + local + "/hello.txt"}) == "hello from b\n"; }));
  (void)card->confirmRemove(card->entries()[0]);
  ConfirmYes();
  ASSERT_TRUE(WaitUntil([&] { return prefs_->portMappings().empty(); }));
  EXPECT_TRUE(WaitUntil([&] { return CurlInA({"http://127.0.0.1:" + local + "/hello.txt"}).empty(); }))
      << "the removed mapping's listener is closed";

  // A public tunnel to A's web server on 8000.
  std::filesystem::create_directories(dir_ + "/www");
  std::ofstream(dir_ + "/www/hello.txt") << "hello from a\n";
  auto web = nstest::Process::Start(ns_a_->ExecArgv({"python3", "-m", "http.server", "--bind", "127.0.0.1",
                                                      "--directory", dir_ + "/www", "8000"}),
                                    {.stdout_path = dir_ + "/www.log"});
  ASSERT_TRUE(web.ok()) << web.error().Message();
  ServiceTunnels tunnels(svc.publicAccess());
  PublicAccessPage* page = Mount<PublicAccessPage>([this, &tunnels] {
    return new PublicAccessPage({tunnels, setup_->texts(), [](const QUrl&) { return false; }}, [] {}, true, [] {});
  });
  // The page's first read of the list goes first.
  QCoreApplication::processEvents();
  ASSERT_TRUE(WaitUntil([&] { return !tunnels.loading(); }));
  page->subdomainField()->setText(QString::fromStdString("web" + nstest::UniqueSuffix()));
  page->portField()->setText("8000");
  (void)page->add();
  ASSERT_TRUE(WaitUntil([&] { return tunnels.tunnels().size() == 1 && !page->busy(); }))
      << tunnels.tunnels().size() << " tunnels, busy " << page->busy();
  const services::PublicTunnel made = tunnels.tunnels()[0];
  const std::string ingress = "http://" + c.status().ipv4 + ":" + std::to_string(made.ingressPort) + "/hello.txt";
  EXPECT_TRUE(WaitUntil([&] { return CurlInB(ingress) == "hello from a\n"; })) << ingress;
  (void)page->toggle(made, false);
  ASSERT_TRUE(WaitUntil([&] { return !tunnels.tunnels()[0].enabled && !page->busy(); }));
  EXPECT_TRUE(WaitUntil([&] { return CurlInB(ingress).empty(); })) << "paused";
  (void)page->toggle(tunnels.tunnels()[0], true);
  ASSERT_TRUE(WaitUntil([&] { return tunnels.tunnels()[0].enabled && !page->busy(); }));
  EXPECT_TRUE(WaitUntil([&] { return CurlInB(ingress) == "hello from a\n"; })) << "resumed";
  (void)page->stop(tunnels.tunnels()[0]);
  ConfirmYes();
  ASSERT_TRUE(WaitUntil([&] { return tunnels.tunnels().empty(); }));
  EXPECT_TRUE(WaitUntil([&] { return CurlInB(ingress).empty(); })) << "stopped";
  root_.reset();
  web->Stop();
}

// The network access switches end on what the engine reports once it has
// taken the change.
TEST_F(SettingsInterop, NetworkSwitchesShowTheEnginesNewValue) {
  std::string ipB;
  ConnectWithPeer(&ipB);
  if (HasFatalFailure()) return;
  Mount<NetworkAccessCard>([this] { return new NetworkAccessCard(Deps()); });
  auto checked = [this](const char* name) {
    auto* sw = root_->findChild<QAbstractButton*>(name);
    return sw != nullptr && sw->isEnabled() && sw->isChecked();
  };
  ASSERT_FALSE(checked("network.exitNode"));
  ASSERT_FALSE(checked("network.acceptRoutes"));
  root_->findChild<QAbstractButton*>("network.exitNode")->click();
  root_->findChild<QAbstractButton*>("network.acceptRoutes")->click();
  EXPECT_TRUE(WaitUntil([&] { return controller_->status().advertiseExit && controller_->status().acceptRoutes; }));
  EXPECT_TRUE(WaitUntil([&] { return checked("network.exitNode") && checked("network.acceptRoutes"); }));
  EXPECT_TRUE(prefs_->exitNodeEnabled());
  EXPECT_TRUE(prefs_->acceptRoutesEnabled());
}

// Peer-b's OpenSSH clients reach this device's remote shell and remote
// files over its TUN once the cards switch them on, and lose them again
// when switched off; an upload is refused until write access is confirmed.
TEST_F(SettingsInterop, ServiceCardsOpenShellAndFilesToOpenSSH) {
  if (std::string why = nstest::Unavailable({"ssh", "sftp"}); !why.empty()) GTEST_SKIP() << why;
  const std::string root = dir_ + "/shared";
  std::filesystem::create_directories(root);
  std::ofstream(root + "/hello.txt") << "hello from a\n";
  (void)store_->Set("velmora.meshFSRootDir", root);
  std::string ipB;
  ConnectWithPeer(&ipB);
  if (HasFatalFailure()) return;
  const std::string ipA = controller_->status().ipv4;
  ASSERT_FALSE(ipA.empty());

  MeshExecCard* exec = Mount<MeshExecCard>([this] { return new MeshExecCard(Deps()); });
  ASSERT_TRUE(WaitUntil([&] { return !exec->busy(); }));
  ASSERT_FALSE(prefs_->meshExecEnabled());
  EXPECT_FALSE(SshTrueInB(ipA)) << "the remote shell is off by default";
  ASSERT_TRUE(Drive(exec->toggle(true)).ok());
  ASSERT_TRUE(prefs_->meshExecEnabled());
  EXPECT_TRUE(WaitUntil([&] { return SshTrueInB(ipA); })) << "ssh -p 41641 velmora@" << ipA << " true";
  ASSERT_TRUE(Drive(exec->toggle(false)).ok());
  EXPECT_FALSE(SshTrueInB(ipA)) << "switched off";

  const std::string src = dir_ + "/b/upload.txt";
  std::ofstream(src) << "from b\n";
  const std::string put = "put " + src + " up.txt\n";
  MeshFSCard* files = Mount<MeshFSCard>([this] { return new MeshFSCard(Deps()); });
  ASSERT_TRUE(WaitUntil([&] { return !files->busy(); }));
  ASSERT_TRUE(Drive(files->toggleEnabled(true)).ok());
  std::string out;
  EXPECT_TRUE(WaitUntil([&] { return SftpInB(ipA, "ls\n", &out) && out.find("hello.txt") != std::string::npos; }))
      << out;
  EXPECT_FALSE(SftpInB(ipA, put, &out)) << "read-only: " << out;
  EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(root + "/up.txt"));
  util::Pending<util::Unit> writable = files->toggleWritable(true);
  ConfirmYes();
  ASSERT_TRUE(Drive(writable).ok());
  ASSERT_TRUE(prefs_->meshFSWritable());
  EXPECT_TRUE(SftpInB(ipA, put, &out)) << out;
  EXPECT_EQ(devnettest::ReadFile(root + "/up.txt"), "from b\n");
  ASSERT_TRUE(Drive(files->toggleEnabled(false)).ok());
  EXPECT_FALSE(SftpInB(ipA, "ls\n", &out)) << "sharing off: " << out;
}

// Another engine views this device's screen (an Xvfb of the test's own)
// once the remote control card hosts it: the viewer appears in the card's
// panel, the panel's Disconnect ends its session, and its reconnect right
// after is refused.
TEST_F(SettingsInterop, HostingShowsTheViewerAndDisconnectBlocksItsReconnect) {
  std::string why;
  std::unique_ptr<hosttest::XvfbDisplay> xvfb = hosttest::XvfbDisplay::Start({"-screen", "0", "800x600x24"}, &why);
  if (!xvfb) GTEST_SKIP() << "no X server: " << why;
  hosttest::ScopedDisplay display(xvfb->display());
  const std::string clips = dir_ + "/clips";
  std::string ipB;
  ConnectWithPeer(&ipB,
                  [clips](std::shared_ptr<channel::MainQueue> main, std::shared_ptr<halvern::qvtime::Clock> clock) {
                    return desk::DeskWiring::New({.main = main,
                                                  .clock = clock,
                                                  .logf = halvern::logger::FromLines([](std::string_view) {}),
                                                  .clipboard_cache_dir = clips});
                  });
  if (HasFatalFailure()) return;
  const std::string ipA = controller_->status().ipv4;
  halvern::Result<services::ConnectParams> key = Drive(services::AppServices::of(0).auth().meConnect());
  ASSERT_TRUE(key.ok());
  DeskViewerNode viewer;
  std::filesystem::create_directories(dir_ + "/c");
  ASSERT_EQ(viewer.Up(servers_, dir_ + "/c", key->authKey), "");
  ASSERT_TRUE(WaitUntil([&] { return viewer.Running(); }));

  DeskStreamHostCard* card = Mount<DeskStreamHostCard>([this] { return new DeskStreamHostCard(Deps()); });
  ASSERT_TRUE(WaitUntil([&] { return !card->busy(); }));
  (void)card->toggle(true);
  ASSERT_TRUE(WaitUntil([&] { return !card->busy() && card->viewersPanel() != nullptr; })) << "hosting did not start";
  EXPECT_TRUE(prefs_->deskStreamEnabled());

  // Once: a second session would supersede the first.
  std::string first;
  bool viewing = false;
  ASSERT_TRUE(WaitUntil([&] {
    if (!viewing) viewing = (first = viewer.Connect(ipA)).find(R"("ok":true)") != std::string::npos;
    return viewing;
  })) << first;
  DeskHostViewersPanel* panel = card->viewersPanel();
  ASSERT_TRUE(WaitUntil([&] { return panel->viewers().size() == 1; }));
  const bridge::DeskViewerInfo watching = panel->viewers()[0];
  auto* banner = root_->findChild<QLabel*>("deskHost.banner");
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->text().toStdString(), watching.name + " is viewing your screen");
  EXPECT_NE(watching.name.find("viewer-c"), std::string::npos) << watching.name;

  auto* kick = root_->findChild<QAbstractButton*>(QString("deskHost.kick.%1").arg(watching.sessionId));
  ASSERT_NE(kick, nullptr);
  kick->click();
  ConfirmYes();
  EXPECT_TRUE(WaitUntil([&] { return panel->viewers().empty(); })) << "the session ended";
  const std::string again = viewer.Connect(ipA);
  EXPECT_EQ(again.find(R"("ok":true)"), std::string::npos) << "a reconnect within the minute is refused: " << again;
  EXPECT_TRUE(panel->viewers().empty());
}

}  // namespace
}  // namespace velmora::settings
