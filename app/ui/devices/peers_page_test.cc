// The devices page as a user meets it: repaints, layouts by width, search
// and counts, tiles and their menus, removal with and without Undo, wake
// and the exit-node conflict.
#include "app/ui/devices/peers_page.h"

#include <gtest/gtest.h>

#include <QLineEdit>

#include <algorithm>

#include "app/ui/devices/devices_test_util.h"
#include "app/ui/devices/peer_detail_page.h"
#include "app/ui/devices/self_detail_page.h"
#include "app/ui/kit/badges.h"

namespace velmora::devices {
namespace {

using std::chrono::seconds;

bool Has(const std::vector<PeerAction>& v, PeerAction a) { return std::find(v.begin(), v.end(), a) != v.end(); }

class PeersPageTest : public DevicesPageTest {
 protected:
  // nas is listed before cam, so a test can tell sorting by name from the service's order.
  // old-laptop is the odd one out: offline, addressed in 100.70 rather than 100.64, and the one
  // with a MAC address, which the wake test needs.
  void SetUp() override {
    PeerInfo nas = Node("11", "nas", true, "100.64.0.11");
    PeerInfo cam = Node("12", "cam", true, "100.64.0.12");
    cam.fqdn = "cam.corv.test";
    PeerInfo old = Seen(Node("13", "old-laptop", false, "100.70.0.13"), kNowSeconds - 3600);
    old.macs = {"aa:bb:cc:dd:ee:13"};
    service_.nodes = {nas, cam, old};
  }
  // Set up service_ and connection_ before this call if the first load has to see them. In these
  // tests a width of 365 gives the narrow layout, 700 medium and 1000 wide.
  PeersPage* Page(int w, int h = 620) { return Show(new PeersPage(Context(), nullptr), w, h); }
};

TEST_F(PeersPageTest, UnchangedPollRepaintsNoTile) {
  PeersPage* page = Page(365, 480);
  // The pointer is held across the polls below, so the test also relies on the page updating the
  // existing tile instead of building a new one.
  PeerTile* nas = page->tile("11");
  ASSERT_NE(nas, nullptr);
  // Without a first paint, the equal counts further down would prove nothing.
  ASSERT_GT(nas->paints(), 0);
  const int nasPaints = nas->paints(), camPaints = page->tile("12")->paints();
  clock_.Advance(seconds(3));
  Settle();
  EXPECT_EQ(nas->paints(), nasPaints);
  EXPECT_EQ(page->tile("12")->paints(), camPaints);
  // A change of one device repaints its tile only.
  service_.nodes[0].online = true;
  // nas has been online since SetUp, so the new DNS name is the change that has to trigger the
  // repaint.
  service_.nodes[0].fqdn = "nas.corv.test";
  clock_.Advance(seconds(3));
  Settle();
  EXPECT_GT(nas->paints(), nasPaints);
  EXPECT_EQ(page->tile("12")->paints(), camPaints);
}

TEST_F(PeersPageTest, MediumReplacesTheListAndWideShowsTheFirstOnline) {
  PeersPage* page = Page(700);
  EXPECT_EQ(page->layoutMode(), PeersLayout::medium);
  EXPECT_EQ(page->detail(), nullptr);
  Click(page->tile("11"));
  Settle();
  auto* detail = qobject_cast<PeerDetailPage*>(page->detail());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->peer().id, "11");
  EXPECT_FALSE(page->findChild<QWidget*>("peersPage.list")->isVisible());
  Click(detail->findChild<QWidget*>("detail.back"));
  Settle();
  EXPECT_EQ(page->detail(), nullptr);
  EXPECT_TRUE(page->findChild<QWidget*>("peersPage.list")->isVisible());

  // The detail was closed before the resize, so what the wide layout shows is its own choice. Both
  // nas and cam are online and nas comes first from the service, so id 12 proves that the sorted
  // order decides.
  Resize(1000, 680);
  EXPECT_EQ(page->layoutMode(), PeersLayout::wide);
  detail = qobject_cast<PeerDetailPage*>(page->detail());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->peer().id, "12") << "cam sorts before nas";
  EXPECT_TRUE(page->tile("12")->state().highlighted);
  EXPECT_EQ(detail->findChild<QWidget*>("detail.back"), nullptr);
  EXPECT_GE(page->findChild<QWidget*>("peersPage.list")->width(), 420);
  // Opening this device replaces cam in the detail pane, so the highlight has to leave cam's tile
  // too.
  Click(page->selfRow());
  Settle();
  EXPECT_NE(qobject_cast<SelfDetailPage*>(page->detail()), nullptr);
  EXPECT_FALSE(page->tile("12")->state().highlighted);
}

TEST_F(PeersPageTest, SearchFiltersAndCounts) {
  PeersPage* page = Page(365, 480);
  EXPECT_EQ(page->subtitle()->text(), "2 online · 2 offline") << "this device counts as offline while stopped";
  page->searchField()->setText("100.64");
  Settle();
  EXPECT_EQ(page->subtitle()->text(), "2 online · 1 offline");
  EXPECT_NE(page->tile("11"), nullptr);
  page->searchField()->setText("no-such-device");
  Settle();
  EXPECT_TRUE(page->visibleTiles().empty());
  EXPECT_NE(TextsIn(page).find("No peers match your search"), std::string::npos);
}

// A shared device that the service lists twice is one tile, and every
// count says so.
TEST_F(PeersPageTest, ADeviceListedTwiceCountsOnce) {
  service_.nodes.push_back(Shared(Node("15", "lent", true, "100.64.0.15")));
  service_.nodes.push_back(Shared(Node("15", "lent", true, "100.64.0.15")));
  PeersPage* page = Page(760, 620);
  // Online are nas, cam and one lent; offline are old-laptop and this device. Counting the second
  // entry as well would give 4 online.
  EXPECT_EQ(page->subtitle()->text(), "3 online · 2 offline");
  // The tiles are the three online devices: old-laptop is folded away, and this device has a row
  // of its own.
  EXPECT_EQ(page->visibleTiles().size(), 3u);
}

TEST_F(PeersPageTest, OfflineGroupFoldsAndAddresslessTilesCannotBeTapped) {
  service_.nodes.push_back(Node("14", "ghost", true));
  PeersPage* page = Page(365, 480);
  EXPECT_EQ(page->tile("13"), nullptr) << "offline folded";
  page->setOfflineExpanded(true);
  EXPECT_NE(page->tile("13"), nullptr);
  PeerTile* ghost = page->tile("14");
  ASSERT_NE(ghost, nullptr);
  EXPECT_FALSE(ghost->tappable());
  EXPECT_FALSE(Has(ghost->menu(), PeerAction::copyIP));
  Click(ghost);
  Settle();
  EXPECT_EQ(stack_->depth(), 0);
  Click(page->tile("11"));
  Settle();
  EXPECT_EQ(stack_->depth(), 1) << "narrow: details are pushed";
  // The pushed page covers the list, so the feed stops polling until the pop brings the list back.
  EXPECT_FALSE(page->feed().polling());
  stack_->Pop();
  Settle();
  EXPECT_TRUE(page->feed().polling());
}

TEST_F(PeersPageTest, PingPillShortensTheRoute) {
  PeersPage* page = Page(1000, 680);
  page->run(PeerAction::ping, page->tile("11")->state().peer);
  Settle();
  EXPECT_EQ(pinged_, std::vector<std::string>{"100.64.0.11"});
  auto* pill = page->tile("11")->findChild<kit::Pill*>("peerTile.ping");
  ASSERT_NE(pill, nullptr);
  // The middle of the IPv6 address gives way to an ellipsis, while the brackets and the port 41641
  // stay, so address and port can still be told apart.
  EXPECT_EQ(pill->accessibleName().toStdString(), "12.3 ms · [2001:db8:…:6]:41641");
}

// The fixture's connection is stopped, so a confirmed removal is parked in the prefs as a pending
// id. The tile goes at once, yet the DELETE count of 0 shows that the service has not been asked.
// Undo takes the id out again and the device returns at the end, behind the online ones.
TEST_F(PeersPageTest, RemovingWhileDisconnectedQueuesWithUndo) {
  PeersPage* page = Page(365, 480);
  page->setOfflineExpanded(true);
  page->run(PeerAction::remove, page->tile("13")->state().peer);
  Answer(true);
  EXPECT_NE(lastConfirm_.find("Remove old-laptop?"), std::string::npos);
  EXPECT_EQ(page->tile("13"), nullptr);
  EXPECT_EQ(prefs_->pendingDeleteIDs(), std::vector<std::string>{"13"});
  EXPECT_EQ(service_.count("DELETE"), 0);
  QPushButton* undo = NoticeButton("Undo");
  ASSERT_NE(undo, nullptr) << Notice();
  undo->click();
  Settle();
  EXPECT_EQ(page->feed().peers().back()->id, "13");
  EXPECT_TRUE(prefs_->pendingDeleteIDs().empty());
}

// With a running connection the DELETE goes out as soon as the dialog is confirmed. Nothing is
// left pending that could be taken back, hence a notice without Undo.
TEST_F(PeersPageTest, RemovingWhileConnectedDeletesWithoutUndo) {
  connection_.SetRunning(true);
  PeersPage* page = Page(365, 480);
  page->setOfflineExpanded(true);
  page->run(PeerAction::remove, page->tile("13")->state().peer);
  Answer(true);
  EXPECT_EQ(service_.count("DELETE node 13"), 1);
  EXPECT_EQ(page->tile("13"), nullptr);
  EXPECT_NE(Notice().find("Device removed"), std::string::npos);
  EXPECT_EQ(NoticeButton("Undo"), nullptr);
}

// callFailure makes the confirmed DELETE come back as a 403. The tile must still be there
// afterwards, and the notice must carry the service's own words.
TEST_F(PeersPageTest, RefusedRemovalKeepsTheDevice) {
  connection_.SetRunning(true);
  service_.callFailure = FakeService::Api(403, "not yours");
  PeersPage* page = Page(365, 480);
  page->setOfflineExpanded(true);
  page->run(PeerAction::remove, page->tile("13")->state().peer);
  Answer(true);
  EXPECT_NE(page->tile("13"), nullptr);
  EXPECT_NE(Notice().find("not yours"), std::string::npos) << Notice();
}

TEST_F(PeersPageTest, MenusByStateAndWidth) {
  PeerInfo win = Node("21", "win-box", true, "100.64.0.21");
  win.os = "windows";
  win.exitNodeOption = true;
  EXPECT_TRUE(Has(menuEntries(win, false, false), PeerAction::remoteDesktop));
  EXPECT_TRUE(Has(menuEntries(win, false, false), PeerAction::remoteDesktopRdp));
  EXPECT_TRUE(Has(menuEntries(win, false, false), PeerAction::exitNode));
  PeerInfo linux = Node("22", "studio", true, "100.64.0.22");
  linux.os = "linux";
  EXPECT_TRUE(Has(menuEntries(linux, false, false), PeerAction::remoteDesktop));
  EXPECT_FALSE(Has(menuEntries(linux, false, false), PeerAction::remoteDesktopRdp));
  // make_shared copies win before the next line switches it offline, so this peer stays online for
  // the launcher calls at the end of the test.
  const Peer online = std::make_shared<const PeerInfo>(win);
  win.online = false;
  EXPECT_FALSE(Has(menuEntries(win, false, false), PeerAction::remoteDesktop));
  EXPECT_FALSE(Has(menuEntries(win, false, false), PeerAction::remoteDesktopRdp));
  EXPECT_TRUE(Has(menuEntries(win, false, false), PeerAction::remove));
  EXPECT_FALSE(Has(menuEntries(Shared(win), false, false), PeerAction::remove));

  PeersPage* page = Page(365, 480);
  PeerTile* nas = page->tile("11");
  EXPECT_TRUE(nas->compact());
  EXPECT_EQ(nas->findChild<QWidget*>("peerTile.files"), nullptr);
  // A compact tile has no files button, so browsing files heads its menu instead. After the resize
  // the same tile has the button, and its menu starts with another entry.
  const std::vector<PeerAction> compact = nas->menu();
  ASSERT_GE(compact.size(), 2u);
  EXPECT_EQ(compact[0], PeerAction::browseFiles);
  EXPECT_EQ(compact[1], PeerAction::ssh);
  Resize(1000, 680);
  EXPECT_FALSE(nas->compact());
  EXPECT_NE(nas->findChild<QWidget*>("peerTile.files"), nullptr);
  EXPECT_NE(nas->menu()[0], PeerAction::browseFiles);

  // Both go through the launcher: the kind's own way, and RDP after its guide.
  page->run(PeerAction::remoteDesktop, online);
  page->run(PeerAction::remoteDesktopRdp, online);
  EXPECT_EQ(remote_.calls, (std::vector<std::string>{"launch NATIVE 21", "guide 21"}));
}

TEST_F(PeersPageTest, WakeAndExitNodeConflictTexts) {
  // ok names the devices that sent the packet. With nas in it the wake counts as sent; once it is
  // cleared below, the same action has to report that no device could deliver it.
  connection_.wakeResult.ok = {"nas"};
  PeersPage* page = Page(365, 480);
  page->setOfflineExpanded(true);
  page->run(PeerAction::wake, page->tile("13")->state().peer);
  Answer(true);
  EXPECT_NE(lastConfirm_.find("Send a Wake-on-LAN packet to old-laptop (aa:bb:cc:dd:ee:13)? A device on the same "
                              "network will broadcast it."),
            std::string::npos)
      << lastConfirm_;
  EXPECT_EQ(connection_.wakeCalls, std::vector<std::string>{"aa:bb:cc:dd:ee:13"});
  EXPECT_NE(Notice().find("Wake packet sent to old-laptop"), std::string::npos) << Notice();

  connection_.wakeResult.ok.clear();
  page->run(PeerAction::wake, page->tile("13")->state().peer);
  Answer(true);
  EXPECT_NE(Notice().find("No device could deliver the wake packet."), std::string::npos) << Notice();

  // The notice has to be the written-out advice that names nas, not the bare message "conflict"
  // that comes with the error code.
  connection_.exitRefusal = bridge::BridgeError{"exit_node_use_conflicts_advertise", "conflict"};
  page->selectExitNode(page->tile("11")->state().peer);
  Settle();
  EXPECT_NE(Notice().find("This device is advertising itself as an exit node. Turn that off in Settings before "
                          "using nas as the exit node."),
            std::string::npos)
      << Notice();
  EXPECT_EQ(service_.calls.back(), "GET nodes force=1") << "refreshed after every attempt";
}

TEST_F(PeersPageTest, ErrorPanelCountsRetriesWhileStopped) {
  service_.nodes.clear();
  service_.nodesFailure = halvern::Error::New("dial tcp: connection refused");
  PeersPage* page = Page(760, 620);
  ASSERT_NE(page->errorPanel(), nullptr);
  // With the poll paused, the attempts counted below come from refresh() and its retries, not from
  // regular polling.
  page->feed().pausePoll();
  page->feed().refresh();
  Settle();
  for (int i = 0; i < 2; ++i) {
    // The waits double: 2 << 0 is 2 s and 2 << 1 is 4 s. Retries spaced further apart would leave
    // the panel short of 3 / 5.
    clock_.Advance(seconds(2 << i));
    Settle();
  }
  EXPECT_NE(TextsIn(page->errorPanel()).find("Retry 3 / 5"), std::string::npos) << TextsIn(page->errorPanel());
  EXPECT_NE(TextsIn(page->errorPanel()).find("Refresh from server"), std::string::npos);
}

}  // namespace
}  // namespace velmora::devices
