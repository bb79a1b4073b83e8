// The share dialog and the self detail page's share and DNS name.
#include "app/ui/devices/device_share_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "app/ui/devices/devices_test_util.h"
#include "app/ui/devices/self_detail_page.h"
#include "app/ui/kit/tiles.h"

namespace velmora::devices {
namespace {

// Builds a share record for the fake service. Without an expiry the share reads as permanent;
// lastError stays unset, and a test that needs it fills it in afterwards.
services::NodeShare Share(int64_t id, std::string node, std::string email, std::string status,
                          std::optional<std::string> expires = std::nullopt) {
  services::NodeShare s;
  s.id = id;
  s.nodeId = std::move(node);
  s.recipientEmail = std::move(email);
  s.status = std::move(status);
  s.expiresAt = std::move(expires);
  return s;
}

class ShareDialogTest : public DevicesPageTest {
 protected:
  // Constructs the dialog directly, so the canShareDevice check of showDeviceShareDialog is not
  // involved. The window is its parent and owns it. Settle runs before returning because the tests
  // read the loaded shares straight away.
  DeviceShareDialog* Open() {
    PeerInfo p = Node("e7", "nas", true, "100.64.0.7");
    // The id that shares are matched on; "e7" above is the peer's own id and plays no part in the
    // filter.
    p.corvheadNodeId = "7";
    auto* d = new DeviceShareDialog(Context(), p, window_.get());
    d->setAttribute(Qt::WA_DontShowOnScreen);
    d->show();
    Settle();
    return d;
  }
};

// Share 2 belongs to node "8" and must vanish. The filter keeps the order, so shares()[1] is the
// share with id 3. Its status "Queued" has no translation and must come through unchanged, and its
// timestamp is cut to the date.
TEST_F(ShareDialogTest, ListsOnlyThisDevicesShares) {
  service_.shares = {Share(1, "7", "ana@example.test", "active"), Share(2, "8", "other@example.test", "active"),
                     Share(3, "7", "bo@example.test", "Queued", "2030-03-02T12:00:00")};
  service_.shares[2].lastError = "mail bounced";
  DeviceShareDialog* d = Open();
  ASSERT_EQ(d->shares().size(), 2u);
  EXPECT_EQ(d->subtitleOf(d->shares()[0]), "Active · Never expires");
  EXPECT_EQ(d->subtitleOf(d->shares()[1]), "Queued · Expires 2030-03-02");
  EXPECT_NE(TextsIn(d).find("mail bounced"), std::string::npos);
  EXPECT_EQ(TextsIn(d).find("other@example.test"), std::string::npos);
}

// The first two addresses must stop before the service is called; only the third sends a request,
// hence the count of 1 after three attempts. Its answer carries id 100 again, so the pending entry
// is replaced by an active one and the list stays at one.
TEST_F(ShareDialogTest, CreatingReplacesTheSameIdAndValidatesTheEmail) {
  service_.shares = {Share(100, "7", "ana@example.test", "pending")};
  DeviceShareDialog* d = Open();
  const struct {
    const char* email;
    std::optional<QString> problem;
  } emails[] = {{"   ", QString("Enter the recipient's email")},
                {"ana@example", QString("Enter a valid email address")},
                {"ana@example.test", std::nullopt}};
  for (const auto& e : emails) {
    SCOPED_TRACE(e.email);
    d->emailField()->setText(e.email);
    d->createShare();
    Settle();
    EXPECT_EQ(d->emailProblem(), e.problem);
  }
  EXPECT_EQ(service_.count("POST share 7 24h ana@example.test"), 1);
  ASSERT_EQ(d->shares().size(), 1u) << "the service answered the same id";
  EXPECT_EQ(d->shares()[0].status, "active");
  EXPECT_EQ(d->notice().value_or(""), "Device shared with ana@example.test");
  EXPECT_TRUE(d->emailField()->text().isEmpty());
  // A new id now, so the next share is added beside the first and the list grows to two.
  service_.nextShareId = 101;
  // Index 2 is the entry whose data is "permanent", the value expected in the request below.
  d->durationBox()->setCurrentIndex(2);
  d->emailField()->setText("bo@example.test");
  d->createShare();
  Settle();
  EXPECT_EQ(service_.count("POST share 7 permanent bo@example.test"), 1);
  EXPECT_EQ(d->shares().size(), 2u);
  EXPECT_TRUE(d->isVisible()) << "stays open";
}

// Checks the state in the middle of a revoke, then the state after it.
TEST_F(ShareDialogTest, OneRevokeDisablesTheOtherButtons) {
  service_.shares = {Share(1, "7", "ana@example.test", "active"), Share(2, "7", "bo@example.test", "active")};
  DeviceShareDialog* d = Open();
  // Holds back the service's answer until the test gives it, so the busy state can be inspected.
  // It has to be set before the revoke is confirmed.
  service_.heldRevoke.emplace();
  d->revokeShare(1);
  Answer(true);
  EXPECT_NE(lastConfirm_.find("ana@example.test will lose access to nas."), std::string::npos) << lastConfirm_;
  const std::vector<QPushButton*> buttons = d->revokeButtons();
  ASSERT_EQ(buttons.size(), 1u) << "the revoked row shows a spinner";
  EXPECT_FALSE(buttons[0]->isEnabled());
  EXPECT_FALSE(d->closeButton()->isEnabled());
  EXPECT_FALSE(d->shareButton()->isEnabled());
  (*service_.heldRevoke)(Unit());
  Settle();
  EXPECT_EQ(d->shares().size(), 1u);
  EXPECT_EQ(d->notice().value_or(""), "Access revoked for ana@example.test");
  EXPECT_TRUE(d->closeButton()->isEnabled());
}

TEST_F(ShareDialogTest, FailuresShowTheServiceMessageAndOfferRefresh) {
  // Set before Open because the constructor already sends the first load, which is the call meant
  // to fail.
  service_.callFailure = FakeService::Api(500, "store down");
  DeviceShareDialog* d = Open();
  // errorText holds the bare service message; the "Sharing request failed" wording is added only
  // when the status line is drawn.
  EXPECT_EQ(d->errorText().value_or(""), "store down");
  EXPECT_NE(TextsIn(d).find("Sharing request failed: store down"), std::string::npos);
  EXPECT_TRUE(d->findChild<QPushButton*>("share.refresh")->isVisible());
  EXPECT_FALSE(canShareDevice(Shared(Node("9", "x", true))));
  // No corvheadNodeId is set here, unlike in Open, so this peer has no numeric service id to share
  // by.
  PeerInfo engineOnly = Node("n9", "x", true);
  EXPECT_FALSE(canShareDevice(engineOnly));
}

class SelfDetailTest : public DevicesPageTest {
 protected:
  // findChildren also returns hidden dialogs, so a closed one that still exists must be left out
  // of the count.
  std::vector<DeviceShareDialog*> OpenDialogs() const {
    std::vector<DeviceShareDialog*> out;
    for (DeviceShareDialog* d : window_->findChildren<DeviceShareDialog*>()) {
      if (d->isVisible()) out.push_back(d);
    }
    return out;
  }
};

// Routing shows the engine's view while running and the stored choices
// otherwise; the proxy card needs a proxy mode, and its address copies.
TEST_F(SelfDetailTest, RoutingFollowsTheEngineWhileRunningAndProxyNeedsAMode) {
  (void)util::WaitFor(prefs_->setExitNodeEnabled(true));
  (void)util::WaitFor(prefs_->setShareLocalNetworkRoutes({"192.168.1.0/24", "10.0.0.0/24"}));
  bridge::TunnelStatus st;
  st.acceptRoutes = true;  // not used while stopped
  auto* page = Show(new SelfDetailPage(Context(), st, true), 760, 620);
  auto card = [&](const char* name) { return TextsIn(page->findChild<QWidget*>(name)); };
  // Each string is a label followed by its value, with bars between the texts, so a value that
  // turns up in another row does not satisfy the check. "Accept subnet routes" must read No
  // although the status says true, because the tunnel is stopped.
  for (const char* row : {"Advertise as exit node|Yes|", "Accept subnet routes|No|",
                          "Advertised subnet routes|192.168.1.0/24, 10.0.0.0/24|"}) {
    EXPECT_NE(card("self.routing").find(row), std::string::npos)
        << "stopped: " << row << " in " << card("self.routing");
  }
  EXPECT_EQ(page->findChild<QWidget*>("self.proxy"), nullptr);

  // The same page gets a running status that sets acceptRoutes but no exit node or routes. The
  // stored choices must give way: the exit node turns to No and the routes to None.
  st.state = bridge::TunnelState::running;
  st.proxyMode = "socks5";
  page->setStatus(st);
  for (const char* row :
       {"Advertise as exit node|No|", "Accept subnet routes|Yes|", "Advertised subnet routes|None|"}) {
    EXPECT_NE(card("self.routing").find(row), std::string::npos)
        << "running: " << row << " in " << card("self.routing");
  }
  EXPECT_NE(card("self.proxy").find("Proxy mode|socks5|"), std::string::npos) << card("self.proxy");
  // The mode alone brings up the card; the tile that can be copied appears only with an address.
  EXPECT_EQ(page->findChild<QWidget*>("self.proxy")->findChild<kit::CopyableTile*>(), nullptr) << "no address yet";

  st.proxyAddr = "127.0.0.1:8015";
  page->setStatus(st);
  auto* address = page->findChild<QWidget*>("self.proxy")->findChild<kit::CopyableTile*>();
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->valueLabel()->text(), "127.0.0.1:8015");
  Click(address);
  EXPECT_EQ(QApplication::clipboard()->text(), "127.0.0.1:8015");
}

// Walks through three stages: no suffix gives an empty name, a suffix alone gives "self." plus
// that suffix, and a full name reported by the connection replaces the fallback.
TEST_F(SelfDetailTest, DnsNameFallsBackToSelf) {
  bridge::TunnelStatus st;
  auto* page = Show(new SelfDetailPage(Context(), st, true), 760, 620);
  EXPECT_EQ(page->fqdn(), "");
  st.dnsSuffix = "corv.test";
  page->setStatus(st);
  EXPECT_EQ(page->fqdn(), "self.corv.test");
  connection_.self.fqdn = "box.corv.test";
  // Announces the changed self status, as the connection does on a status change; writing the
  // field alone notifies nobody.
  connection_.Notify();
  EXPECT_EQ(page->fqdn(), "box.corv.test");
}

// Covers three lookups in turn: a match by address, a match by the stored node id, and no match at
// all.
TEST_F(SelfDetailTest, ShareLooksUpOnceAndFindsThisDeviceByAddressOrId) {
  PeerInfo mine = Node("n3", "my-box", true, "100.64.0.3");
  mine.corvheadNodeId = "3";
  service_.nodes = {mine};
  bridge::TunnelStatus st;
  st.ipv4 = "100.64.0.3";
  auto* page = Show(new SelfDetailPage(Context(), st, true), 760, 620);
  // Two calls with no Settle between them: the second arrives while the first is still under way
  // and must cause neither another request nor another dialog.
  page->shareCurrentDevice();
  page->shareCurrentDevice();
  Settle();
  EXPECT_EQ(service_.count("GET nodes force=1"), 1);
  ASSERT_EQ(OpenDialogs().size(), 1u);
  // Closing the dialog has to end the sharing state, otherwise the page would refuse the next
  // attempt.
  OpenDialogs()[0]->reject();
  Settle();
  EXPECT_FALSE(page->sharing());

  // No address: the numeric node id of the preferences finds it; a
  // non-numeric id is passed over.
  connection_.self.nodeID = "nABC";
  (void)util::WaitFor(prefs_->setSelfNodeID("3"));
  // The default status carries no address, so the match has to come from the stored id "3", which
  // equals the corvheadNodeId of the listed node.
  auto* bare = Show(new SelfDetailPage(Context(), bridge::TunnelStatus{}, true), 760, 620);
  bare->shareCurrentDevice();
  Settle();
  ASSERT_EQ(OpenDialogs().size(), 1u);
  OpenDialogs()[0]->reject();
  // With the account's list emptied, the same page must look again rather than reuse its earlier
  // match, and tell the user with a notice.
  service_.nodes.clear();
  bare->shareCurrentDevice();
  Settle();
  EXPECT_NE(Notice().find("Couldn't find this device in your account."), std::string::npos) << Notice();
}

}  // namespace
}  // namespace velmora::devices
