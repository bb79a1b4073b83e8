// Screenshots of the devices pages at three window sizes, light and dark,
// English and Chinese: the list with both groups, the medium detail, the
// wide split, the error panel, a peer with an expiring key, the share
// dialog and this device. The online dot's green, an offline tile's faded
// accent and the highlighted tile's primary border are checked in the
// pictures.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cstdlib>
#include <fstream>

#include "app/ui/devices/device_share_dialog.h"
#include "app/ui/devices/devices_test_util.h"
#include "app/ui/devices/peer_detail_page.h"
#include "app/ui/devices/peers_page.h"
#include "app/ui/devices/self_detail_page.h"
#include "host/testing/temp_dir.h"

namespace velmora::devices {
namespace {

using kit::Brightness;

// Compares the red, green and blue channels one by one and ignores alpha. The limit is inclusive:
// with tolerance 4, a channel at 100 matches 104 but not 105. qRed and its siblings return int, so
// the differences can go below zero before std::abs.
bool Near(QRgb a, QRgb b, int tolerance) {
  return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
         std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// Whether some pixel of the region is within tolerance of the colour.
bool AnyNear(const QImage& image, const QRect& region, QRgb color, int tolerance) {
  // Clipping keeps image.pixel() within bounds. A region wholly outside the image becomes an empty
  // rectangle, whose bottom is less than its top, so the loops don't run and the answer is false.
  const QRect area = region.intersected(image.rect());
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (Near(image.pixel(x, y), color, tolerance)) return true;
    }
  }
  return false;
}

// Adds four peers and a replaceable window to the scripted fakes of DevicesTest. The tests address
// peers by id: 11 and 12 are online, 14 is online and shared, and 13 is offline.
class DevicesShotsTest : public DevicesTest {
 protected:
  void SetUp() override {
    PeerInfo nas = Node("11", "nas", true, "100.64.0.11");
    nas.os = "linux";
    nas.forcedTags = {"tag:storage"};
    PeerInfo cam = Node("12", "cam", true, "100.64.0.12");
    cam.relay = "fra";
    cam.os = "android";
    PeerInfo lent = Shared(Node("14", "studio-mac", true, "100.64.0.14"));
    lent.os = "macos";
    lent.sharedByEmail = "ana@example.test";
    // Last seen 7200 seconds, two hours, before the fixed time that Context() reports.
    PeerInfo old = Seen(Node("13", "old-laptop", false, "100.70.0.13"), kNowSeconds - 7200);
    old.os = "windows";
    service_.nodes = {nas, cam, lent, old};
  }
  // Destroys the window and the pages in it while the fakes those pages were given still exist.
  void TearDown() override { window_.reset(); }

  // A fresh window in that theme and language.
  QWidget* Window(const kit::ShotSetup& setup) {
    // The assignment destroys the previous window with its pages, so pointers from an earlier
    // Window() call are dead after this. The returned pointer is only borrowed; the fixture owns
    // the window.
    window_ = std::make_unique<QWidget>();
    setup.Install(window_.get());
    kit::NoticeHost::Install(window_.get(), &clock_);
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    return window_.get();
  }
  // The peer's detail page in win at 760 x 620, scrolled to its child
  // named part (returned; null when the page has none).
  QWidget* ShowDetailAt(QWidget* win, const kit::ShotSetup& setup, const PeerInfo& p, const char* part, int margin) {
    auto* page = new PeerDetailPage(Context(setup), std::make_shared<const PeerInfo>(p), "", true);
    win->layout()->addWidget(page);
    // Must be set before show(), or a real window would appear on the desktop.
    win->setAttribute(Qt::WA_DontShowOnScreen);
    win->resize(760, 620);
    win->show();
    // Queued work has to run before the search and the scrolling, which depend on the page's
    // children and their laid out positions.
    Settle();
    QWidget* shown = page->findChild<QWidget*>(part);
    // Takes the first scroll area found in the page, so a page that has the part must also have a
    // scroll area. The margin is the vertical space in pixels kept around the part.
    if (shown) page->findChild<QScrollArea*>()->ensureWidgetVisible(shown, 0, margin);
    return shown;
  }
  DevicesContext Context(const kit::ShotSetup& setup) {
    return {connection_, service_, windows_, *prefs_, pings_, clock_, setup.texts(), [] { return At(kNowSeconds); },
            log_, remote_};
  }
  std::unique_ptr<QWidget> window_;
};

TEST_F(DevicesShotsTest, ListLayoutsAtEverySize) {
  connection_.statusDoc.ipv4 = "100.64.0.1";
  for (Brightness b : {Brightness::kLight, Brightness::kDark}) {
    for (const char* lang : {"en", "zh"}) {
      const kit::ShotSetup setup(b, lang);
      const kit::ThemeRoles& roles = kit::themeRoles(b);
      // Only the first element spells out std::pair; the list takes its element type from it and
      // the other braces convert to that.
      for (auto [w, h] : {std::pair{365, 480}, {760, 620}, {1000, 680}}) {
        // A failure is reported with the width and language but not the brightness, which has to
        // be found from the loop order or the colours.
        SCOPED_TRACE(std::to_string(w) + " " + lang);
        QWidget* win = Window(setup);
        auto* page = new PeersPage(Context(setup), nullptr);
        win->layout()->addWidget(page);
        // Peer 13 is offline, and its tile is looked up and measured below.
        page->setOfflineExpanded(true);
        // The bounds 520 and 780 give each size its own layout: 365 is the narrow list, 760 the
        // medium detail and 1000 the wide split. Only the medium case selects a peer.
        const char* state = w < 520 ? "narrow-list" : w < 780 ? "medium-detail" : "wide-split";
        if (w >= 520 && w < 780) page->select("11");
        pings_.ping("11", "100.64.0.11");
        const QImage shot = kit::TakeShot(*win, {"devices", state, w, h, b, lang});
        if (w < 520) {
          ASSERT_NE(page->onlineDot(), nullptr);
          const QRect dot = kit::RectIn(*win, *page->onlineDot());
          EXPECT_TRUE(Near(shot.pixel(dot.center()), kOnlineGreen, 4)) << std::hex << shot.pixel(dot.center());
          PeerTile* off = page->tile("13");
          PeerTile* on = page->tile("11");
          ASSERT_TRUE(off && on);
          const QRect offIcon = kit::RectIn(*win, *off->iconBox());
          const QRect onIcon = kit::RectIn(*win, *on->iconBox());
          // Cuts 2 pixels off the left and top and 30 off the right and bottom, so only the upper
          // left part of the icon box is sampled. A box 40 pixels wide would leave 8.
          const QRgb offTint = kit::DominantColor(shot, offIcon.adjusted(2, 2, -30, -30));
          const QRgb onTint = kit::DominantColor(shot, onIcon.adjusted(2, 2, -30, -30));
          EXPECT_FALSE(Near(offTint, onTint, 3)) << "the offline accent is grey and faded";
          // The tile's own colour is sampled 60 pixels in from either side and 4 from top and
          // bottom. Together the two checks want an offline tint that differs from the online one
          // but lies within 12 per channel of the surface.
          EXPECT_TRUE(Near(offTint, kit::DominantColor(shot, kit::RectIn(*win, *off).adjusted(60, 4, -60, -4)), 12))
              << "faded towards the tile's surface";
        }
        if (w >= 780) {
          // The test selects nothing at this width, so the page itself must have highlighted peer
          // 12.
          PeerTile* hi = page->tile("12");
          ASSERT_TRUE(hi && hi->state().highlighted);
          const QRect r = kit::RectIn(*win, *hi);
          // Searches a strip 2 pixels wide and 5 high at the middle of the left edge, away from
          // the tile's corners. One matching pixel is enough, and the wide tolerance of 40 allows
          // for a blended border.
          EXPECT_TRUE(AnyNear(shot, QRect(r.left(), r.center().y() - 2, 2, 5), roles.primary, 40))
              << "the highlighted tile has a primary border";
        }
      }
    }
  }
}

TEST_F(DevicesShotsTest, ErrorPanelDetailShareAndSelf) {
  for (Brightness b : {Brightness::kLight, Brightness::kDark}) {
    for (const char* lang : {"en", "zh"}) {
      const kit::ShotSetup setup(b, lang);
      {
        service_.nodesFailure = halvern::Error::New("Get /api/v1/me/nodes: context deadline exceeded");
        QWidget* win = Window(setup);
        auto* page = new PeersPage(Context(setup), nullptr);
        win->layout()->addWidget(page);
        Settle();
        page->feed().pausePoll();
        page->feed().refresh();
        Settle();
        // The fakes answer on a later turn, so each clock step is followed by Settle() to deliver
        // the failure before time moves again. The steps of 2 and then 4 seconds bring the panel
        // to "Retry 3 / 5".
        clock_.Advance(std::chrono::seconds(2));
        Settle();
        clock_.Advance(std::chrono::seconds(4));
        Settle();
        kit::TakeShot(*win, {"devices", "error-retry", 760, 620, b, lang});
        EXPECT_NE(TextsIn(page->errorPanel()).find("Retry 3 / 5"), std::string::npos);
        // The service is shared by all the blocks and loop rounds, so the failure is removed
        // before the next page is built.
        service_.nodesFailure.reset();
      }
      {
        PeerInfo p = Node("31", "build-box", true, "100.64.0.31");
        p.os = "linux";
        p.ipv6 = "fd7a:115c:a1e0::31";
        p.fqdn = "build-box.corv.test";
        // Five hours after the fixed time, which is 1900018000 in seconds.
        p.keyExpiry = At(kNowSeconds + 5 * 3600);
        p.exitNodeOption = true;
        p.rxBytes = 123456789;
        p.txBytes = 98765;
        p.userName = "u42-alice";
        QWidget* win = Window(setup);
        ASSERT_NE(ShowDetailAt(win, setup, p, "detail.keyExpiry", 120), nullptr);
        kit::TakeShot(*win, {"peer-detail", "key-expiry", 760, 620, b, lang});
      }
      {
        // Each lambda is called on the spot, to build one share inside the initializer list.
        service_.shares = {[] {
                             services::NodeShare s;
                             s.id = 1, s.nodeId = "7", s.recipientEmail = "ana@example.test", s.status = "active";
                             return s;
                           }(),
                           [] {
                             services::NodeShare s;
                             s.id = 2, s.nodeId = "7", s.recipientEmail = "bo@example.test", s.status = "pending";
                             s.expiresAt = "2030-03-02T12:00:00";
                             return s;
                           }()};
        QWidget* win = Window(setup);
        PeerInfo p = Node("e7", "nas", true, "100.64.0.7");
        // Node() copied the id "e7" into this field. It is replaced by "7", the nodeId of both
        // shares above, so the two ids differ in this case.
        p.corvheadNodeId = "7";
        auto* dialog = new DeviceShareDialog(Context(setup), p);
        // Without a parent the dialog is a window of its own and belongs to nobody, hence the
        // theme installed on it directly and the explicit delete after the picture.
        dialog->setParent(nullptr);
        setup.Install(dialog);
        kit::TakeShot(*dialog, {"share-dialog", "two-rows", 760, 620, b, lang});
        delete dialog;
        (void)win;
      }
      {
        bridge::TunnelStatus st;
        st.state = bridge::TunnelState::running;
        st.ipv4 = "100.64.0.1";
        st.ipv6 = "fd7a:115c:a1e0::1";
        st.hostname = "my-box";
        st.dnsSuffix = "corv.test";
        st.advertiseRoutes = {"192.168.1.0/24"};
        st.proxyMode = "socks5";
        st.proxyAddr = "127.0.0.1:1080";
        QWidget* win = Window(setup);
        // The page gets this status as an argument; connection_.statusDoc is not changed.
        win->layout()->addWidget(new SelfDetailPage(Context(setup), st, true));
        kit::TakeShot(*win, {"self-detail", "running", 760, 620, b, lang});
      }
    }
  }
}

// An offline Windows peer's RDP section with its saved file: the reveal
// entry and the import into Linux's RDP client, in English and German.
TEST_F(DevicesShotsTest, TheRdpSectionRevealsInTheFolder) {
  hosttest::TempDir tmp("rdp-shots");
  remote_.folder = tmp.path();
  // The name must be the peer's hostname plus ".rdp", because FakeRemoteDesktop::rdpFileForPeer
  // builds the path that way. The temporary stream closes at the end of the statement, so the file
  // is complete before a page looks for it.
  std::ofstream(tmp / "studio-pc.rdp") << "full address:s:127.0.0.1:13390\r\n";
  for (const char* lang : {"en", "de"}) {
    const kit::ShotSetup setup(Brightness::kLight, lang);
    PeerInfo p = Node("41", "studio-pc", false, "100.64.0.41");
    p.os = "windows";
    QWidget* win = Window(setup);
    QWidget* section = ShowDetailAt(win, setup, p, "detail.rdpFile", 40);
    ASSERT_NE(section, nullptr);
    auto* reveal = section->findChild<QPushButton*>("rdp.reveal");
    ASSERT_NE(reveal, nullptr);
    // The expected label comes from the same texts the page was given, so the check holds in both
    // languages.
    EXPECT_EQ(reveal->text(), setup.texts().detailShowInFinder());
    kit::TakeShot(*win, {"peer-detail", "rdp-section", 760, 620, Brightness::kLight, lang});
  }
}

}  // namespace
}  // namespace velmora::devices
