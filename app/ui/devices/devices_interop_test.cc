// The devices page over the real app host, engine and servers:
//
//   ns srv: bridge 10.71.0.1/24, devnet-control, devnet-zuzu, devnet-svc
//   ns A:   veth 10.71.0.2/24, this process (its GUI thread moves in): the
//           engine, the connection controller and the page at 1000 x 680
//   ns B:   veth 10.71.0.3/24, velmora-host "nodeb" of the same account
//
// The list shows nodeb online, as a Linux device, with its path pill and
// never A itself; a ping shows its latency; a share made in the dialog
// reads pending until its recipient's account lists its devices, active
// then, and revoking once revoked until that account lists them again,
// when it is gone; with B stopped and
// A disconnected, removing B queues it, and the next connect sends exactly
// one DELETE.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/halvern/halvern.h"
#include "app/l10n/app_localizations_delegate.h"
#include "app/l10n/locale_support.h"
#include "app/l10n/localization_scope.h"
#include "app/services/app_services.h"
#include "app/state/app_host_interop_test_util.h"
#include "app/state/app_prefs.h"
#include "app/state/message_flow.h"
#include "app/state/messages_store.h"
#include "app/state/ping_state_store.h"
#include "app/state/tunnel_controller.h"
#include "app/ui/devices/app_backends.h"
#include "app/ui/devices/device_parts.h"
#include "app/ui/devices/device_share_dialog.h"
#include "app/ui/devices/devices_test_util.h"
#include "app/ui/devices/peers_page.h"
#include "app/ui/kit/badges.h"
#include "app/util/test_wait.h"
#include "app/util/ui_clock.h"
#include "devnettest/devnet.h"
#include "gtest/gtest.h"
#include "host/testing/temp_dir.h"
#include "nlohmann/json.hpp"
#include "platform/nstest/nstest.h"
#include "build_paths.h"

namespace velmora::devices {
namespace {

namespace nstest = halvern::nstest;
namespace devnettest = halvern::devnettest;
using nlohmann::json;

// Guards against hangs only: three times what a quiet machine needs.
constexpr auto kWait = std::chrono::seconds(90);

class DevicesInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = nstest::Unavailable({"ip", "curl"}); !why.empty()) GTEST_SKIP() << why;
    const std::string sfx = nstest::UniqueSuffix();
    srvNs_ = "h129srv-" + sfx;
    auto nodes = state::StartTwoNodeDevnet(servers_,
                                           {.dir = dir_,
                                            .ns_name = srvNs_,
                                            .subnet = "10.71.0",
                                            .control_program = DEVNET_CONTROL_PROGRAM,
                                            .zuzu_program = DEVNET_ZUZU_PROGRAM,
                                            .svc_program = DEVNET_SVC_PROGRAM,
                                            .wait = kWait},
                                           "h129", sfx);
    ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
    nsA_.emplace(std::move(nodes->a));
    nsB_.emplace(std::move(nodes->b));
    auto texts = l10n::AppLocalizations::delegate().load(*l10n::ParseLocaleTag("en"));
    ASSERT_TRUE(texts.ok());
    texts_ = *texts;
  }
  void TearDown() override {
    window_.reset();
    pings_.reset();
    service_.reset();
    connection_.reset();
    controller_.reset();
    prefs_.reset();
    host_.Stop();
    peer_.Stop();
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

  // The engine in this process behind the window channels, the controller
  // with its message upkeep (which sends queued removals), and the page.
  void StartApp() {
    ASSERT_FALSE(host_.Start(servers_, dir_, store_));
    prefs_ = state::AppPrefs::load(store_);
    ASSERT_TRUE(Drive(prefs_->setUseSystemTun(false)).ok());
    ASSERT_TRUE(Drive(prefs_->setCustomDeviceName(std::string("nodea"))).ok());
    messages_ = state::PersistedMessagesStore::load(store_);
    bridge::Halvern& halvern = bridge::Halvern::instance(0);
    services::AppServices& s = services::AppServices::of(0);
    state::TunnelControllerSeams seams;
    seams.messages = messages_.get();
    seams.messageFlow = std::make_unique<state::MeshMessageFlow>(
        halvern, *messages_, *prefs_, [&s](const std::string& id) { return s.api().deleteMyNode(id); }, dir_);
    controller_ = std::make_unique<state::TunnelController>(halvern, s, *prefs_, clock_, std::move(seams));
    connection_ = std::make_unique<ControllerConnection>(*controller_, halvern);
    service_ = std::make_unique<AccountService>(s);
    pings_ = std::make_unique<state::PingStateStore>([&halvern, this](const std::string& address,
                                                                      std::chrono::milliseconds limit) {
      return util::Pending<state::PingResult>::Of(&alive_, [&halvern, address, limit](QObject* ctx, auto done) {
        halvern.ping(address, bridge::Timeout(limit), ctx, [done](halvern::Result<bridge::PingResult> r) {
          if (!r.ok()) return done(r.error());
          done(state::PingResult{r->ok, r->latencyMs, r->via, r->error});
        });
      });
    });
  }

  DevicesContext Context() {
    return {*connection_, *service_, windows_, *prefs_, *pings_, clock_, *texts_,
            [] { return util::Timestamp::Now(); }, log_, remote_};
  }
  FakeRemoteDesktop remote_;

  // velmora-host in namespace B with a key of the signed-in account; it
  // runs while its standard input stays open.
  void StartPeer(const std::string& authKey) {
    const std::string pdir = dir_ + "/b";
    std::filesystem::create_directories(pdir);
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
  }

  // A call of the service with that token (the signed-in user's when
  // none is given), with curl: the reply's body.
  std::string CurlService(const std::string& path, const std::string& method = "GET", const std::string& body = "",
                          std::optional<std::string> token = std::nullopt) {
    if (!token) token = services::AppServices::of(0).api().token().value_or("");
    std::ofstream(dir_ + "/auth.h") << "Authorization: Bearer " << *token << "\n"
                                    << "Content-Type: application/json\n";
    std::vector<std::string> args = {"curl", "-s", "--max-time", "10", "--cacert", servers_.roots(),
                                     "-H",   "@" + dir_ + "/auth.h", "-X", method};
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    args.push_back(servers_.svc_url() + path);
    std::string out;
    (void)nstest::Run(args, &out);
    return out;
  }

  // devnet-svc's admin API on the servers' loopback: the reply's body.
  std::string SvcAdmin(const std::string& method, const std::string& path, const std::string& body = "") const {
    const json listen = json::parse(devnettest::ReadFile(dir_ + "/svc/listen.json"), nullptr, false);
    std::string token = devnettest::ReadFile(dir_ + "/svc/admin.token");
    while (!token.empty() && token.back() == '\n') token.pop_back();
    std::ofstream(dir_ + "/svc-admin.h") << "Authorization: Bearer " << token << "\n";
    std::string out;
    (void)nstest::Run({"ip", "netns", "exec", srvNs_, "curl", "-s", "--max-time", "30", "-X", method, "-H",
                       "@" + dir_ + "/svc-admin.h", "--data-binary", body, "http://" + listen.value("admin", "") + path},
                      &out);
    return out;
  }
  // How many recorded requests have that method and path.
  int Recorded(const std::string& method, const std::string& path) const {
    int n = 0;
    const json all = json::parse(SvcAdmin("GET", "/admin/recorded"), nullptr, false);
    if (!all.is_array()) return -1;
    for (const json& r : all) n += r.value("method", "") == method && r.value("path", "") == path;
    return n;
  }

  // Confirms the confirmation dialog once it shows.
  bool Confirm() {
    bool confirmed = false;
    (void)WaitUntil([&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<kit::ConfirmDialog*>(w); d && d->isVisible()) {
          d->confirmButton()->click();
          confirmed = true;
        }
      }
      return confirmed;
    });
    return confirmed;
  }

  Peer Find(PeersPage& page, const std::string& host) {
    for (const Peer& p : page.feed().peers()) {
      if (p->hostname == host) return p;
    }
    return nullptr;
  }

  bool Running() const { return controller_->status().state == bridge::TunnelState::running; }

  // First, so it goes after everything that writes into it.
  hosttest::TempDir tmp_{"devices-interop"};
  std::string dir_ = tmp_.str(), srvNs_;
  devnettest::Servers servers_;
  std::optional<nstest::Namespace> nsA_, nsB_;
  std::unique_ptr<state::InNetns> netns_;
  state::InProcessAppHost host_;
  std::shared_ptr<util::MemoryPrefStore> store_ = std::make_shared<util::MemoryPrefStore>();
  std::unique_ptr<state::AppPrefs> prefs_;
  std::unique_ptr<state::PersistedMessagesStore> messages_;
  util::QtUiClock clock_;
  QObject alive_;
  std::unique_ptr<state::TunnelController> controller_;
  std::unique_ptr<ControllerConnection> connection_;
  std::unique_ptr<AccountService> service_;
  std::unique_ptr<state::PingStateStore> pings_;
  FakeWindows windows_;
  util::Logger log_{true, [](std::string_view) {}};
  std::shared_ptr<const l10n::AppLocalizations> texts_;
  std::unique_ptr<QWidget> window_;
  nstest::Process peer_;
  int input_ = -1;
};

TEST_F(DevicesInterop, ListPingShareAndQueuedRemoval) {
  netns_ = std::make_unique<state::InNetns>(nsA_->name());
  ASSERT_TRUE(netns_->entered()) << "cannot enter " << nsA_->name();
  StartApp();
  services::AppServices& svc = services::AppServices::of(0);
  const std::string email = "owner" + nstest::UniqueSuffix() + "@example.com";
  ASSERT_NE(SvcAdmin("POST", "/admin/accounts", json{{"email", email}, {"password", "long-password"}}.dump())
                .find("\"id\""),
            std::string::npos);
  ASSERT_TRUE(Drive(svc.auth().login(email, "long-password")).ok());
  ASSERT_TRUE(Drive(controller_->connect()).ok());
  ASSERT_TRUE(WaitUntil([&] { return Running() && !controller_->selfStatus().nodeID.empty(); }))
      << controller_->lastError().value_or("");
  halvern::Result<services::ConnectParams> key = Drive(svc.auth().meConnect());
  ASSERT_TRUE(key.ok()) << key.error().Message();
  StartPeer(key->authKey);

  window_ = std::make_unique<QWidget>();
  window_->setAttribute(Qt::WA_DontShowOnScreen);
  l10n::LocalizationScope::Install(window_.get(), texts_);
  kit::NoticeHost::Install(window_.get());
  auto* layout = new QVBoxLayout(window_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  auto* page = new PeersPage(Context(), nullptr);
  layout->addWidget(page);
  window_->resize(1000, 680);
  window_->show();

  // nodeb online with its path pill; never this device.
  ASSERT_TRUE(WaitUntil([&] {
    const Peer b = Find(*page, "nodeb");
    // The account's record merged in: it carries the service's numeric id.
    return b && b->online && hasNumericNodeId(*b) && page->tile(b->id) != nullptr;
  })) << devnettest::ReadFile(dir_ + "/b/host.log");
  const Peer b = Find(*page, "nodeb");
  // nodeb's engine reports its own system, and the tile shows its icon.
  EXPECT_EQ(b->os, "linux");
  EXPECT_EQ(osIcon(b->os), kit::Icon::kDns);
  QStringList pills;
  for (const kit::Pill* pill : page->tile(b->id)->findChildren<kit::Pill*>()) pills << pill->accessibleName();
  EXPECT_TRUE(pills.contains(texts_->pillDirect()) || pills.contains(texts_->pillRelay()))
      << pills.join('|').toStdString();
  for (const Peer& p : page->feed().peers()) {
    EXPECT_NE(p->id, controller_->selfStatus().nodeID);
    EXPECT_NE(p->hostname, "nodea");
  }

  // Ping: a latency pill.
  page->run(PeerAction::ping, b);
  ASSERT_TRUE(WaitUntil([&] { return pings_->resultFor(b->id).has_value() && !pings_->isInflight(b->id); }));
  EXPECT_TRUE(pings_->resultFor(b->id)->ok) << pings_->resultFor(b->id)->error;
  ASSERT_TRUE(WaitUntil([&] { return page->tile(b->id)->findChild<kit::Pill*>("peerTile.ping") != nullptr; }));
  EXPECT_NE(page->tile(b->id)->findChild<kit::Pill*>("peerTile.ping")->accessibleName().indexOf(" ms"), -1);

  // A share made in the dialog through its states.
  const std::string friendEmail = "friend" + nstest::UniqueSuffix() + "@example.com";
  ASSERT_NE(SvcAdmin("POST", "/admin/accounts", json{{"email", friendEmail}, {"password", "long-password"}}.dump())
                .find("\"id\""),
            std::string::npos);
  const std::string friendToken =
      json::parse(CurlService("/api/v1/auth/login", "POST",
                              json{{"email", friendEmail}, {"password", "long-password"}}.dump(), ""),
                  nullptr, false)
          .value("token", "");
  ASSERT_FALSE(friendToken.empty());
  const auto friendSees = [&] { return CurlService("/api/v1/me/nodes", "GET", "", friendToken).find("nodeb"); };
  ASSERT_TRUE(canShareDevice(*b)) << b->corvheadNodeId;
  auto* dialog = new DeviceShareDialog(Context(), *b, window_.get());
  dialog->setAttribute(Qt::WA_DontShowOnScreen);
  dialog->show();
  ASSERT_TRUE(WaitUntil([&] { return dialog->shareButton()->isEnabled(); }));
  const auto shownStatus = [&]() -> std::string {
    if (!Drive(dialog->loadShares()).ok() || dialog->shares().size() != 1) return "none";
    const QString line = dialog->subtitleOf(dialog->shares()[0]);
    return line.left(line.indexOf(" \u00b7 ")).toStdString();
  };
  dialog->emailField()->setText(QString::fromStdString(friendEmail));
  ASSERT_TRUE(Drive(dialog->createShare()).ok());
  ASSERT_EQ(dialog->shares().size(), 1u) << dialog->errorText().value_or("").toStdString();
  EXPECT_EQ(shownStatus(), "Pending");
  EXPECT_NE(friendSees(), std::string::npos);
  EXPECT_EQ(shownStatus(), "Active");
  auto revoked = dialog->revokeShare(dialog->shares()[0].id);
  ASSERT_TRUE(Confirm());
  ASSERT_TRUE(Drive(revoked).ok());
  EXPECT_TRUE(dialog->shares().empty());
  EXPECT_EQ(shownStatus(), "Revoking");
  ASSERT_EQ(dialog->revokeButtons().size(), 1u);
  EXPECT_EQ(dialog->revokeButtons()[0]->text(), texts_->actionRefresh());
  EXPECT_EQ(friendSees(), std::string::npos);
  EXPECT_EQ(shownStatus(), "none");
  EXPECT_EQ(CurlService("/api/v1/me/shares").find(friendEmail), std::string::npos);
  dialog->reject();

  // B stopped, A disconnected: the removal is queued, and the next connect
  // sends it once.
  peer_.Stop();
  ASSERT_TRUE(Drive(controller_->disconnect()).ok());
  ASSERT_TRUE(WaitUntil([&] { return !Running(); }));
  (void)SvcAdmin("DELETE", "/admin/recorded");
  auto removing = page->deletePeer(b);
  ASSERT_TRUE(Confirm());
  ASSERT_TRUE(Drive(removing).ok());
  EXPECT_EQ(prefs_->pendingDeleteIDs(), std::vector<std::string>{b->corvheadNodeId});
  ASSERT_TRUE(Drive(controller_->connect()).ok());
  ASSERT_TRUE(WaitUntil([&] { return Running() && prefs_->pendingDeleteIDs().empty(); }));
  const std::string path = "/api/v1/me/nodes/" + b->corvheadNodeId;
  EXPECT_EQ(Recorded("DELETE", path), 1) << SvcAdmin("GET", "/admin/recorded");
}

}  // namespace
}  // namespace velmora::devices
