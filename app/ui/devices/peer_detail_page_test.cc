// One device's detail page: the ended share against a failed call, the
// ping by IPv6, routes, key expiry, the exit switch's rollback, the traffic
// tiles' width rule, the owner line and the wake action after a refresh.
#include "app/ui/devices/peer_detail_page.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "app/ui/devices/devices_test_util.h"

namespace velmora::devices {
namespace {

using std::chrono::seconds;

class PeerDetailPageTest : public DevicesPageTest {
 protected:
  PeerDetailPage* Open(PeerInfo p, bool embedded = true, int w = 760, int h = 620) {
    return Show(new PeerDetailPage(Context(), std::make_shared<const PeerInfo>(std::move(p)), "", embedded), w, h);
  }
  static std::string Text(const QWidget* page, const char* name) {
    const auto* w = page->findChild<QWidget*>(name);
    return w == nullptr ? std::string("<none>") : TextsIn(w);
  }
};

TEST_F(PeerDetailPageTest, EndedShareStopsThePollButAFailedCallDoesNot) {
  connection_.SetRunning(true);
  PeerInfo lent = Shared(Node("e51", "lent-box", true, "100.64.0.51"));
  lent.corvheadNodeId = "51";
  service_.nodesFailure = FakeService::Api(503, "busy");
  PeerDetailPage* page = Open(lent, false);
  EXPECT_TRUE(page->polling());
  clock_.Advance(seconds(3));
  Settle();
  EXPECT_FALSE(page->shareEnded());
  service_.nodesFailure.reset();
  clock_.Advance(seconds(3));
  Settle();
  EXPECT_TRUE(page->shareEnded());
  EXPECT_FALSE(page->polling());
  EXPECT_NE(TextsIn(page).find("This device is no longer shared with you."), std::string::npos);
}

TEST_F(PeerDetailPageTest, PingUsesTheIpv6AddressAlone) {
  PeerInfo v6 = Node("61", "v6-only", true);
  v6.ipv6 = "fd7a:115c:a1e0::61";
  PeerDetailPage* page = Open(v6);
  page->findChild<QPushButton*>("detail.ping")->click();
  Settle();
  EXPECT_EQ(pinged_, std::vector<std::string>{"fd7a:115c:a1e0::61"});
  const std::string row = Text(page, "detail.pingRow");
  EXPECT_NE(row.find("fd7a:115c:a1e0::61"), std::string::npos) << row;
  EXPECT_NE(row.find("Reachable · 12.3 ms · via [2001:db8:1:2:3:4:5:6]:41641"), std::string::npos) << row;

  PeerDetailPage* bare = Open(Node("62", "bare", true));
  EXPECT_EQ(bare->findChild<QWidget*>("detail.files"), nullptr);
  EXPECT_EQ(bare->findChild<QWidget*>("detail.terminal"), nullptr);
  EXPECT_FALSE(bare->findChild<QPushButton*>("detail.ping")->isEnabled());
}

TEST_F(PeerDetailPageTest, RoutesAndKeyExpiry) {
  PeerInfo p = Node("71", "gw", true, "100.64.0.71");
  p.primaryRoutes = {"0.0.0.0/0", "::/0"};
  p.keyExpiry = util::Timestamp{-62135596800LL * 1000000, true};  // 0001-01-01
  PeerDetailPage* page = Open(p);
  EXPECT_NE(Text(page, "detail.routes").find("None"), std::string::npos) << Text(page, "detail.routes");
  EXPECT_EQ(page->findChild<QWidget*>("detail.keyExpiry"), nullptr);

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
    p.keyExpiry = At(kNowSeconds + c.left);
    PeerDetailPage* shown = Open(p);
    EXPECT_NE(Text(shown, "detail.keyExpiry").find(c.want), std::string::npos) << Text(shown, "detail.keyExpiry");
  }
}

TEST_F(PeerDetailPageTest, RefusedExitSwitchGoesBackAndBusyIgnoresNotifications) {
  PeerInfo exit = Node("81", "exit-box", true, "100.64.0.81");
  exit.exitNodeOption = true;
  PeerDetailPage* page = Open(exit);
  connection_.exitRefusal = bridge::BridgeError{"", "engine said no"};
  page->toggleExitNode();
  EXPECT_TRUE(page->currentExit()) << "the switch moves before the answer";
  Settle();
  EXPECT_FALSE(page->currentExit());
  EXPECT_NE(Notice().find("engine said no"), std::string::npos) << Notice();

  connection_.exitRefusal.reset();
  connection_.heldExit.emplace();
  page->toggleExitNode();
  EXPECT_TRUE(page->exitBusy());
  connection_.exitNode = "someone-else";
  connection_.Notify();
  EXPECT_TRUE(page->currentExit());
  (*connection_.heldExit)(std::optional<bridge::BridgeError>());
  Settle();
  EXPECT_FALSE(page->exitBusy());
  EXPECT_NE(Notice().find("Using exit-box as exit node"), std::string::npos) << Notice();
}

TEST_F(PeerDetailPageTest, TrafficTilesStackBelow340) {
  PeerDetailPage* page = Open(Node("91", "t", true, "100.64.0.91"), true, 339 + 32, 600);
  EXPECT_FALSE(page->trafficSideBySide());
  Resize(340 + 32, 600);
  EXPECT_TRUE(page->trafficSideBySide());
}

TEST_F(PeerDetailPageTest, OwnerLine) {
  const l10n::AppLocalizations& t = setup_.texts();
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
  EXPECT_EQ(formatRemaining(seconds(90 * 60)), "1h");
  EXPECT_EQ(formatRemaining(seconds(30)), "0m");
}

TEST_F(PeerDetailPageTest, WakeStaysAfterARefreshAndOpensThroughTheWindows) {
  PeerInfo sleeping = Node("95", "sleeper", false, "100.64.0.95");
  sleeping.macs = {"aa:bb:cc:dd:ee:95"};
  service_.nodes = {sleeping};
  PeerDetailPage* page = Open(sleeping);
  ASSERT_NE(page->findChild<QWidget*>("detail.wake"), nullptr);
  page->refresh();
  Settle();
  EXPECT_NE(page->findChild<QWidget*>("detail.wake"), nullptr);
  page->findChild<QPushButton*>("detail.files")->click();
  page->findChild<QPushButton*>("detail.terminal")->click();
  EXPECT_EQ(windows_.opened, (std::vector<std::string>{"files 95", "terminal 95"}));
}

}  // namespace
}  // namespace velmora::devices
