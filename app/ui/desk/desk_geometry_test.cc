// The viewer's arithmetic: mapping, buttons, edges, cursor box, scrolling,
// the trackpad's modes, zoom, pan and fling, keys, and the fitting pass.
#include "app/ui/desk/desk_geometry.h"

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <cmath>
#include <set>
#include <vector>

#include "app/ui/desk/evdev_hid.h"

namespace velmora::desk {
namespace {

TEST(DeskGeometryTest, VideoRectLetterboxesAndMapsWithOnePixelTolerance) {
  // 1920×1080 in 1000×636: scale 0.5208…, bars above and below.
  const QSizeF host(1920, 1080), view(1000, 636);
  const QRectF rect = *videoRectIn(host, view);
  EXPECT_NEAR(rect.left(), 0, 1e-9);
  EXPECT_NEAR(rect.top(), (636 - 562.5) / 2, 1e-9);
  EXPECT_FALSE(videoRectIn(QSizeF(0, 1080), view));
  EXPECT_FALSE(videoRectIn(host, QSizeF(1000, 0)));

  const struct {
    const char* what;
    bool clamp;
    QPointF local;
    std::optional<QPointF> host;
  } cases[] = {
      {"centre", false, {500, 318}, QPointF(960, 540)},
      {"top-left corner", false, {0, rect.top()}, QPointF(0, 0)},
      {"half a pixel into the bar", false, {500, rect.top() - 0.5}, QPointF(960, 0)},
      {"two pixels into the bar", false, {500, rect.top() - 2}, std::nullopt},
      {"deep in the bar, clamped", true, {500, 4}, QPointF(960, 0)},
      {"beyond the right edge, clamped", true, {1500, 318}, QPointF(1919, 540)},
  };
  for (const auto& c : cases) {
    const std::optional<QPointF> got = mapToHostPixels(c.clamp, host, c.local, view);
    ASSERT_EQ(got.has_value(), c.host.has_value()) << c.what;
    if (!got) continue;
    EXPECT_NEAR(got->x(), c.host->x(), 1e-6) << c.what;
    EXPECT_NEAR(got->y(), c.host->y(), 1e-6) << c.what;
  }
  EXPECT_FALSE(mapToHostPixels(true, host, {1, 1}, QSizeF()));
}

TEST(DeskGeometryTest, ButtonWireNumbersAndTransitions) {
  EXPECT_EQ(pressWireButton(kPrimaryButton), 0);
  EXPECT_EQ(pressWireButton(kPrimaryButton | kSecondaryButton), 1);
  EXPECT_EQ(pressWireButton(kMiddleButton | kForwardButton), 2);
  // Primary and secondary held; the secondary goes first, then the primary.
  EXPECT_EQ(wireButtonForUp(kPrimaryButton | kSecondaryButton, kPrimaryButton), 1);
  EXPECT_EQ(wireButtonForUp(kPrimaryButton, 0), 0);
  EXPECT_EQ(wireButtonForUp(kBackButton, kBackButton), 3);  // nothing released: the previous mask
  EXPECT_EQ(mouseBtnTransitions(kPrimaryButton, kPrimaryButton | kSecondaryButton),
            (std::vector<ButtonTransition>{{1, true}}));
  EXPECT_EQ(mouseBtnTransitions(kPrimaryButton | kMiddleButton, kSecondaryButton),
            (std::vector<ButtonTransition>{{0, false}, {1, true}, {2, false}}));
  EXPECT_TRUE(mouseBtnTransitions(kBackButton, kBackButton).empty());
}

TEST(DeskGeometryTest, NearestEdgeMovesOnlyAStrictWinner) {
  const QSizeF host(1920, 1080);
  EXPECT_EQ(nearestHostEdge({5, 300}, host), QPointF(0, 300));
  EXPECT_EQ(nearestHostEdge({1900, 300}, host), QPointF(1919, 300));
  EXPECT_EQ(nearestHostEdge({900, 1070}, host), QPointF(900, 1079));
  EXPECT_EQ(nearestHostEdge({10, 10}, host), QPointF(10, 10));  // a corner's diagonal
  EXPECT_EQ(nearestHostEdge({3, 4}, QSizeF()), QPointF(3, 4));
  EXPECT_EQ(deskPanFromGlobalMotion({110, 50}, {5, 5}, {100, 60}), QPointF(15, -5));
}

TEST(DeskGeometryTest, CursorPlacementIsThreeQuartersOfThePointSize) {
  EXPECT_EQ(*placeRemoteCursor({100, 100}, 4, 4, 32, 32), (DeskCursorPlacement{97, 97, 24, 24}));
  EXPECT_EQ(*placeRemoteCursor({10, 20}, 0, 0, 24, 20), (DeskCursorPlacement{10, 20, 15, 18}));
  EXPECT_FALSE(placeRemoteCursor({0, 0}, 0, 0, 0.5, 32));
}

TEST(DeskGeometryTest, WheelLinesAndAxes) {
  ScrollLineAccumulator lines(40);
  EXPECT_FALSE(lines.add({0, 15}));
  EXPECT_FALSE(lines.add({0, 15}));
  EXPECT_EQ(*lines.add({0, 15}), QPointF(0, 1));
  EXPECT_EQ(*lines.add({0, 35}), QPointF(0, 1));  // the 5 kept plus 35
  EXPECT_EQ(*lines.add({0, -120}), QPointF(0, -3));
  EXPECT_FALSE(ScrollLineAccumulator(0).add({100, 100}));

  EXPECT_EQ(dominantScrollAxis({30, 10}), QPointF(30, 0));
  EXPECT_EQ(dominantScrollAxis({10, 10}), QPointF(0, 10));
  EXPECT_EQ(filterTrackpadAxis({0.1, -0.1}), QPointF(0.1, -0.1));
  EXPECT_EQ(filterTrackpadAxis({2, 10}), QPointF(0, 10));
  EXPECT_EQ(filterTrackpadAxis({-10, 3}), QPointF(-10, 0));
  EXPECT_EQ(filterTrackpadAxis({10, 8}), QPointF(10, 8));
}

TEST(DeskGeometryTest, TrackpadModeIsDecidedOnce) {
  using M = DeskTrackpadMode;
  const struct {
    const char* what;
    QPointF pan;
    M mode;
    bool alt;
    double scale, startZoom;
    M want;
  } cases[] = {
      {"20 px at zoom 1 scrolls the host", {0, 20}, M::kPending, false, 1.0, 1.0, M::kRemoteScroll},
      {"20 px at zoom 2 pans", {0, 20}, M::kPending, false, 1.0, 2.0, M::kLocalPan},
      {"with Alt at zoom 2 scrolls", {0, 20}, M::kPending, true, 1.0, 2.0, M::kRemoteScroll},
      {"a pinch to 1.06 zooms", {0, 3}, M::kPending, false, 1.06, 1.0, M::kLocalZoom},
      {"12 px is not yet enough", {0, 12}, M::kPending, false, 1.03, 1.0, M::kPending},
      {"a decided scroll never zooms", {0, 13}, M::kRemoteScroll, false, 1.5, 1.0, M::kRemoteScroll},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextDeskTrackpadMode(c.pan, c.mode, c.alt, c.scale, c.startZoom), c.want) << c.what;
  }
}

TEST(DeskGeometryTest, PinchZoomKeepsItsBoundsAndFocus) {
  const QPointF centre(500, 300);
  EXPECT_DOUBLE_EQ(deskTrackpadZoom(centre, {}, {500, 300}, {}, 1.5, 4.0).zoom, 4.0);
  const DeskPanZoom back = deskTrackpadZoom(centre, {}, {200, 100}, {40, 40}, 0.2, 2.0);
  EXPECT_DOUBLE_EQ(back.zoom, 1.0);
  EXPECT_EQ(back.pan, QPointF());
  // Zooming 2× about (600, 300), 100 right of centre: the content moves 100 left.
  const DeskPanZoom in = deskTrackpadZoom(centre, {}, {600, 300}, {}, 2.0, 1.0);
  EXPECT_DOUBLE_EQ(in.zoom, 2.0);
  EXPECT_EQ(in.pan, QPointF(-100, 0));
}

TEST(DeskGeometryTest, ZoomStepsAndControlWheel) {
  std::vector<double> in;
  DeskPanZoom z{{}, 1.0};
  for (int i = 0; i < 7; ++i) in.push_back((z = deskStepZoom(z.pan, true, z.zoom)).zoom);
  EXPECT_EQ(in, (std::vector<double>{1.25, 1.5625, 1.953125, 2.44140625, 3.0517578125, 3.814697265625, 4.0}));
  const double out[] = {3.2, 2.56, 2.048, 1.6384, 1.31072, 1.048576, 1.0};
  z = {{30, 30}, 4.0};
  for (double want : out) {
    z = deskStepZoom(z.pan, false, z.zoom);
    EXPECT_NEAR(z.zoom, want, 1e-12);
  }
  EXPECT_EQ(z.pan, QPointF());  // zero once back at 1.0
  EXPECT_EQ(deskStepZoom({7, 7}, false, 2.0).pan, QPointF(7, 7));

  const DeskPanZoom wheel = deskCtrlWheelZoom({}, 2.0, 100, {500, 300}, {500, 300});
  EXPECT_NEAR(wheel.zoom, 2.0 * std::exp(-0.35), 1e-12);
  EXPECT_NEAR(wheel.zoom, 1.409, 1e-3);
  const DeskPanZoom about = deskCtrlWheelZoom({}, 1.0, -100, {500, 300}, {600, 300});
  EXPECT_NEAR(about.pan.x(), -100 * (about.zoom - 1.0), 1e-9);
  EXPECT_DOUBLE_EQ(deskCtrlWheelZoom({}, 1.0, 100, {}, {}).zoom, 1.0);
}

TEST(DeskGeometryTest, PanBoundsLeaveNoGap) {
  const QSizeF host(1920, 1080), view(1000, 636);
  EXPECT_EQ(deskPanBounds(host, view, 1.0), QPointF(0, 0));
  const QPointF at2 = deskPanBounds(host, view, 2.0);
  EXPECT_DOUBLE_EQ(at2.x(), 500);
  EXPECT_DOUBLE_EQ(at2.y(), (562.5 * 2 - 636) / 2);
  EXPECT_EQ(clampDeskPan({900, -900}, 500, 244.5), QPointF(500, -244.5));
}

TEST(DeskGeometryTest, FlingFromTwentyPixels) {
  QPointF velocity(0, 20);
  int steps = 0, pixels = 0;
  for (;;) {
    const FlingStep s = trackpadFlingStep(velocity);
    if (!s.step) break;
    if (steps == 0) {
      EXPECT_EQ(s.step->y(), 19);
    }
    steps++;
    pixels += s.step->y();
    velocity = s.velocity;
  }
  EXPECT_EQ(steps, 98);
  EXPECT_EQ(steps * 30, 2940);  // one step every 30 ms
  EXPECT_EQ(pixels, 568);
}

TEST(DeskGeometryTest, ZoomShortcutsWantCommandAlone) {
  const struct {
    const char* what;
    ZoomKeyPress press;
    std::optional<DeskZoomAction> want;
  } cases[] = {
      {"Command =", {Qt::Key_Equal, false, true}, DeskZoomAction::kZoomIn},
      {"Command keypad +", {Qt::Key_Plus, true, true}, DeskZoomAction::kZoomIn},
      {"Command -", {Qt::Key_Minus, false, true}, DeskZoomAction::kZoomOut},
      {"Command 0", {Qt::Key_0, false, true}, DeskZoomAction::kReset},
      {"Command Shift =", {Qt::Key_Equal, false, true, false, true}, std::nullopt},
      {"Command Shift +", {Qt::Key_Plus, false, true, false, true}, DeskZoomAction::kZoomIn},
      {"Command Alt =", {Qt::Key_Equal, false, true, true}, std::nullopt},
      {"Control = stays the host's", {Qt::Key_Equal, false, false, false, false, true}, std::nullopt},
      {"Command Control =", {Qt::Key_Equal, false, true, false, false, true}, std::nullopt},
      {"Command A", {Qt::Key_A, false, true}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(deskZoomShortcut(c.press), c.want) << c.what;
}

TEST(DeskGeometryTest, SwapHoldsForAppleHostsAndKeepsThePage) {
  for (const char* os : {"macos", "Darwin", "iOS"}) EXPECT_TRUE(shouldSwapCmdCtrl(os)) << os;
  for (const char* os : {"windows", "linux", ""}) EXPECT_FALSE(shouldSwapCmdCtrl(os)) << os;
  EXPECT_EQ(swapCmdCtrlUsage(kKeyboardPage | 224), kKeyboardPage | 227);
  EXPECT_EQ(swapCmdCtrlUsage(231), 228u);
  EXPECT_EQ(swapCmdCtrlUsage(kKeyboardPage | 225), kKeyboardPage | 225);
  EXPECT_EQ(modifierName(kKeyboardPage | 230), "alt");
  EXPECT_EQ(modifierName(227), "cmd");
  EXPECT_EQ(modifierName(kKeyboardPage | 4), "");
  EXPECT_EQ(orderKeyReleases({kKeyboardPage | 225, kKeyboardPage | 4, kKeyboardPage | 224, kKeyboardPage | 40}),
            (std::vector<uint32_t>{kKeyboardPage | 4, kKeyboardPage | 40, kKeyboardPage | 224, kKeyboardPage | 225}));
  EXPECT_EQ(deskLockMask(true, false, true), 0x5);
}

TEST(DeskGeometryTest, EvdevTableAgreesWithTheKernelsCodes) {
  const struct {
    uint32_t evdev;
    uint32_t usage;
  } cases[] = {
      {KEY_A, 4},         {KEY_Z, 29},          {KEY_1, 30},           {KEY_0, 39},         {KEY_ENTER, 40},
      {KEY_ESC, 41},      {KEY_BACKSPACE, 42},  {KEY_TAB, 43},         {KEY_SPACE, 44},     {KEY_MINUS, 45},
      {KEY_EQUAL, 46},    {KEY_GRAVE, 53},      {KEY_CAPSLOCK, 57},    {KEY_F1, 58},        {KEY_F12, 69},
      {KEY_SYSRQ, 70},    {KEY_SCROLLLOCK, 71}, {KEY_PAUSE, 72},       {KEY_INSERT, 73},    {KEY_HOME, 74},
      {KEY_PAGEUP, 75},   {KEY_DELETE, 76},     {KEY_END, 77},         {KEY_PAGEDOWN, 78},  {KEY_RIGHT, 79},
      {KEY_LEFT, 80},     {KEY_DOWN, 81},       {KEY_UP, 82},          {KEY_NUMLOCK, 83},   {KEY_KPSLASH, 84},
      {KEY_KPENTER, 88},  {KEY_KP1, 89},        {KEY_KP0, 98},         {KEY_KPDOT, 99},     {KEY_102ND, 100},
      {KEY_COMPOSE, 101}, {KEY_F13, 104},       {KEY_F24, 115},        {KEY_MUTE, 127},     {KEY_LEFTCTRL, 224},
      {KEY_LEFTSHIFT, 225}, {KEY_LEFTALT, 226}, {KEY_LEFTMETA, 227},   {KEY_RIGHTCTRL, 228}, {KEY_RIGHTSHIFT, 229},
      {KEY_RIGHTALT, 230}, {KEY_RIGHTMETA, 231}, {KEY_BACKSLASH, 49},  {KEY_SEMICOLON, 51}, {KEY_SLASH, 56},
  };
  for (const auto& c : cases) EXPECT_EQ(hidUsageForEvdev(c.evdev), c.usage) << "evdev " << c.evdev;
  // Every known code names a usage of its own.
  std::set<uint32_t> seen;
  for (uint32_t code = 0; code < 256; ++code) {
    if (const std::optional<uint32_t> u = hidUsageForEvdev(code)) {
      EXPECT_TRUE(seen.insert(*u).second) << code;
    }
  }
  EXPECT_EQ(hidUsageForX11ScanCode(KEY_C + 8), kKeyboardPage | 6);
  EXPECT_FALSE(hidUsageForX11ScanCode(3));
  EXPECT_FALSE(hidUsageForEvdev(KEY_RESERVED));
}

TEST(DeskGeometryTest, FittingPasses) {
  const std::optional<FitWorkArea> area = FitWorkArea::FromVisible(0, 0, 1440, 900);
  ASSERT_TRUE(area);
  // A 1080p video on 1440×900, window 1000×680 with 44 of bar: one pass.
  const FitPass big = planFitPass({1000, 680}, {1000, 636}, {1920, 1080}, area, {220, 110});
  EXPECT_TRUE(big.settled);
  EXPECT_EQ(big.flags, (std::vector<std::string>{"shrink-settled", "resized", "positioned"}));
  EXPECT_NEAR(big.want.width(), 1428, 1e-9);
  EXPECT_NEAR(big.want.height(), 803.25, 1e-9);
  EXPECT_EQ(big.newOuter, QSizeF(1428, 803.25 + 44));
  EXPECT_EQ(*big.moveTo, QPointF(6, (900 - 847.25) / 2));

  // Within 1.5 px nothing changes; a window on the area is not moved.
  const FitPass near = planFitPass({1000, 680}, {999, 636}, {1000, 637}, area, {100, 100});
  EXPECT_EQ(near.flags, (std::vector<std::string>{"unchanged"}));
  EXPECT_FALSE(near.moveTo);
  const FitPass off = planFitPass({1000, 680}, {999, 636}, {1000, 637}, area, {-30, 100});
  EXPECT_EQ(off.flags, (std::vector<std::string>{"unchanged", "positioned"}));

  const FitPass blind = planFitPass({1000, 680}, {1000, 636}, {1280, 720}, std::nullopt, {0, 0});
  EXPECT_EQ(blind.flags, (std::vector<std::string>{"no-workarea", "unchanged"}));
  EXPECT_FALSE(FitWorkArea::FromVisible(0, 0, 0, 900));

  EXPECT_TRUE(fitMatches({1280.4, 720}, {1280, 721.4}));
  EXPECT_FALSE(fitMatches({1281.5, 720}, {1280, 720}));
  EXPECT_EQ(shownVideoFlag({1000, 636}, {1920, 1080}), "vid=1000x563+0+37");
  EXPECT_EQ(shownVideoFlag({1000, 400}, {1920, 1080}), "vid=711x400+144+0");
  EXPECT_EQ(roundAway(-2.5), -3);
}

}  // namespace
}  // namespace velmora::desk
