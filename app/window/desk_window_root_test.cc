// The desk window's fitting on a fake window: one shrinking pass on a
// smaller screen, a matching video, the pass limit, and the settled
// snapshots; and --open-window's target and peer lookup.
#include "app/window/desk_window_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/ui/desk/desk_test_util.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/json_strict.h"
#include "app/window/open_window_request.h"

namespace velmora::window {
namespace {

using namespace std::chrono_literals;

// The fitter comes last because its callbacks use the members above it. It reads `visible` on each
// request, so a test can change the area before the first call.
struct DeskFitTest : ::testing::Test {
  desk::test::FakeWindow window;
  util::FakeUiClock clock;
  std::optional<QRectF> visible = QRectF(0, 0, 1440, 900);
  std::vector<util::Json> diags;
  DeskWindowFitter fitter{{window, clock,
                           [this] { return util::Pending<std::optional<QRectF>>::Ready(visible); },
                           [] { return std::optional<std::array<double, 4>>({{1440, 900, 1440, 900}}); },
                           [this](int64_t, const std::string& fit) { diags.push_back(util::Json::parse(fit)); }}};

  // Delivers the queued work-area answer. The fake clock stands still here, so a delayed pass
  // would not run.
  void Run() {
    for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
  }
};

// The numbers: 1440 less 6 on each side leaves 1428, and 1428 * 1080 / 1920 gives 803. The window
// is 44 taller than its content (680 - 636), hence 847. The whole string is compared, so the order
// of the keys counts too.
TEST_F(DeskFitTest, ABigVideoShrinksToTheWorkAreaInOnePass) {
  fitter.onVideoContent({1000, 636}, {1920, 1080}, 1);
  Run();
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_TRUE(fitter.settled());
  EXPECT_EQ(window.size, QSize(1428, 847));
  EXPECT_EQ(window.pos, QPoint(6, 26));
  EXPECT_EQ(util::DumpJson(diags[0]),
            R"({"outerW":1000,"outerH":680,"contentW":1000,"contentH":636,"workW":1440,"workH":900,)"
            R"("wantW":1428,"wantH":803,"iter":0,"winX":6,"winY":26,"screenW":1440,"screenH":900,)"
            R"("visW":1440,"visH":900,"flags":"shrink-settled,resized,positioned"})");
}

// The 0.4 difference in height is within the tolerance. A match ends the fit before the work area
// is requested, so no Run is needed and the area and position stay at -1.
TEST_F(DeskFitTest, AMatchingVideoSettlesAtOnce) {
  fitter.onVideoContent({1280, 720.4}, {1280, 720}, 1);
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0]["flags"], "matched");
  EXPECT_EQ(diags[0]["workW"], -1);
  EXPECT_EQ(diags[0]["winX"], -1);
  EXPECT_EQ(window.size, QSize(1000, 680));
}

TEST_F(DeskFitTest, TheNinthCallSettlesWithMaxiter) {
  // A window manager that never grants the size: the content stays put.
  for (int i = 0; i < 8; ++i) {
    fitter.onVideoContent({1000, 636}, {1280, 720}, 1);
    Run();
    // Undoes the resize, so each pass starts from the same outer size and remains unsettled.
    window.size = QSize(1000, 680);
  }
  EXPECT_EQ(fitter.iterations(), 8);
  EXPECT_FALSE(fitter.settled());
  // The limit is checked before any request, so this call settles at once and adds the ninth
  // report to the eight from the passes.
  fitter.onVideoContent({1000, 636}, {1280, 720}, 1);
  EXPECT_TRUE(fitter.settled());
  EXPECT_EQ(diags.back()["flags"], "maxiter");
  EXPECT_EQ(diags.size(), 9u);
}

// Calls come every 300 ms, so every second one passes the 500 ms gap: snapshots go out at 0, 600,
// 1200 and so on, the twelfth at 6600. With the first "matched" report that makes 13.
TEST_F(DeskFitTest, SettledSnapshotsAreFewAndApart) {
  fitter.onVideoContent({1280, 720}, {1280, 720}, 1);
  for (int i = 0; i < 40; ++i) {
    fitter.onVideoContent({1000, 600}, {1280, 720}, 1);
    clock.Advance(300ms);
  }
  ASSERT_EQ(fitter.snapshots(), 12);
  EXPECT_EQ(diags.size(), 13u);
  // At 1000 wide the video is 562.5 high, rounded to 563; half of the remaining 37.5 is 18.75,
  // rounded to 19.
  EXPECT_EQ(diags[1]["flags"], "settled,vid=1000x563+0+19");
}

// The fit still reports, but with neither a move nor an area there is no position to send.
TEST_F(DeskFitTest, WithoutAWorkAreaTheWindowSizeIsTheLimit) {
  visible.reset();
  fitter.onVideoContent({1000, 636}, {1920, 1080}, 1);
  Run();
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0]["flags"], "no-workarea,unchanged");
  EXPECT_EQ(diags[0]["winX"], -1);
}

TEST(OpenWindowTargetTest, KindsHostsAndPeers) {
  EXPECT_EQ(ParseOpenWindowTarget("desk:nodeb"), (OpenWindowTarget{"desk", "nodeb"}));
  EXPECT_EQ(ParseOpenWindowTarget("file-browser:100.64.0.2"), (OpenWindowTarget{"file-browser", "100.64.0.2"}));
  // Refused in turn: an empty host, an unknown kind, and a target without a kind.
  EXPECT_FALSE(ParseOpenWindowTarget("desk:"));
  EXPECT_FALSE(ParseOpenWindowTarget("vnc:nodeb"));
  EXPECT_FALSE(ParseOpenWindowTarget("nodeb"));
  bridge::PeerInfo a, b;
  a.hostname = "nodea";
  a.ipv4 = "100.64.0.1";
  b.hostname = "nodeb";
  b.fqdn = "nodeb.corv.example";
  // A peer is found by host name, IPv4 address or full domain name; an address that fits no peer
  // gives none.
  EXPECT_EQ(FindPeerByAddress({a, b}, "nodeb")->hostname, "nodeb");
  EXPECT_EQ(FindPeerByAddress({a, b}, "100.64.0.1")->hostname, "nodea");
  EXPECT_EQ(FindPeerByAddress({a, b}, "nodeb.corv.example")->hostname, "nodeb");
  EXPECT_FALSE(FindPeerByAddress({a, b}, "nodec"));
}

}  // namespace
}  // namespace velmora::window
