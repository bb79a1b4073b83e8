// When the home page offers the line that joins the helper's group, and the
// offer itself: its text, and "Copy" putting the line on the clipboard.
#include "app/window/window_tun_group.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/screenshot_test_util.h"
#include "app/util/fake_ui_clock.h"
#include "gtest/gtest.h"

namespace velmora::window {
namespace {

TEST(HelperGroupOffer, OnlyWhileNeededAndMissing) {
  const gid_t velmora = 990;
  const struct {
    bool systemTun;
    std::optional<gid_t> group;
    gid_t primary;
    std::vector<gid_t> supplementary;
    bool offer;
  } cases[] = {
      {true, velmora, 1000, {24, 27}, true},        // not a member
      {true, velmora, 1000, {24, velmora}, false},  // a member
      {true, velmora, velmora, {}, false},          // the primary group
      {false, velmora, 1000, {}, false},            // system-TUN mode off: no helper needed
      {true, std::nullopt, 1000, {}, false},        // no helper installed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldOfferHelperGroup(c.systemTun, c.group, c.primary, c.supplementary), c.offer)
        << c.systemTun << " " << c.group.value_or(0) << " " << c.primary;
  }
}

TEST(HelperGroupOffer, NoticeCopiesTheLine) {
  kit::ShotSetup setup(kit::Brightness::kLight, "en");
  util::FakeUiClock clock;
  QWidget window;
  setup.Install(&window);
  kit::NoticeHost* host = kit::NoticeHost::Install(&window, &clock);
  window.setAttribute(Qt::WA_DontShowOnScreen);
  window.resize(365, 480);
  window.show();
  QGuiApplication::clipboard()->setText("before");
  OfferHelperGroup(&window);
  ASSERT_NE(host->current(), nullptr);
  EXPECT_EQ(host->current()->findChild<QLabel*>()->text(),
            "To take over the network, Velmora's helper needs you in the group velmora. Run this once, then log in "
            "again: sudo usermod -aG velmora $USER");
  kit::TakeShot(window, {"window", "helper-group-offer", 365, 480, kit::Brightness::kLight, "en"});
  clock.Advance(std::chrono::seconds(10));
  ASSERT_NE(host->current(), nullptr) << "it stays until its action";
  QPushButton* copy = host->current()->findChild<QPushButton*>();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->text(), "Copy");
  copy->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), kJoinHelperGroupCommand);
}

}  // namespace
}  // namespace velmora::window
