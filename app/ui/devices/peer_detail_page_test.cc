// One device's detail page: the ended share against a failed call, the
// ping by IPv6, routes, key expiry, the exit switch's rollback, the traffic
// tiles' width rule, the owner line, the wake action after a refresh, and
// the remote-desktop entries with the .rdp file section.
#include "app/ui/devices/peer_detail_page.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include "app/ui/devices/devices_test_util.h"
#include "app/ui/devices/rdp_file_section.h"
#include "host/testing/temp_dir.h"

namespace velmora::devices {
namespace {

using std::chrono::seconds;

// The fixture builds pages over the fakes of DevicesPageTest; the tests set up the fakes before or
// between calls and let pending answers through with Settle().
class PeerDetailPageTest : public DevicesPageTest {
 protected:
  // Opens a page with an empty exit-node id, so currentExit() starts out false. Pages are embedded
  // unless the test asks otherwise; a test about polling has to pass embedded = false, since an
  // embedded page takes its record from outside.
  PeerDetailPage* Open(PeerInfo p, bool embedded = true, int w = 760, int h = 620) {
    return Show(new PeerDetailPage(Context(), std::make_shared<const PeerInfo>(std::move(p)), "", embedded), w, h);
  }
  static std::string Text(const QWidget* page, const char* name) {
    const auto* w = page->findChild<QWidget*>(name);
    return w == nullptr ? std::string("<none>") : TextsIn(w);
  }
};

// The tunnel is set running before the page opens, because the page polls only while it runs. Each
// 3 s step equals kPollInterval and so brings exactly one poll.
TEST_F(PeerDetailPageTest, EndedShareStopsThePollButAFailedCallDoesNot) {
  connection_.SetRunning(true);
  PeerInfo lent = Shared(Node("e51", "lent-box", true, "100.64.0.51"));
  lent.corvheadNodeId = "51";
  // The first poll meets this failure. A call that fails says nothing about the share, so the page
  // has to keep its content and go on polling.
  service_.nodesFailure = FakeService::Api(503, "busy");
  PeerDetailPage* page = Open(lent, false);
  EXPECT_TRUE(page->polling());
  clock_.Advance(seconds(3));
  Settle();
  EXPECT_FALSE(page->shareEnded());
  // Now the poll gets a real answer. The test never puts lent-box into service_.nodes, so the list
  // comes back without it, and that absence is what ends the share.
  service_.nodesFailure.reset();
  clock_.Advance(seconds(3));
  Settle();
  EXPECT_TRUE(page->shareEnded());
  EXPECT_FALSE(page->polling());
  EXPECT_NE(TextsIn(page).find("This device is no longer shared with you."), std::string::npos);
}

// With no IPv4 address the ping has to fall back to the IPv6 one, and exactly one ping may go out.
// The second page has no address at all: files and terminal are not built, while the ping button
// stays visible but disabled.
TEST_F(PeerDetailPageTest, PingUsesTheIpv6AddressAlone) {
  PeerInfo v6 = Node("61", "v6-only", true);
  v6.ipv6 = "fd7a:115c:a1e0::61";
  PeerDetailPage* page = Open(v6);
  page->findChild<QPushButton*>("detail.ping")->click();
  Settle();
  EXPECT_EQ(pinged_, std::vector<std::string>{"fd7a:115c:a1e0::61"});
  const std::string row = Text(page, "detail.pingRow");
  EXPECT_NE(row.find("fd7a:115c:a1e0::61"), std::string::npos) << row;
  // The page shows the endpoint whole, with brackets and port, whereas the tile's ping pill passes
  // it through shortenPingVia first.
  EXPECT_NE(row.find("Reachable · 12.3 ms · via [2001:db8:1:2:3:4:5:6]:41641"), std::string::npos) << row;

  PeerDetailPage* bare = Open(Node("62", "bare", true));
  EXPECT_EQ(bare->findChild<QWidget*>("detail.files"), nullptr);
  EXPECT_EQ(bare->findChild<QWidget*>("detail.terminal"), nullptr);
  EXPECT_FALSE(bare->findChild<QPushButton*>("detail.ping")->isEnabled());
}

TEST_F(PeerDetailPageTest, RoutesAndKeyExpiry) {
  PeerInfo p = Node("71", "gw", true, "100.64.0.71");
  // Both entries are default routes, which cover every address and mark an exit node, not a subnet
  // behind the device. The routes line leaves them out and so reads "None".
  p.primaryRoutes = {"0.0.0.0/0", "::/0"};
  // A date in year 1 stands for a key without expiry. The row must be absent; read as a plain date
  // it would show a key that expired long ago.
  p.keyExpiry = util::Timestamp{-62135596800LL * 1000000, true};  // 0001-01-01
  PeerDetailPage* page = Open(p);
  EXPECT_NE(Text(page, "detail.routes").find("None"), std::string::npos) << Text(page, "detail.routes");
  EXPECT_EQ(page->findChild<QWidget*>("detail.keyExpiry"), nullptr);

  // left is counted in seconds from the test's present. 90 * 60 = 5400 s is an hour and a half and
  // truncates to "1h"; 30 s truncates to "0m"; a negative value switches to the past wording and
  // shows its size, so -3600 gives "1h ago".
  struct {
    int64_t left;
    const char* want;
  } cases[] = {
      {90 * 60, "1h · expires in <24h"},
      {30, "0m · expires in <24h"},
      {3 * 86400, "3d · expires soon"},
      {-3600, "Key expired (1h ago)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Only the expiry changes between rounds. Open takes p by value, so each page keeps its own
    // record while p is used again.
    p.keyExpiry = At(kNowSeconds + c.left);
    PeerDetailPage* shown = Open(p);
    EXPECT_NE(Text(shown, "detail.keyExpiry").find(c.want), std::string::npos) << Text(shown, "detail.keyExpiry");
  }
}

TEST_F(PeerDetailPageTest, RefusedExitSwitchGoesBackAndBusyIgnoresNotifications) {
  PeerInfo exit = Node("81", "exit-box", true, "100.64.0.81");
  exit.exitNodeOption = true;
  PeerDetailPage* page = Open(exit);
  // The refusal is delivered only when Settle() runs, which leaves room to check the state between
  // the press and the answer.
  connection_.exitRefusal = bridge::BridgeError{"", "engine said no"};
  page->toggleExitNode();
  EXPECT_TRUE(page->currentExit()) << "the switch moves before the answer";
  Settle();
  // The refused switch returns to the earlier exit node, here none, and the notice carries the
  // engine's message.
  EXPECT_FALSE(page->currentExit());
  EXPECT_NE(Notice().find("engine said no"), std::string::npos) << Notice();

  connection_.exitRefusal.reset();
  // Holding the answer back keeps the second switch in flight, so exitBusy() stays true until the
  // test supplies the result itself.
  connection_.heldExit.emplace();
  page->toggleExitNode();
  EXPECT_TRUE(page->exitBusy());
  // A notification naming another exit node arrives in the middle of the call. The page must
  // ignore it while busy, or the switch would jump back before its own answer is known.
  connection_.exitNode = "someone-else";
  connection_.Notify();
  EXPECT_TRUE(page->currentExit());
  (*connection_.heldExit)(std::optional<bridge::BridgeError>());
  Settle();
  // The empty optional handed over above means no error, so the switch is kept, the busy state
  // ends and the notice names the device.
  EXPECT_FALSE(page->exitBusy());
  EXPECT_NE(Notice().find("Using exit-box as exit node"), std::string::npos) << Notice();
}

// The last-seen time describes a device that is offline, never one online.
TEST_F(PeerDetailPageTest, LastSeenOnlyWhileOffline) {
  // The record carries a last-seen time in both rounds, so the online flag alone decides whether
  // the text appears.
  for (const bool online : {true, false}) {
    PeerInfo p = Node("95", "seen", online, "100.64.0.95");
    p.lastSeen = util::Timestamp{(1900000000LL - 14 * 60) * 1000000, true};
    const std::string texts = TextsIn(Open(p));
    EXPECT_EQ(texts.find("Last seen") != std::string::npos, !online) << texts;
  }
}

TEST_F(PeerDetailPageTest, TrafficTilesStackBelow340) {
  // The row of tiles is narrower than the page by 32 px. A page of 371 px leaves it 339 and the
  // tiles stack; 372 px leaves it 340, and the limit itself already counts as side by side.
  // Resizing the open page also checks that the choice is made again after construction.
  PeerDetailPage* page = Open(Node("91", "t", true, "100.64.0.91"), true, 339 + 32, 600);
  EXPECT_FALSE(page->trafficSideBySide());
  Resize(340 + 32, 600);
  EXPECT_TRUE(page->trafficSideBySide());
}

TEST_F(PeerDetailPageTest, OwnerLine) {
  const l10n::AppLocalizations& t = setup_.texts();
  // One record gains a stronger source at each step while the weaker ones stay filled in, so every
  // check also proves the precedence: user name, then owner's name, then the sharer's e-mail. The
  // "guest" wording applies after the "u42-" prefix is cut off.
  PeerInfo p;
  p.userName = "u42-guest";
  EXPECT_EQ(displayOwnerFor(p, t), "Guest");
  p.userName = "u42-alice";
  EXPECT_EQ(displayOwnerFor(p, t), "alice");
  p.userName = "bob";
  EXPECT_EQ(displayOwnerFor(p, t), "bob");
  p.ownerDisplayName = "guest";
  EXPECT_EQ(displayOwnerFor(p, t), "Guest");
  p.isShared = true;
  p.sharedByEmail = "ana@example.test";
  EXPECT_EQ(displayOwnerFor(p, t), "ana@example.test");
  // 90 minutes gives "1h", not "2h", and less than a minute gives "0m", because each unit is
  // truncated.
  EXPECT_EQ(formatRemaining(seconds(90 * 60)), "1h");
  EXPECT_EQ(formatRemaining(seconds(30)), "0m");
}

TEST_F(PeerDetailPageTest, WakeStaysAfterARefreshAndOpensThroughTheWindows) {
  PeerInfo sleeping = Node("95", "sleeper", false, "100.64.0.95");
  // Wake needs a hardware address and an offline device. The service returns the same record, so a
  // merge that lost macs would make the button vanish after the refresh.
  sleeping.macs = {"aa:bb:cc:dd:ee:95"};
  service_.nodes = {sleeping};
  PeerDetailPage* page = Open(sleeping);
  ASSERT_NE(page->findChild<QWidget*>("detail.wake"), nullptr);
  page->refresh();
  Settle();
  EXPECT_NE(page->findChild<QWidget*>("detail.wake"), nullptr);
  // The device is still offline here: an address is enough for files and terminal. The buttons are
  // looked up after the refresh, so no pointer to a replaced widget is used.
  page->findChild<QPushButton*>("detail.files")->click();
  page->findChild<QPushButton*>("detail.terminal")->click();
  EXPECT_EQ(windows_.opened, (std::vector<std::string>{"files 95", "terminal 95"}));
}

// Takes and returns the record by value, so the table below can set the system inline.
PeerInfo WithOs(PeerInfo p, std::string os) {
  p.os = std::move(os);
  return p;
}

// An online Windows device gets the RDP row and an offline one the file section, never both. The
// desktop action uses NATIVE for the online computers and the system's own protocol for the
// offline ones, RDP or VNC. Without an address, or on Android, there is no action.
TEST_F(PeerDetailPageTest, RemoteDesktopEntriesFollowTheKind) {
  struct Case {
    const char* name;
    PeerInfo peer;
    bool section, rdpRow;
    std::string launch;  // what the desktop action starts; empty: no action
  } cases[] = {
      {"online windows", WithOs(Node("1", "win-on", true, "100.64.0.1"), "windows"), false, true, "launch NATIVE 1"},
      {"offline windows", WithOs(Node("2", "win-off", false, "100.64.0.2"), "windows"), true, false, "launch RDP 2"},
      {"online linux", WithOs(Node("3", "box", true, "100.64.0.3"), "linux"), false, false, "launch NATIVE 3"},
      {"offline mac", WithOs(Node("4", "mac", false, "100.64.0.4"), "macOS"), false, false, "launch VNC 4"},
      {"no address", WithOs(Node("5", "win-none", false), "windows"), false, false, ""},
      {"android", WithOs(Node("6", "phone", true, "100.64.0.6"), "android"), false, false, ""},
  };
  for (const Case& c : cases) {
    // The desktop check compares the whole list, so calls left from the case before would break
    // it.
    remote_.calls.clear();
    PeerDetailPage* page = Open(c.peer);
    EXPECT_EQ(page->findChild<RdpFileSection*>() != nullptr, c.section) << c.name;
    EXPECT_EQ(page->findChild<QWidget*>("detail.rdp") != nullptr, c.rdpRow) << c.name;
    auto* desktop = page->findChild<QPushButton*>("detail.desktop");
    ASSERT_EQ(desktop != nullptr, !c.launch.empty()) << c.name;
    if (desktop) {
      desktop->click();
      EXPECT_EQ(remote_.calls, std::vector<std::string>{c.launch}) << c.name;
    }
    // Connecting from the row asks for the guide and launches nothing directly. The desktop click
    // above has already recorded a call, hence back().
    if (c.rdpRow) {
      page->findChild<QPushButton*>("detail.rdpConnect")->click();
      EXPECT_EQ(remote_.calls.back(), "guide " + c.peer.id) << c.name;
    }
    delete page;
  }
}

TEST_F(PeerDetailPageTest, TheRdpSectionExportsOnceAndSeesFilesWithin2s) {
  hosttest::TempDir tmp("rdp-section");
  remote_.folder = tmp.path();
  const PeerInfo peer = WithOs(Node("2", "win-off", false, "100.64.0.2"), "windows");
  PeerDetailPage* page = Open(peer);
  auto* section = page->findChild<RdpFileSection*>();
  ASSERT_NE(section, nullptr);
  // Finds the label anew on each call, so it stays right when the section replaces its widgets.
  auto description = [&] { return section->findChild<QLabel*>("rdp.description")->text().toStdString(); };
  EXPECT_NE(description().find("Generate a .rdp file for win-off"), std::string::npos);

  // Keeps the export unfinished so that the busy button can be examined.
  remote_.heldExport.emplace();
  section->findChild<QPushButton*>("rdp.export")->click();
  Settle();
  auto* busy = section->findChild<QPushButton*>("rdp.export");
  EXPECT_EQ(busy->text(), "Generating…");
  EXPECT_FALSE(busy->isEnabled());
  // Called directly, because a disabled button would swallow a click; this proves that the method
  // itself refuses a second run.
  section->exportRdpFile();
  EXPECT_EQ(remote_.calls, std::vector<std::string>{"export 2"}) << "a second press while exporting runs nothing";
  (*remote_.heldExport)(true);
  Settle();
  EXPECT_FALSE(section->exporting());
  EXPECT_TRUE(section->fileExists());
  EXPECT_EQ(description(), "Saved as win-off.rdp. Only works while Velmora is running.");
  section->findChild<QPushButton*>("rdp.reveal")->click();
  Settle();
  EXPECT_EQ(windows_.opened, std::vector<std::string>{"reveal " + (tmp / "win-off.rdp").string()});
  EXPECT_EQ(section->findChild<QPushButton*>("rdp.reveal")->text(), "Show in folder");

  // Import goes to the RDP client; without one the guide says which to
  // install.
  remote_.importClient = true;
  section->findChild<QPushButton*>("rdp.import")->click();
  Settle();
  EXPECT_EQ(remote_.calls.back(), "import win-off.rdp");
  EXPECT_EQ(page->window()->findChild<QDialog*>("rdpImportDialog"), nullptr);
  remote_.importClient = false;
  section->findChild<QPushButton*>("rdp.import")->click();
  Settle();
  // The search starts at the window, as the dialog need not be a child of the page.
  auto* guide = page->window()->findChild<QDialog*>("rdpImportDialog");
  ASSERT_NE(guide, nullptr);
  guide->close();
  Settle();

  // A file that goes (or comes) is noticed by the next 2 s check.
  std::filesystem::remove(tmp / "win-off.rdp");
  // At 1999 ms the section still reports its last answer although the file is gone. The next
  // millisecond completes the 2 s, and the section returns to offering the export.
  clock_.Advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(section->fileExists());
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(section->fileExists());
  EXPECT_NE(section->findChild<QPushButton*>("rdp.export"), nullptr);
}

// Walks the three ways a reveal can stop short, in order: no folder, a failed export, and a file
// manager that does not answer.
TEST_F(PeerDetailPageTest, RevealFromTheRdpRowExportsAMissingFileFirst) {
  hosttest::TempDir tmp("rdp-reveal");
  const PeerInfo peer = WithOs(Node("1", "win-on", true, "100.64.0.1"), "windows");
  PeerDetailPage* page = Open(peer);
  page->revealRdpFile();
  Settle();
  EXPECT_TRUE(remote_.calls.empty()) << "no folder: nothing to show";

  remote_.folder = tmp.path();
  remote_.exportOk = false;
  page->revealRdpFile();
  Settle();
  EXPECT_EQ(remote_.calls, std::vector<std::string>{"export 1"});
  EXPECT_TRUE(windows_.opened.empty()) << "a failed export reveals nothing";
  EXPECT_FALSE(page->revealingRdp());

  remote_.exportOk = true;
  windows_.revealOk = false;
  // There is no Settle() before the next checks, so they see the call under way, with the busy
  // mark shown in the row.
  page->revealRdpFile();
  EXPECT_TRUE(page->revealingRdp());
  EXPECT_NE(page->findChild<QWidget*>("detail.rdp")->findChild<BusyMark*>(), nullptr);
  Settle();
  // The fake records the attempt even though it is set to fail, which proves that the export
  // succeeded and the reveal was tried.
  EXPECT_EQ(windows_.opened, std::vector<std::string>{"reveal " + (tmp / "win-on.rdp").string()});
  EXPECT_TRUE(Logged("rdp: reveal-in-file-manager failed: no file manager answered"));
  // The flag has to clear on failure too, otherwise the reveal button would not come back.
  EXPECT_FALSE(page->revealingRdp());
  EXPECT_NE(page->findChild<QPushButton*>("detail.rdpReveal"), nullptr);
}

}  // namespace
}  // namespace velmora::devices
