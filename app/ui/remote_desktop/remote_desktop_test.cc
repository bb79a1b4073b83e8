/*
 * Checks the launcher from the choice of a kind to the hand-off to a client, with the engine, the
 * clock and the desktop's tools replaced by fakes. A test scripts the engine's answer, starts a
 * launch and pumps queued work until the returned Pending is done; timers move only when the test
 * advances the fake clock. It then looks at what the launch left behind: notices, dialogs,
 * commands run, forwards closed and entries remembered. The last test leaves the fakes and hands a
 * file to an application through the real xdg-mime and gio.
 */
#include "app/ui/remote_desktop/remote_desktop.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <fstream>

#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/state/rdp_connection_files.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/remote_desktop/probe_overlay.h"
#include "app/ui/remote_desktop/rdp_files.h"
#include "app/ui/remote_desktop/rdp_handoff.h"
#include "app/ui/remote_desktop/remote_desktop_test_util.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/test_wait.h"
#include "host/testing/temp_dir.h"

namespace velmora::remote_desktop {
namespace {

using bridge::PeerInfo;
using bridge::testing::FakeChannelHost;
using bridge::testing::FakeReply;
using channel::MethodResult;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kLauncherToken = 21;

// The id and host name come from the OS string, and later checks rely on that: "windows" gives the
// id "p-windows" and the host name "windows-pc", hence the file windows-pc.rdp. The OS keeps its
// case, so "Windows" and "macOS" in the table also test the lower-casing.
PeerInfo Peer(const std::string& os, bool online, const std::string& ipv4 = "100.64.0.5",
              const std::string& ipv6 = "") {
  PeerInfo p;
  p.id = "p-" + os;
  p.hostname = os + "-pc";
  p.os = os;
  p.online = online;
  p.ipv4 = ipv4;
  p.ipv6 = ipv6;
  return p;
}

TEST(RemoteDesktopKindTest, TheKindTable) {
  using kit::Icon;
  // Each peer is asked for twice: viewer is what remoteDesktopFor must give, system what
  // systemRemoteDesktopKindFor must give. The two differ only for online peers of a known OS.
  struct Case {
    const char* name;
    PeerInfo peer;
    std::optional<RemoteDesktopKind> viewer, system;
  } cases[] = {
      {"online windows", Peer("Windows", true),
       RemoteDesktopKind{Icon::kDesktopWindows, "NATIVE", "100.64.0.5", 0, true},
       RemoteDesktopKind{Icon::kDesktopWindows, "RDP", "100.64.0.5", 3389, false}},
      {"offline windows", Peer("windows", false),
       RemoteDesktopKind{Icon::kDesktopWindows, "RDP", "100.64.0.5", 3389, false},
       RemoteDesktopKind{Icon::kDesktopWindows, "RDP", "100.64.0.5", 3389, false}},
      {"online darwin", Peer("darwin", true), RemoteDesktopKind{Icon::kLaptopMac, "NATIVE", "100.64.0.5", 0, true},
       RemoteDesktopKind{Icon::kLaptopMac, "VNC", "100.64.0.5", 5900, false}},
      {"offline macos", Peer("macOS", false), RemoteDesktopKind{Icon::kLaptopMac, "VNC", "100.64.0.5", 5900, false},
       RemoteDesktopKind{Icon::kLaptopMac, "VNC", "100.64.0.5", 5900, false}},
      {"online linux", Peer("linux", true), RemoteDesktopKind{Icon::kDns, "NATIVE", "100.64.0.5", 0, true},
       RemoteDesktopKind{Icon::kDns, "VNC", "100.64.0.5", 5900, false}},
      {"offline linux, IPv6 only", Peer("linux", false, "", "fd7a::5"),
       RemoteDesktopKind{Icon::kDns, "VNC", "fd7a::5", 5900, false},
       RemoteDesktopKind{Icon::kDns, "VNC", "fd7a::5", 5900, false}},
      {"android", Peer("android", true), std::nullopt, std::nullopt},
      {"no address", Peer("windows", false, "", ""), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(remoteDesktopFor(c.peer), c.viewer) << c.name;
    EXPECT_EQ(systemRemoteDesktopKindFor(c.peer), c.system) << c.name;
  }
  EXPECT_EQ(buildUrl("RDP", "127.0.0.1", 13390), "rdp://full%20address=s:127.0.0.1:13390");
  EXPECT_EQ(buildUrl("VNC", "127.0.0.1", 5900), "vnc://127.0.0.1");
  EXPECT_EQ(buildUrl("VNC", "127.0.0.1", 13390), "vnc://127.0.0.1:13390");
  // A protocol without a URL form of its own falls back to plain host and port.
  EXPECT_EQ(buildUrl("SSH", "127.0.0.1", 22), "127.0.0.1:22");
}

// Holds one launcher setup per test: fresh preferences in memory, a shown window with a notice
// host, and the fakes. Each launch gets its dependencies from Deps(), which refers to these
// members, so they must outlive the launch.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge::Halvern::Attach(fake_.host(), "http://control.test");
    // The same token goes to Halvern::instance in Deps(), so the launcher talks to the engine
    // opened here.
    fake_.Open(kLauncherToken);
    // Scripted for all tests, since a failed, cancelled or late launch closes its forward;
    // Closes() counts these calls.
    fake_.Script("closePortForward", {FakeReply::Null()});
    prefs_ = state::AppPrefs::load(std::make_shared<util::MemoryPrefStore>());
    root_ = std::make_unique<QWidget>();
    root_->resize(760, 620);
    // The notice host runs on the fake clock too, so a notice cannot time out while a test is
    // reading it.
    host_ = kit::NoticeHost::Install(root_.get(), &clock_);
    // Notices and dialogs are given only while the context window is shown; without this the
    // checks on them would find nothing.
    root_->show();
  }
  void TearDown() override {
    // Dialogs a test left open go first, while the window, the preferences and the clock they may
    // use still exist. Deleting one also takes it out of its parent's children, so resetting root_
    // does not delete it again.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (qobject_cast<QDialog*>(w)) delete w;
    }
    root_.reset();
    // Takes the fake host out of the bridge before fake_ is destroyed with the fixture.
    bridge::Halvern::Attach(nullptr, "");
  }
  RemoteDesktopDeps Deps() {
    return RemoteDesktopDeps{
        bridge::Halvern::instance(kLauncherToken),
        *prefs_,
        clock_,
        launcher_,
        [this](const PeerInfo& p, const std::string& dial) { desks_.push_back(p.id + "@" + dial); },
        [this]() -> halvern::Result<std::filesystem::path> { return tmp_ / "RemoteDesktop"; },
        tmp_.path().string()};
  }
  void Pump() {
    // One launch is a chain: an engine reply queues a callback, which may make the next call. One
    // round moves it on a step or so, so thirty are run. The clock stands still meanwhile. Tests
    // with longer chains call Pump up to 20 times, a bound that turns a stuck launch into a failed
    // check instead of a hang.
    for (int i = 0; i < 30; ++i) {
      fake_.RunPending();
      util::RunQueued();
      // No event loop is running here, and Qt keeps deleteLater objects until one is, unless their
      // events are sent by type like this.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  // The forward answers once released.
  void HoldForward(int port, const std::string& token = "fwd-1") {
    // The reply is built now but kept back until Release("openPortForward"). HoldForward(13390,
    // "late-1") yields ok true, token "late-1" and localPort 13390; a token of its own lets a test
    // prove which forward was closed.
    fake_.Script("openPortForward",
                 {FakeReply::Held(MethodResult::Success(R"({"ok":true,"token":")" + token + R"(","localPort":)" +
                                                        std::to_string(port) + "}"))});
  }
  void OpensForward(int port) {
    // Unlike HoldForward, this answers as soon as work is pumped. One script also serves the later
    // launches of the same test.
    fake_.Script("openPortForward",
                 {FakeReply::Text(R"({"ok":true,"token":"fwd-1","localPort":)" + std::to_string(port) + "}")});
  }
  // The x-rdp application and the vnc: handler registered, as gio would start
  // them.
  void ClientsRegistered() {
    const std::filesystem::path apps = tmp_ / "apps";
    // Answers are keyed by the start of the command line, so the one xdg-mime answer covers both
    // the x-rdp type and the vnc: scheme.
    launcher_.answers = {{"xdg-mime query default", {0, "recorder.desktop\n", ""}}, {"gio launch", {0, "", ""}}};
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(tmp_.path().string()));
    std::filesystem::create_directories(tmp_ / "applications");
    // The name xdg-mime gives is not enough: an entry of that name has to exist under the data
    // home's applications folder, or the handler counts as missing.
    std::ofstream(tmp_ / "applications" / "recorder.desktop") << "[Desktop Entry]\nType=Application\nExec=true\n";
    launcher_.urlOpens = true;
  }
  QWidget* Card() const {
    QWidget* card = root_->findChild<QWidget*>("probeOverlayCard");
    // A card that exists but is hidden is reported as none, so a null result means that the user
    // sees no card.
    return card && card->isVisible() ? card : nullptr;
  }
  // Text of the notice now showing, or empty when there is none, which is how a test proves that a
  // launch stayed silent.
  QString Notice() const { return host_->current() ? host_->current()->findChild<QLabel*>()->text() : QString(); }
  QDialog* Dialog(const char* name) const {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() == name && w->isVisible()) return qobject_cast<QDialog*>(w);
    }
    return nullptr;
  }
  // Counts over the whole test, not since the last launch, so a second failed launch is expected
  // to make it 2.
  size_t Closes() const { return fake_.CallsOf("closePortForward").size(); }

  FakeChannelHost fake_;
  util::FakeUiClock clock_;
  hosttest::TempDir tmp_{"launcher"};
  std::unique_ptr<state::AppPrefs> prefs_;
  std::unique_ptr<QWidget> root_;
  kit::NoticeHost* host_ = nullptr;
  FakeLauncher launcher_;
  // One "id@dialled address" for each desk window the launcher asked for.
  std::vector<std::string> desks_;
};

TEST_F(LauncherTest, BuiltInKindsOpenTheDeskWindow) {
  // With no IPv4 address the viewer has to dial the IPv6 one. It connects by itself, so no forward
  // may be opened.
  PeerInfo peer = Peer("windows", true, "", "fd7a::5");
  const auto done = launchRemoteDesktop(root_.get(), Deps(), *remoteDesktopFor(peer), peer);
  Pump();
  EXPECT_TRUE(done.done());
  EXPECT_EQ(desks_, std::vector<std::string>{"p-windows@fd7a::5"});
  EXPECT_TRUE(fake_.CallsOf("openPortForward").empty());
}

TEST_F(LauncherTest, AQuickForwardShowsNoOverlay) {
  ClientsRegistered();
  HoldForward(13390);
  // Offline on purpose: an online Linux peer would get the built-in viewer, while this one goes
  // through a VNC forward.
  const PeerInfo peer = Peer("linux", false);
  const auto done = launchRemoteDesktop(root_.get(), Deps(), *remoteDesktopFor(peer), peer);
  Pump();
  // The forward arrives at 10 ms, before the card is due at 80 ms. The later step to 110 ms passes
  // that moment and shows that the finished launch dropped the card's timer.
  clock_.Advance(milliseconds(10));
  ASSERT_TRUE(fake_.Release("openPortForward"));
  Pump();
  clock_.Advance(milliseconds(100));
  Pump();
  EXPECT_TRUE(done.done());
  EXPECT_EQ(Card(), nullptr);
  EXPECT_EQ(launcher_.urls, std::vector<QString>{"vnc://127.0.0.1:13390"});
  // A forward that a client took stays open after the launch ends.
  EXPECT_EQ(Closes(), 0u);
  EXPECT_TRUE(prefs_->rdpForwards().empty()) << "only RDP forwards are remembered";
}

TEST_F(LauncherTest, ASlowForwardShowsTheCardThenItsSecondLine) {
  ClientsRegistered();
  HoldForward(13390);
  const PeerInfo peer = Peer("linux", false);
  const auto done = launchRemoteDesktop(root_.get(), Deps(), *remoteDesktopFor(peer), peer);
  Pump();
  clock_.Advance(milliseconds(200));
  Pump();
  ASSERT_NE(Card(), nullptr);
  EXPECT_EQ(Card()->findChild<QLabel*>("probeOverlayLabel")->text(), "Opening tunnel to 100.64.0.5\u2026");
  EXPECT_FALSE(Card()->findChild<QLabel*>("probeOverlaySlow")->isVisible());
  // The card came at 80 ms; its second line 2 s later.
  clock_.Advance(milliseconds(1850));
  Pump();
  // The clock is at 200 + 1850 = 2050 ms, 30 ms short of the 2080 ms at which the second line is
  // due. The next step, to 2100 ms, passes it.
  EXPECT_FALSE(Card()->findChild<QLabel*>("probeOverlaySlow")->isVisible());
  clock_.Advance(milliseconds(50));
  Pump();
  EXPECT_TRUE(Card()->findChild<QLabel*>("probeOverlaySlow")->isVisible());
  ASSERT_TRUE(fake_.Release("openPortForward"));
  Pump();
  EXPECT_TRUE(done.done());
  EXPECT_EQ(Card(), nullptr);
  EXPECT_EQ(launcher_.urls.size(), 1u);
}

// Cancel ends the launch at once, though the engine still owes an answer. When the forward then
// arrives nobody wants it, so it has to be closed by its own token; otherwise it would stay open
// with no client.
TEST_F(LauncherTest, CancelIsSilentAndClosesTheLateForward) {
  ClientsRegistered();
  HoldForward(13390, "late-1");
  const PeerInfo peer = Peer("windows", false);
  const auto done = launchRemoteDesktop(root_.get(), Deps(), *remoteDesktopFor(peer), peer);
  Pump();
  clock_.Advance(milliseconds(200));
  Pump();
  ASSERT_NE(Card(), nullptr);
  Card()->findChild<QPushButton*>("probeOverlayCancel")->click();
  Pump();
  EXPECT_TRUE(done.done());
  EXPECT_EQ(Card(), nullptr);
  EXPECT_EQ(Notice(), "");
  ASSERT_TRUE(fake_.Release("openPortForward"));
  Pump();
  ASSERT_EQ(Closes(), 1u);
  EXPECT_EQ(channel::Text(fake_.CallsOf("closePortForward")[0].arguments, "token"), "late-1");
  // Clients are registered in this test, so an empty record means that the late answer started
  // nothing, not that there was nothing to start.
  EXPECT_TRUE(launcher_.runs.empty() && launcher_.urls.empty());
  EXPECT_TRUE(prefs_->rdpForwards().empty());
}

TEST_F(LauncherTest, AForwardOverTheLimitFailsAndIsClosedWhenItArrives) {
  HoldForward(13390, "late-2");
  const PeerInfo peer = Peer("windows", false);
  const auto done = launchRemoteDesktop(root_.get(), Deps(), *remoteDesktopFor(peer), peer);
  Pump();
  // One millisecond past kForwardOpenLimit. The launch ends with a notice here, where Cancel gives
  // none, but the late forward is closed in the same way.
  clock_.Advance(seconds(25) + milliseconds(1));
  Pump();
  EXPECT_TRUE(done.done());
  EXPECT_EQ(Card(), nullptr);
  EXPECT_EQ(Notice(),
            "The tunnel took too long to open. Try again, or restart "
            "velmora's connection from the home page.");
  ASSERT_TRUE(fake_.Release("openPortForward"));
  Pump();
  ASSERT_EQ(Closes(), 1u);
  EXPECT_EQ(channel::Text(fake_.CallsOf("closePortForward")[0].arguments, "token"), "late-2");
}

TEST_F(LauncherTest, ARefusedForwardSaysWhy) {
  // The call itself succeeds and the refusal is in its body: ok is false and the error text goes
  // into the notice.
  fake_.Script("openPortForward", {FakeReply::Text(R"({"ok":false,"error":"peer offline"})")});
  const PeerInfo peer = Peer("linux", false);
  const auto done = launchRemoteDesktop(root_.get(), Deps(), *remoteDesktopFor(peer), peer);
  Pump();
  EXPECT_TRUE(done.done());
  EXPECT_EQ(Notice(), "Couldn't open the tunnel: peer offline");
}

TEST_F(LauncherTest, AFailedHandOffClosesTheForwardAndDropsOnlyItsNewEntry) {
  // ClientsRegistered is left out, so the forward opens but the hand-off finds no client.
  OpensForward(13390);
  const PeerInfo peer = Peer("windows", false);
  // An entry of another peer, written as host:port:localPort. It has to survive when the failed
  // launch removes its own.
  ASSERT_TRUE(util::WaitFor(prefs_->addRdpForward("100.64.0.9:3389", 13900))->ok());
  auto done = launchRemoteDesktop(root_.get(), Deps(), *remoteDesktopFor(peer), peer);
  for (int i = 0; i < 20 && !done.done(); ++i) Pump();
  ASSERT_TRUE(done.done());
  EXPECT_EQ(Closes(), 1u);
  EXPECT_TRUE(launcher_.urls.empty()) << "no rdp: handler, so no URL";
  EXPECT_EQ(Notice(),
            "No RDP client registered on this device \u2014 install "
            "Remmina (Debian package \"remmina\" with \"remmina-plugin-rdp\") or FreeRDP and try again.");
  EXPECT_EQ(prefs_->rdpForwards(), std::vector<std::string>{"100.64.0.9:3389:13900"});

  // An entry stored before the launch stays.
  ASSERT_TRUE(util::WaitFor(prefs_->addRdpForward("100.64.0.5:3389", 13000))->ok());
  done = launchRemoteDesktop(root_.get(), Deps(), *remoteDesktopFor(peer), peer);
  for (int i = 0; i < 20 && !done.done(); ++i) Pump();
  // The key was there before this launch, so the failure does not remove it. Its local port has
  // still moved from 13000 to 13390, as the launch stores the new forward before the hand-off.
  EXPECT_EQ(prefs_->rdpForwards(), (std::vector<std::string>{"100.64.0.9:3389:13900", "100.64.0.5:3389:13390"}));

  const PeerInfo mac = Peer("macos", false);
  done = launchRemoteDesktop(root_.get(), Deps(), *remoteDesktopFor(mac), mac);
  for (int i = 0; i < 20 && !done.done(); ++i) Pump();
  EXPECT_EQ(Notice(),
            "No VNC client registered on this device \u2014 install "
            "a VNC viewer (RealVNC / TigerVNC) and "
            "try again.");
}

// The desktop's opener says yes as soon as it starts, handler or not.
TEST_F(LauncherTest, AnOpenerThatAcceptsEveryUrlIsNotTakenForAClient) {
  OpensForward(13390);
  // The opener would report success for anything, so the launcher has to ask for a registered
  // handler first. The blank line xdg-mime prints here means there is none.
  launcher_.urlOpens = true;
  launcher_.answers = {{"xdg-mime query default", {0, "\n", ""}}};
  const PeerInfo mac = Peer("macos", false);
  auto done = launchRemoteDesktop(root_.get(), Deps(), *remoteDesktopFor(mac), mac);
  for (int i = 0; i < 20 && !done.done(); ++i) Pump();
  ASSERT_TRUE(done.done());
  // Exactly one command: the question was asked and nothing was started after it.
  EXPECT_EQ(launcher_.runs, (std::vector<QStringList>{{"xdg-mime", "query", "default", "x-scheme-handler/vnc"}}));
  EXPECT_TRUE(launcher_.urls.empty());
  EXPECT_EQ(Closes(), 1u);
  EXPECT_EQ(Notice(),
            "No VNC client registered on this device \u2014 install "
            "a VNC viewer (RealVNC / TigerVNC) and "
            "try again.");

  // A named handler whose entry is gone is none either.
  launcher_.answers = {{"xdg-mime query default", {0, "gone.desktop\n", ""}}};
  // No gone.desktop was written, so the name leads nowhere: no URL is opened and the second
  // forward is closed as well.
  done = launchRemoteDesktop(root_.get(), Deps(), *remoteDesktopFor(mac), mac);
  for (int i = 0; i < 20 && !done.done(); ++i) Pump();
  EXPECT_TRUE(launcher_.urls.empty());
  EXPECT_EQ(Closes(), 2u);
}

TEST_F(LauncherTest, AnRdpLaunchOpensThePeersFileAndShowsTheHintOnce) {
  ClientsRegistered();
  OpensForward(13390);
  const PeerInfo peer = Peer("windows", false);
  // The second round repeats the launch with the preferences of the first, so the hint must stay
  // away and the same file and entry must be used again.
  for (int round = 0; round < 2; ++round) {
    const auto done = launchRemoteDesktop(root_.get(), Deps(), *remoteDesktopFor(peer), peer);
    for (int i = 0; i < 20 && !done.done(); ++i) Pump();
    // The launch is done while the hint is still open; it does not wait for the user to dismiss
    // it.
    ASSERT_TRUE(done.done());
    QDialog* hint = Dialog("rdpBookmarkHintDialog");
    EXPECT_EQ(hint != nullptr, round == 0) << round;
    if (hint) {
      EXPECT_EQ(hint->findChild<QLabel*>("rdpBookmarkHintAddress")->text(), "127.0.0.1:13390");
      hint->findChild<QPushButton*>("rdpBookmarkHintGotIt")->click();
      Pump();
    }
  }
  const std::filesystem::path file = tmp_ / "RemoteDesktop" / "windows-pc.rdp";
  EXPECT_EQ(state::parseRdpAddressPort(hosttest::ReadFile(file)), 13390);
  // The last command of the second round: gio gets the full path of the desktop entry and then the
  // peer's file.
  const QStringList launch = launcher_.runs.back();
  EXPECT_EQ(launch,
            (QStringList{"gio", "launch", QString::fromStdString((tmp_ / "applications/recorder.desktop").string()),
                         QString::fromStdString(file.string())}));
  EXPECT_TRUE(launcher_.urls.empty()) << "the file was taken";
  EXPECT_TRUE(prefs_->seenRdpBookmarkHint());
  // Two launches to the same peer and port leave one entry, since the second replaces the first.
  EXPECT_EQ(prefs_->rdpForwards(), std::vector<std::string>{"100.64.0.5:3389:13390"});
  EXPECT_EQ(Closes(), 0u);
}

// A Remmina connection saved for the forward's address is opened in place
// of the one-off file, and says which one it used.
TEST_F(LauncherTest, ASavedRemminaConnectionIsReused) {
  ClientsRegistered();
  OpensForward(13390);
  const std::filesystem::path profiles = tmp_ / ".local/share/remmina";
  std::filesystem::create_directories(profiles);
  // The match is on the server line, which names the forward's loopback port, 13390, and not the
  // peer's own address. The name line is what the notice shows.
  std::ofstream(profiles / "studio.remmina") << "[remmina]\nname=Studio\nprotocol=RDP\nserver=127.0.0.1:13390\n";
  const PeerInfo peer = Peer("windows", false);
  const auto done = launchRemoteDesktop(root_.get(), Deps(), *remoteDesktopFor(peer), peer);
  for (int i = 0; i < 20 && !done.done(); ++i) Pump();
  ASSERT_TRUE(done.done());
  // Remmina is started directly with the saved profile, so the application registered for .rdp
  // files plays no part.
  EXPECT_EQ(launcher_.started,
            (std::vector<QStringList>{{"remmina", "-c", QString::fromStdString((profiles / "studio.remmina").string())}}));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "RemoteDesktop" / "windows-pc.rdp")) << "no one-off file";
  EXPECT_EQ(Notice(), "Opening Remmina \u2014 using your saved connection \"Studio\", so no password prompt.");
  EXPECT_EQ(Closes(), 0u);
}

TEST_F(LauncherTest, TheGuideComesFirstOnceAndCancelStopsTheLaunch) {
  ClientsRegistered();
  OpensForward(13390);
  const PeerInfo peer = Peer("windows", true);
  auto done = launchRdpWithGuide(root_.get(), Deps(), peer);
  Pump();
  ASSERT_NE(Dialog("rdpGuideDialog"), nullptr);
  Dialog("rdpGuideDialog")->findChild<QPushButton*>("rdpGuideCancel")->click();
  for (int i = 0; i < 5 && !done.done(); ++i) Pump();
  EXPECT_TRUE(done.done());
  // The guide comes before any network work, so Cancel leaves no forward to close. It is not
  // marked as seen either, which is why the second launch shows it again.
  EXPECT_TRUE(fake_.CallsOf("openPortForward").empty());
  EXPECT_FALSE(prefs_->seenRdpConnectGuide());

  done = launchRdpWithGuide(root_.get(), Deps(), peer);
  Pump();
  ASSERT_NE(Dialog("rdpGuideDialog"), nullptr);
  Dialog("rdpGuideDialog")->findChild<QPushButton*>("rdpGuideConnect")->click();
  for (int i = 0; i < 20 && !done.done(); ++i) Pump();
  EXPECT_TRUE(prefs_->seenRdpConnectGuide());
  // The count covers both launches, so it also confirms that the cancelled one opened nothing.
  EXPECT_EQ(fake_.CallsOf("openPortForward").size(), 1u) << "an online Windows PC still goes through RDP here";
  // The port asked for is the one on the peer; the local port is in the engine's answer.
  EXPECT_EQ(channel::Int64(fake_.CallsOf("openPortForward")[0].arguments, "port"), 3389);
}

TEST_F(LauncherTest, ExportWritesThenPatchesAndRemembersTheForward) {
  OpensForward(13390);
  const PeerInfo peer = Peer("windows", false);
  const RemoteDesktopKind kind = *systemRemoteDesktopKindFor(peer);
  auto exported = exportRdpFile(root_.get(), Deps(), kind, peer);
  for (int i = 0; i < 20 && !exported.done(); ++i) Pump();
  ASSERT_TRUE(exported.done());
  EXPECT_TRUE(exported.outcome()->value_or(false));
  EXPECT_EQ(Notice(), "Created a .rdp file for windows-pc.");
  // The file exists now, so this call patches its address instead of writing a new file, and the
  // notice says so. The entry is stored under the same key and stays single.
  exported = exportRdpFile(root_.get(), Deps(), kind, peer);
  for (int i = 0; i < 20 && !exported.done(); ++i) Pump();
  EXPECT_TRUE(exported.outcome()->value_or(false));
  EXPECT_EQ(Notice(),
            "Updated the address in windows-pc's .rdp file \u2014 "
            "your other settings were kept.");
  EXPECT_EQ(prefs_->rdpForwards(), std::vector<std::string>{"100.64.0.5:3389:13390"});
  EXPECT_FALSE(exportRdpFile(root_.get(), Deps(), *systemRemoteDesktopKindFor(Peer("linux", false)), peer)
                   .Then([](const halvern::Result<bool>& r) { return r.value_or(true); })
                   .outcome());
}

}  // namespace
}  // namespace velmora::remote_desktop

namespace velmora::remote_desktop {
namespace {

// The desktop's own tools: xdg-mime names the x-rdp application and gio
// starts it on the peer's file.
TEST(RdpHandoffTest, TheRegisteredApplicationGetsThePeersFile) {
  for (const char* tool : {"/usr/bin/xdg-mime", "/usr/bin/gio"}) {
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << "no " << tool;
  }
  hosttest::TempDir tmp("rdp-handoff");
  std::filesystem::create_directories(tmp / "data/applications");
  std::filesystem::create_directories(tmp / "config");
  const std::filesystem::path script = tmp / "recorder.sh";
  // Writes one line for each argument, so the recorded text shows both what was passed and how
  // many arguments there were.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << (tmp / "recorded.txt").string() << "\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::ofstream(tmp / "data/applications/recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string() << " %u\n";
  // The default for the type comes from the config home and the entry it names from the data home,
  // so both variables have to point into the temporary folder.
  std::ofstream(tmp / "config/mimeapps.list") << "[Default Applications]\napplication/x-rdp=recorder.desktop\n";
  // Set before the launcher starts anything, because xdg-mime and gio read them from the
  // environment they inherit.
  qputenv("XDG_DATA_HOME", QByteArray::fromStdString((tmp / "data").string()));
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((tmp / "config").string()));
  DesktopLauncher launcher;
  const PeerInfo peer = Peer("windows", false);
  const auto opened =
      util::WaitFor(launchViaRdpFile(launcher, tmp / "RemoteDesktop", "rdp://full%20address=s:127.0.0.1:13390", peer));
  // An empty optional means that the wait ran out and a failed result that the hand-off broke; the
  // value below tells whether an application took the file.
  ASSERT_TRUE(opened && opened->ok());
  EXPECT_TRUE(**opened);
  const std::filesystem::path file = tmp / "RemoteDesktop/windows-pc.rdp";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // gio can return before the application has written anything, so the record is polled every 20
  // ms for up to 30 s.
  while (hosttest::ReadFile(tmp / "recorded.txt").empty() && std::chrono::steady_clock::now() < deadline) {
    QThread::msleep(20);
  }
  EXPECT_EQ(hosttest::ReadFile(tmp / "recorded.txt"), file.string() + "\n");
  // The address in the file is the part of the URL after "s:", with port 13390.
  EXPECT_EQ(hosttest::ReadFile(file), buildRdpContent("127.0.0.1:13390"));
  // The variables belong to the whole process and would otherwise lead later tests to a folder
  // that is deleted at the end of this one.
  qunsetenv("XDG_DATA_HOME");
  qunsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace velmora::remote_desktop
