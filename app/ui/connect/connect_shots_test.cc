// Screenshots of the connect tab in its six states, and of the sign-in
// link card and the error banner scrolled into view, at three window sizes,
// light and dark, English and Chinese; the state dot's colour and the
// banner's red are checked in the pictures.
#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>
#include <string>

#include "app/state/tunnel_controller_test_util.h"
#include "app/ui/connect/connect_tab.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/screenshot_test_util.h"

namespace velmora::connect {
namespace {

using kit::Brightness;

// Answers false at once and opens nothing, so a picture run can't start a real browser.
class NoLauncher final : public services::UrlLauncher {
 public:
  util::Pending<bool> open(const QUrl&) override { return util::Pending<bool>::Ready(false); }
};

// Takes the banner's first label as the icon, which holds only while the tab adds the icon to the
// banner before the text. Pixels must equal the red exactly, so blended edge pixels don't count
// and a threshold of 20 stands in for the full shape. A failed ASSERT here leaves this helper
// only; the calling test goes on.
void ExpectRedBannerIcon(const ConnectTab& tab, const QImage& shot) {
  auto* banner = tab.findChild<QWidget*>("connectTab.banner");
  ASSERT_TRUE(banner->isVisible());
  QWidget* icon = banner->findChildren<QLabel*>().value(0);
  const QImage iconShot = shot.copy(kit::RectIn(*tab.window(), *icon));
  int red = 0;
  for (int y = 0; y < iconShot.height(); ++y) {
    for (int x = 0; x < iconShot.width(); ++x) red += iconShot.pixel(x, y) == kErrorRed;
  }
  EXPECT_GT(red, 20) << "the banner's error icon is not red";
}

// The window goes before the base class tears down, because the tab's destructor still calls the
// controller, the public access object and the preferences to remove its listeners.
class ConnectShotsTest : public state::TunnelControllerTest {
 protected:
  void TearDown() override {
    root_.reset();
    state::TunnelControllerTest::TearDown();
  }
  NoLauncher launcher_;
  std::unique_ptr<QWidget> root_;
};

// Builds 12 windows (two brightnesses, two languages, three sizes) and takes nine pictures in
// each: six states, the opened details and two scrolled parts, 108 in all. One tab lives through
// all the states of a window, so anything left over from the state before would show in the next
// picture.
TEST_F(ConnectShotsTest, EveryStateAtEverySize) {
  Make();
  // Each entry pairs the status document sent in with the state whose colour the dot must take;
  // "Odd" stands for any state name that isn't recognised.
  const struct {
    const char* name;
    state::json doc;
    bridge::TunnelState state;
  } states[] = {
      {"stopped", {{"state", "Stopped"}}, bridge::TunnelState::stopped},
      {"starting", {{"state", "Starting"}}, bridge::TunnelState::starting},
      {"running",
       {{"state", "Running"}, {"ipv4", "100.64.0.7"}, {"ipv6", "fd7a:115c::7"}, {"advertiseRoutes", {"192.168.1.0/24"}}},
       bridge::TunnelState::running},
      {"needs-login",
       {{"state", "NeedsLogin"}, {"loginURL", "https://control.example.test/a/8f2c1e"}},
       bridge::TunnelState::needsLogin},
      {"error", {{"state", "Error"}, {"error", "handshake timed out"}}, bridge::TunnelState::error},
      {"unknown", {{"state", "Odd"}}, bridge::TunnelState::unknown},
  };
  // Neither part is bound to one state: the link card appears here while running and the banner
  // while stopped, since the tab looks at the link and the error themselves.
  const struct {
    const char* name;
    state::json doc;
    const char* part;
  } focused[] = {
      {"link-card",
       {{"state", "Running"}, {"ipv4", "100.64.0.7"}, {"loginURL", "https://control.example.test/a/8f2c1e"}},
       "connectTab.loginCard"},
      {"banner", {{"state", "Stopped"}, {"error", "dial tcp 10.0.0.1:443: connection refused"}}, "connectTab.banner"},
  };
  for (Brightness b : {Brightness::kLight, Brightness::kDark}) {
    for (const char* lang : {"en", "zh"}) {
      const kit::ShotSetup setup(b, lang);
      for (auto [w, h] : {std::pair{365, 480}, {760, 620}, {1000, 680}}) {
        // The assignment destroys the previous window and its tab, whose listeners are thus gone
        // before the new tab adds its own.
        root_ = std::make_unique<QWidget>();
        root_->setAttribute(Qt::WA_DontShowOnScreen);
        setup.Install(root_.get());
        kit::NoticeHost::Install(root_.get(), &clock_);
        ui::AuthScope::Publish(root_.get(), {.user = services::AuthUser{7, "ana@example.test", false, ""},
                                             .signedIn = true});
        auto* layout = new QVBoxLayout(root_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* tab = new ConnectTab({*controller_, *prefs_, bridge::Halvern::instance(state::kEngineToken), services().publicAccess(), launcher_,
                                    {services().auth(), setup.texts(), [] { return QString("my-box"); }},
                                    [](int) {}, [] {}, [] {}});
        layout->addWidget(tab);
        for (const auto& s : states) {
          SCOPED_TRACE(s.name);
          Emit(s.doc);
          const QImage shot = kit::TakeShot(*root_, {"connect", s.name, w, h, b, lang});
          PulsingDot* dot = tab->statusCard()->dot();
          // A 3 by 3 patch around the dot's middle, clear of its blended rim. For a 10 by 10 dot
          // at (20, 20) the centre is (24, 24) and the patch runs from 23 to 25 each way.
          const QRect centre(kit::RectIn(*root_, *dot).center() - QPoint(1, 1), QSize(3, 3));
          EXPECT_EQ(QColor(kit::DominantColor(shot, centre)), StateColors::of(s.state).color);
          if (std::string(s.name) == "running") {
            ASSERT_NE(tab->details(), nullptr);
            // Opened only after the plain picture is taken. The next state isn't running, so the
            // tab deletes this panel, and the link card's picture later gets a new, collapsed one.
            tab->details()->toggle()->click();
            (void)kit::TakeShot(*root_, {"connect", "running-details", w, h, b, lang});
          }
          if (std::string(s.name) == "error") ExpectRedBannerIcon(*tab, shot);
        }
        // The link card (here while running) and the banner (here of a
        // stopped engine's error), each scrolled into view.
        for (const auto& f : focused) {
          SCOPED_TRACE(f.name);
          Emit(f.doc);
          auto* part = tab->findChild<QWidget*>(f.part);
          // isVisibleTo asks whether the part is hidden, not whether it is scrolled into sight;
          // the scroll and the rectangle check below settle that.
          ASSERT_TRUE(part->isVisibleTo(tab));
          tab->findChild<QScrollArea*>()->ensureWidgetVisible(part, 0, 16);
          const QImage shot = kit::TakeShot(*root_, {"connect", f.name, w, h, b, lang});
          EXPECT_TRUE(shot.rect().contains(kit::RectIn(*root_, *part))) << "not wholly in view";
          if (std::string(f.name) == "banner") ExpectRedBannerIcon(*tab, shot);
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora::connect
