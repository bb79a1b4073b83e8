// File: app/ui/kit/app_insets_test.cc
#include "app/ui/kit/app_insets.h"

#include <gtest/gtest.h>

#include <QWidget>

namespace velmora::kit {
namespace {

// The values 719.9 and 720.1 sit just either side of the limit, and 720 itself must already count
// as wide.
TEST(AppInsetsTest, GutterWidensAtExactly720) {
  const struct {
    double width;
    bool wide;
    double gutter;
  } cases[] = {
      {0, false, 16}, {365, false, 16}, {719.9, false, 16}, {720, true, 24}, {720.1, true, 24}, {1920, true, 24},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWideWindow(c.width), c.wide) << c.width;
    EXPECT_EQ(AppInsets::horizontalGutter(c.width), c.gutter) << c.width;
  }
}

// The page stays 300 wide throughout, so the step from 16 to 24 can come only from the window's
// resize from 719 to 720.
TEST(AppInsetsTest, WidgetGutterFollowsItsWindowNotItself) {
  QWidget window;
  QWidget page(&window);
  page.resize(300, 200);
  window.resize(719, 400);
  EXPECT_EQ(AppInsets::horizontalGutter(page), 16);
  window.resize(720, 400);
  EXPECT_EQ(AppInsets::horizontalGutter(page), 24);
  EXPECT_EQ(AppInsets::horizontalGutter(window), 24);
}

}  // namespace
}  // namespace velmora::kit
