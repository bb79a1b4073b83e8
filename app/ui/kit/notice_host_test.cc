// File: app/ui/kit/notice_host_test.cc
#include "app/ui/kit/notice_host.h"

#include <gtest/gtest.h>

#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include "app/ui/kit/app_style.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/test_wait.h"

namespace velmora::kit {
namespace {

using std::chrono::milliseconds;

// Shows notices on a 365 by 480 window against a clock advanced by hand, so durations are checked
// to the millisecond without real waiting. Most calls start from a child page and have to find the
// host on the window above it. Shown counts the visible frames and ShownText reads the host's
// current one, so the screen and the host's state are both checked. The clock is declared before
// the window and so outlives it, as the host needs when it cancels its timer on destruction.
class NoticeHostTest : public ::testing::Test {
 protected:
  NoticeHostTest() {
    window_.setAttribute(Qt::WA_DontShowOnScreen);
    window_.resize(365, 480);
    page_ = new QWidget(&window_);
    host_ = NoticeHost::Install(&window_, &clock_);
    window_.show();
  }

  QString ShownText() const { return host_->current() ? host_->current()->findChild<QLabel*>()->text() : QString(); }
  // Notices on screen, by the window's children.
  int Shown() const {
    util::RunQueued();
    int shown = 0;
    for (QFrame* frame : window_.findChildren<QFrame*>(Qt::FindDirectChildrenOnly)) {
      // Adds 0 or 1. The prefix matches both kinds of notice, and isVisible() leaves out a frame
      // that is hidden but not yet deleted.
      shown += frame->property(kRoleProperty).toString().startsWith("notice") && frame->isVisible();
    }
    return shown;
  }

  util::FakeUiClock clock_;
  QWidget window_;
  QWidget* page_;
  NoticeHost* host_;
};

TEST_F(NoticeHostTest, TwoNoticesInARowLeaveTheSecond) {
  showInfoSnackBar(page_, "first");
  showErrorSnackBar(page_, "second");
  EXPECT_EQ(Shown(), 1);
  EXPECT_EQ(ShownText(), "second");
  showInfoSnackBar(page_, "third");
  EXPECT_EQ(Shown(), 1);
  EXPECT_EQ(ShownText(), "third");
  // The first notice's timer went with it: the third lasts its own 1.6 s.
  clock_.Advance(milliseconds(1599));
  EXPECT_EQ(ShownText(), "third");
  // The limit itself closes the notice: it is there at 1599 ms and gone at 1600.
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(Shown(), 0);
}

TEST_F(NoticeHostTest, HowLongEachNoticeStays) {
  const struct {
    const char* name;
    std::function<void()> show;
    std::optional<milliseconds> closes_after;
    int width;  // in a 365 window, 16 from each edge at most
    const char* role;
  } rows[] = {
      {"info", [this] { showInfoSnackBar(page_, "Saved"); }, milliseconds(1600), 320, "notice-info"},
      {"info with action", [this] { showInfoSnackBar(page_, "Removed", NoticeAction{"Undo", {}}); }, std::nullopt,
       320, "notice-info"},
      {"error", [this] { showErrorSnackBar(page_, "Failed"); }, milliseconds(4000), 333, "notice-error"},
  };
  for (const auto& row : rows) {
    row.show();
    ASSERT_NE(host_->current(), nullptr) << row.name;
    // The error notice may be 360 wide, but the margins leave 365 - 2 * 16 = 333; the information
    // notice's 320 fits.
    EXPECT_EQ(host_->current()->width(), row.width) << row.name;
    EXPECT_EQ(host_->current()->property(kRoleProperty).toString(), row.role) << row.name;
    // bottom() is the last row inside the frame: 480 - 16 - 1 = 463.
    EXPECT_EQ(host_->current()->geometry().bottom(), window_.height() - 16 - 1) << row.name;
    if (row.closes_after) {
      clock_.Advance(*row.closes_after - milliseconds(1));
      EXPECT_EQ(Shown(), 1) << row.name;
      clock_.Advance(milliseconds(1));
      EXPECT_EQ(Shown(), 0) << row.name;
    } else {
      // With an action there is no timer, so even a minute must not close it.
      clock_.Advance(milliseconds(60'000));
      EXPECT_EQ(Shown(), 1) << row.name;
      // No timer ends this notice, so it is removed here and the next row starts with an empty
      // window.
      host_->Clear();
    }
  }
}

TEST_F(NoticeHostTest, ActionAndCloseButtonsCloseTheirNotice) {
  int undone = 0;
  showInfoSnackBar(page_, "Removed", NoticeAction{"Undo", [&] { ++undone; }});
  // An information notice has no close button, so its action is the one button to find. The error
  // notice below is searched by object name.
  host_->current()->findChild<QPushButton*>()->click();
  EXPECT_EQ(undone, 1);
  EXPECT_EQ(Shown(), 0);

  showErrorSnackBar(page_, "Failed");
  host_->current()->findChild<QPushButton*>("kitNoticeClose")->click();
  EXPECT_EQ(Shown(), 0);
  // Closing by hand must also cancel the 4 s timer, not just hide the frame.
  EXPECT_EQ(clock_.pending_timers(), 0u);
}

TEST(NoticeHostLifetimeTest, AHostThatGoesTakesItsTimerWithIt) {
  util::FakeUiClock clock;
  {
    // The host is a child of the window and is destroyed with it at the end of the block, while
    // the clock lives on to be inspected.
    QWidget window;
    NoticeHost::Install(&window, &clock);
    showInfoSnackBar(&window, "closing soon");
    EXPECT_EQ(clock.pending_timers(), 1u);
  }
  EXPECT_EQ(clock.pending_timers(), 0u);
  clock.Advance(milliseconds(2000));  // nothing left to run on a host that is gone
}

TEST_F(NoticeHostTest, WithoutAHostNothingIsShown) {
  // Not part of the fixture's window, so the search from here cannot reach that window's host.
  QWidget orphan;
  showInfoSnackBar(&orphan, "nowhere");
  showErrorSnackBar(&orphan, "nowhere");
  EXPECT_EQ(NoticeHost::Of(&orphan), nullptr);
  EXPECT_EQ(orphan.findChildren<QFrame*>().size(), 0);
}

}  // namespace
}  // namespace velmora::kit
