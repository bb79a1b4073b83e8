// What the viewer sends for pointer, wheel, trackpad and keys, against the
// scripted session (1920×1080 in a 1000×636 video area: the picture is
// 1000×562.5, 36.75 below the area's top).
#include <gtest/gtest.h>

#include <QLineEdit>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "app/ui/desk/desk_test_util.h"

namespace velmora::desk {
namespace {

using bridge::testing::FakeReply;
using namespace std::chrono_literals;

constexpr double kScale = 1000.0 / 1920.0;
constexpr double kTop = (636 - 562.5) / 2;

// The area point showing host pixel (x, y).
QPointF L(double x, double y) { return {x * kScale, kTop + y * kScale}; }

DeskPointerEvent Mouse(QPointF local, int buttons) { return {0, PointerKind::kMouse, local, local, buttons}; }
DeskPointerEvent Touch(int id, QPointF local, int buttons = kPrimaryButton) {
  return {id, PointerKind::kTouch, local, local, buttons};
}

// "ev btn @x,y" with host pixels rounded, or the message's own JSON for
// other kinds.
std::vector<std::string> Brief(const std::vector<util::Json>& sent) {
  std::vector<std::string> out;
  for (const util::Json& m : sent) {
    if (m["t"] == "hid.mouse") {
      out.push_back(m["ev"].get<std::string>() + " " + std::to_string(m["btn"].get<int>()) + " @" +
                    std::to_string(std::lround(m["x"].get<double>())) + "," +
                    std::to_string(std::lround(m["y"].get<double>())));
    } else {
      out.push_back(util::DumpJson(m));
    }
  }
  return out;
}
using Lines = std::vector<std::string>;

struct DeskInputTest : test::DeskPageFixture {
  void OpenSession(const std::string& os = "linux", const std::string& platform = "linux") {
    fake.Script("deskStreamConnect", {FakeReply::Text(util::DumpJson(
                                         {{"ok", true}, {"sessionId", 1}, {"textureId", 42}, {"width", 1920},
                                          {"height", 1080}, {"platform", platform}, {"fileRecv", true}}))});
    Open(os);
    ASSERT_TRUE(page->state()._session);
    ASSERT_EQ(page->state()._viewSize, QSizeF(1000, 636));
    Sent();
  }
  Lines Out() { return Brief(Sent()); }
};

TEST_F(DeskInputTest, PressesReleasesAndMoves) {
  OpenSession();
  auto& p = *page;
  p._handleEnter(Mouse(L(960, 540), 0));
  p._onPointerDown(Mouse(L(960, 540), kPrimaryButton));
  EXPECT_EQ(Out(), (Lines{"move 0 @960,540", "down 0 @960,540"}));
  p._onPointerUp(Mouse(L(960, 540), 0));
  p._onPointerDown(Mouse(L(100, 100), kPrimaryButton));
  EXPECT_EQ(Out(), (Lines{"up 0 @960,540", "down 0 @100,100"}));  // no second move
  // Right pressed while left is held, then a drag: the down comes with the move.
  p._onPointerMove(Mouse(L(110, 100), kPrimaryButton | kSecondaryButton));
  EXPECT_EQ(Out(), (Lines{"down 1 @110,100", "move 0 @110,100"}));
  p._onPointerUp(Mouse(L(110, 100), kPrimaryButton));
  p._onPointerUp(Mouse(L(110, 100), 0));
  EXPECT_EQ(Out(), (Lines{"up 1 @110,100"}));  // the second release had no press left

  // Both held at the press: secondary; releases name what went up.
  p._onPointerDown(Mouse(L(50, 50), kPrimaryButton | kSecondaryButton));
  p._onPointerUp(Mouse(L(50, 50), kPrimaryButton));
  EXPECT_EQ(Out(), (Lines{"down 1 @50,50", "up 1 @50,50"}));
}

TEST_F(DeskInputTest, TheLetterboxAndLeavingTheArea) {
  OpenSession();
  auto& p = *page;
  p._handleEnter(Mouse(L(10, 10), 0));
  p._onPointerDown(Mouse({500, 10}, kPrimaryButton));  // in the bar above the picture
  EXPECT_EQ(Out(), Lines{});
  EXPECT_FALSE(p.videoArea()->hasFocus());
  p._onPointerHover(Mouse({500, 10}, 0));
  EXPECT_EQ(Out(), (Lines{"move 0 @960,0"}));  // clamped onto the edge

  p._onPointerDown(Mouse(L(5, 300), kPrimaryButton));
  p._onPointerUp(Mouse({500, 630}, 0));  // released in the bar: no up
  EXPECT_EQ(Out(), (Lines{"down 0 @5,300"}));
  p._onPointerMove(Mouse(L(5, 300), kPrimaryButton));
  Sent();
  p._handleExit({});
  EXPECT_EQ(Out(), (Lines{"up 0 @5,300", "move 0 @0,300"}));  // every held button, then the nearest edge

  p._handleEnter(Mouse({0, kTop}, 0));
  p._onPointerHover(Mouse({0, kTop}, 0));
  p._handleExit({});
  EXPECT_EQ(Out(), (Lines{"move 0 @0,0", "move 0 @0,0"}));  // a corner's diagonal stays put
}

TEST_F(DeskInputTest, MiddleButtonClicksAtZoomOneAndPansWhenZoomed) {
  OpenSession();
  auto& p = *page;
  p._handleEnter(Mouse(L(960, 540), 0));
  p._onPointerDown(Mouse(L(960, 540), kMiddleButton));
  p._onPointerUp(Mouse(L(960, 540), 0));
  EXPECT_EQ(Out(), (Lines{"move 0 @960,540", "down 2 @960,540", "up 2 @960,540"}));

  p._stepZoom(true);
  p._stepZoom(true);
  p._stepZoom(true);  // 1.953125
  p._onPointerDown({0, PointerKind::kMouse, L(960, 540), {500, 300}, kMiddleButton});
  EXPECT_EQ(p.videoArea()->cursor().shape(), Qt::ClosedHandCursor);
  p._onPointerMove({0, PointerKind::kMouse, L(960, 540), {540, 320}, kMiddleButton});
  EXPECT_EQ(p.state()._pan, QPointF(40, 20));
  p._onPointerUp({0, PointerKind::kMouse, L(960, 540), {540, 320}, 0});
  EXPECT_FALSE(p.state()._middlePanPointer);
  EXPECT_EQ(Out(), Lines{});
}

TEST_F(DeskInputTest, OnlyAFingerHeldStillBecomesASecondaryPress) {
  OpenSession();
  auto& p = *page;
  p._onPointerDown(Touch(1, L(400, 400)));
  Advance(500ms);
  p._onPointerUp(Touch(1, L(400, 400), 0));
  EXPECT_EQ(Out(), (Lines{"move 0 @400,400", "down 0 @400,400", "down 1 @400,400", "up 1 @400,400"}));

  p._onPointerDown(Touch(2, L(400, 400)));
  Advance(300ms);
  p._onPointerUp(Touch(2, L(400, 400), 0));
  Advance(1s);
  EXPECT_EQ(Out(), (Lines{"down 0 @400,400", "up 0 @400,400"}));

  p._onPointerDown(Mouse(L(400, 400), kPrimaryButton));
  Advance(600ms);
  p._onPointerUp(Mouse(L(400, 400), 0));
  EXPECT_EQ(Out(), (Lines{"down 0 @400,400", "up 0 @400,400"}));  // a held mouse stays primary

  // A second finger releases the first one's button; nothing while both are down.
  p._onPointerDown(Touch(3, L(100, 100)));
  p._onPointerDown(Touch(4, L(300, 100)));
  p._onPointerMove(Touch(3, L(120, 100)));
  p._onPointerUp(Touch(4, L(300, 100), 0));
  EXPECT_EQ(Out(), (Lines{"down 0 @100,100", "up 0 @100,100"}));
}

TEST_F(DeskInputTest, ViewOnlySendsNoInputAndKeepsTheLocalCursor) {
  prefs->setDeskViewOnly(true);
  Run();
  OpenSession();
  auto& p = *page;
  bridge::DeskStreamCursor c;
  c.ok = c.have = c.visible = true;
  c.id = 3;
  p._handleEnter(Mouse(L(1, 1), 0));
  p._onPointerDown(Mouse(L(960, 540), kPrimaryButton));
  p._onPointerUp(Mouse(L(960, 540), 0));
  p._onKeyEvent({KeyPhase::kPress, kKeyboardPage | 4, {}});
  p._tapKey(43);
  EXPECT_EQ(Out(), Lines{});
  EXPECT_FALSE(p.state()._hideLocalCursor);
  EXPECT_TRUE(channel::Bool(fake.CallsOf("deskStreamConnect")[0].arguments, "viewOnly"));
  // The zoom shortcuts still work.
  EXPECT_TRUE(p._onKeyEvent({KeyPhase::kPress, kKeyboardPage | 46, {Qt::Key_Equal, false, true}}));
  EXPECT_DOUBLE_EQ(p.state()._zoom, 1.25);
}

TEST_F(DeskInputTest, AHostDisplayChangeRemapsWithoutReconnecting) {
  OpenSession();
  fake.Script("deskStreamStats", {FakeReply::Text(util::DumpJson(
                                     {{"ok", true}, {"width", 1920}, {"height", 1080}, {"hidWidth", 3840},
                                      {"hidHeight", 2160}}))});
  Advance(1s);
  page->_onPointerHover(Mouse(L(960, 540), 0));
  EXPECT_EQ(Out(), (Lines{"move 0 @1920,1080"}));
  EXPECT_EQ(Calls("deskStreamConnect"), 1u);
}

TEST_F(DeskInputTest, WheelLinesAxesAndControlZoom) {
  OpenSession();
  auto& p = *page;
  for (int i = 0; i < 3; ++i) p._onPointerSignal({L(500, 500), {0, 15}, false});
  EXPECT_EQ(Out(), (Lines{R"({"t":"hid.scroll","dx":0.0,"dy":1.0})"}));
  p._onPointerSignal({L(500, 500), {30, 10}, false});
  p._onPointerSignal({L(500, 500), {10, 10}, false});  // 10 plus the 5 kept: no line yet
  p._onPointerSignal({L(500, 500), {0, 25}, false});
  EXPECT_EQ(Out(), (Lines{R"({"t":"hid.scroll","dx":0.0,"dy":1.0})"}));
  p._onPointerSignal({{500, 5}, {0, 400}, false});  // over the bar: dropped
  EXPECT_EQ(Out(), Lines{});

  p._stepZoom(true);
  p._stepZoom(true);
  p._stepZoom(true);
  p._stepZoom(true);  // 2.44…
  p._resetView();
  p._onPointerSignal({{500, 318}, {0, -198.0}, true});  // e^(0.693) ≈ 2 at the centre
  EXPECT_NEAR(p.state()._zoom, 2.0, 0.002);
  p._onPointerSignal({{500, 318}, {0, 100}, true});
  EXPECT_NEAR(p.state()._zoom, 1.409, 0.002);
  EXPECT_EQ(Out(), Lines{});
}

TEST_F(DeskInputTest, TrackpadTowardsWindowsScrollsLinesOnceDecided) {
  OpenSession("windows", "windows");
  auto& p = *page;
  p._onPointerPanZoomStart(L(500, 500), false);
  for (int i = 1; i <= 10; ++i) p._onPointerPanZoomUpdate({L(500, 500), {0, 10.0 * i}, {0, 10}, 1.0});
  p._onPointerPanZoomEnd();
  Advance(1s);
  EXPECT_EQ(Out(), (Lines{R"({"t":"hid.scroll","dx":0.0,"dy":1.0})", R"({"t":"hid.scroll","dx":0.0,"dy":1.0})"}));
}

TEST_F(DeskInputTest, TrackpadTowardsAMacSendsPixelsAndFlings) {
  OpenSession("macos", "darwin");
  auto& p = *page;
  p._onPointerPanZoomStart(L(500, 500), false);
  for (int i = 1; i <= 10; ++i) p._onPointerPanZoomUpdate({L(500, 500), {0, 10.0 * i}, {0, 10}, 1.0});
  EXPECT_EQ(Out(), Lines(9, R"({"t":"hid.trackpad","dx":0,"dy":10})"));
  p._onPointerPanZoomEnd();
  Advance(30ms);
  EXPECT_EQ(Out(), (Lines{R"({"t":"hid.trackpad","dx":0,"dy":9})"}));
  Advance(60ms);
  EXPECT_EQ(Out().size(), 2u);
  p._onPointerPanZoomStart(L(500, 500), false);  // a new gesture stops the fling
  Advance(1s);
  EXPECT_EQ(Out(), Lines{});
}

TEST_F(DeskInputTest, TrackpadPansAZoomedViewAndPinchesWithinBounds) {
  OpenSession();
  auto& p = *page;
  p._onPointerSignal({{500, 318}, {0, -198.0}, true});  // zoom ≈ 2
  p._onPointerPanZoomStart({500, 318}, false);
  p._onPointerPanZoomUpdate({{500, 318}, {0, 20}, {0, 20}, 1.0});
  EXPECT_EQ(p.state()._trackpadMode, DeskTrackpadMode::kLocalPan);
  EXPECT_EQ(p.state()._pan, QPointF(0, 20));
  p._onPointerPanZoomEnd();
  p._onPointerPanZoomStart({500, 318}, true);  // Option held: the host scrolls
  p._onPointerPanZoomUpdate({{500, 318}, {0, 20}, {0, 20}, 1.0});
  EXPECT_EQ(p.state()._trackpadMode, DeskTrackpadMode::kRemoteScroll);
  p._onPointerPanZoomEnd();
  p._onPointerPanZoomStart({500, 318}, false);
  p._onPointerPanZoomUpdate({{500, 318}, {}, {}, 3.0});
  EXPECT_DOUBLE_EQ(p.state()._zoom, 4.0);
  p._onPointerPanZoomUpdate({{500, 318}, {}, {}, 0.1});
  EXPECT_DOUBLE_EQ(p.state()._zoom, 1.0);
  EXPECT_EQ(p.state()._pan, QPointF());
}

// Keys: u(x) is the physical usage of page 7.
constexpr uint32_t u(uint32_t id) { return kKeyboardPage | id; }
DeskKeyEvent Press(uint32_t id) { return {KeyPhase::kPress, u(id), {}}; }
DeskKeyEvent Release(uint32_t id) { return {KeyPhase::kRelease, u(id), {}}; }

// The host's OS is what its welcome says; the peer list's only stands in
// for a welcome without one.
TEST_F(DeskInputTest, ControlReachesAMacAsCommandAndOthersAsControl) {
  const struct {
    const char* os;
    const char* platform;
    std::string mode;
    uint32_t pressed;
    uint32_t wire;
    const char* name;
  } cases[] = {
      {"macos", "darwin", "", 224, 227, "cmd"},   {"windows", "windows", "", 224, 224, "ctrl"},
      {"linux", "linux", "", 224, 224, "ctrl"},   {"linux", "linux", "off", 227, 227, "cmd"},
      {"macos", "darwin", "on", 227, 224, "ctrl"}, {"linux", "linux", "on", 224, 227, "cmd"},
      {"linux", "darwin", "", 224, 227, "cmd"},   {"macos", "linux", "", 224, 224, "ctrl"},
      {"macos", "", "", 224, 227, "cmd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.os) + "/" + c.platform + " mode '" + c.mode + "'");
    page.reset();
    state::AppPrefs::setDeskSwapCmdCtrlMode(*store, c.mode);
    OpenSession(c.os, c.platform);
    auto& p = *page;
    p._onKeyEvent(Press(c.pressed));
    p._onKeyEvent(Press(6));  // C
    p._onKeyEvent(Release(6));
    p._onKeyEvent(Release(c.pressed));
    const std::string w = std::to_string(u(c.wire)), n = c.name;
    EXPECT_EQ(Brief(Sent()), (Lines{R"({"t":"hid.key","usb":)" + w + R"(,"ev":"down","mods":[")" + n + R"("]})",
                                    R"({"t":"hid.key","usb":458758,"ev":"down","mods":[")" + n + R"("],"lock":0})",
                                    R"({"t":"hid.key","usb":458758,"ev":"up","mods":[")" + n + R"("],"lock":0})",
                                    R"({"t":"hid.key","usb":)" + w + R"(,"ev":"up","mods":[]})"}));
  }
}

TEST_F(DeskInputTest, ACapsStrokeTogglesOnceWhateverItsLength) {
  OpenSession();
  auto& p = *page;
  locks.num = true;
  for (auto held : {20ms, 150ms}) {
    SCOPED_TRACE(held.count());
    const bool before = p.state()._capsLock;
    p._onKeyEvent(Press(57));
    Advance(held);
    p._onKeyEvent(Release(57));
    EXPECT_NE(p.state()._capsLock, before);
    const int lock = (before ? 0 : 1) | 2;
    EXPECT_EQ(Brief(Sent()),
              (Lines{R"({"t":"hid.key","usb":458809,"ev":"down","mods":[],"lock":)" + std::to_string(lock) + "}",
                     R"({"t":"hid.key","usb":458809,"ev":"up","mods":[],"lock":)" + std::to_string(lock) + "}"}));
    Advance(1s);
  }
}

TEST_F(DeskInputTest, RepeatsFocusLossAndTheZoomShortcut) {
  OpenSession();
  auto& p = *page;
  p._onKeyEvent(Press(4));
  p._onKeyEvent({KeyPhase::kRepeat, u(4), {}});
  p._onKeyEvent(Release(4));
  EXPECT_EQ(Brief(Sent()), (Lines{R"({"t":"hid.key","usb":458756,"ev":"down","mods":[],"lock":0})",
                                  R"({"t":"hid.key","usb":458756,"ev":"down","mods":[],"lock":0})",
                                  R"({"t":"hid.key","usb":458756,"ev":"up","mods":[],"lock":0})",
                                  R"({"t":"hid.key","usb":458756,"ev":"up","mods":[],"lock":0})"}));

  p._onKeyEvent(Press(225));
  p._onKeyEvent(Press(4));
  Sent();
  p._onKeyboardFocusChange(false);
  EXPECT_EQ(Brief(Sent()), (Lines{R"({"t":"hid.key","usb":458756,"ev":"up","mods":[]})",
                                  R"({"t":"hid.key","usb":458977,"ev":"up","mods":[]})"}));

  p._onKeyEvent(Press(227));  // Super, the viewer's Command
  Sent();
  EXPECT_TRUE(p._onKeyEvent({KeyPhase::kPress, u(46), {Qt::Key_Equal, false, true}}));
  EXPECT_EQ(Brief(Sent()), (Lines{R"({"t":"hid.key","usb":458979,"ev":"up","mods":[]})"}));
  EXPECT_DOUBLE_EQ(p.state()._zoom, 1.25);
  EXPECT_TRUE(p._onKeyEvent({KeyPhase::kPress, u(45), {Qt::Key_Minus, false, true}}));
  EXPECT_DOUBLE_EQ(p.state()._zoom, 1.0);
  EXPECT_EQ(p.state()._pan, QPointF());
}

TEST_F(DeskInputTest, KeyBarStickyModifiersApplyToOneKey) {
  OpenSession();
  auto& p = *page;
  p._toggleSticky(224);
  p._toggleSticky(225);
  p._tapKey(43);
  EXPECT_EQ(Brief(Sent()), (Lines{R"({"t":"hid.key","usb":224,"ev":"down","mods":[]})",
                                  R"({"t":"hid.key","usb":225,"ev":"down","mods":[]})",
                                  R"({"t":"hid.key","usb":43,"ev":"down","mods":["ctrl","shift"],"lock":0})",
                                  R"({"t":"hid.key","usb":43,"ev":"up","mods":["ctrl","shift"],"lock":0})",
                                  R"({"t":"hid.key","usb":224,"ev":"up","mods":[]})",
                                  R"({"t":"hid.key","usb":225,"ev":"up","mods":[]})"}));
  EXPECT_TRUE(p.state()._stickyMods.empty());
  p._tapKey(43);
  EXPECT_EQ(Sent().size(), 2u);
  p._sendCtrlAltDel();
  EXPECT_EQ(Brief(Sent()), (Lines{R"({"t":"hid.key","usb":224,"ev":"down","mods":[]})",
                                  R"({"t":"hid.key","usb":226,"ev":"down","mods":[]})",
                                  R"({"t":"hid.key","usb":76,"ev":"down","mods":["ctrl","alt"],"lock":0})",
                                  R"({"t":"hid.key","usb":76,"ev":"up","mods":["ctrl","alt"],"lock":0})",
                                  R"({"t":"hid.key","usb":226,"ev":"up","mods":[]})",
                                  R"({"t":"hid.key","usb":224,"ev":"up","mods":[]})"}));
  page.reset();
  OpenSession("windows", "windows");
  page->_sendCtrlAltDel();
  EXPECT_EQ(Brief(Sent()), (Lines{R"({"t":"hid.sas"})"}));
}

TEST_F(DeskInputTest, TypedTextGoesOutWhenTheCompositionEnds) {
  OpenSession();
  auto& p = *page;
  p._toggleSoftKeyboard();
  EXPECT_TRUE(p.state()._textInputMode);
  p._onImeValueChanged(QStringLiteral("´"), true);
  EXPECT_EQ(Out(), Lines{});
  p.imeCarrier()->setText(QStringLiteral("é"));
  EXPECT_EQ(Out(), (Lines{R"({"t":"hid.unicode","text":"é"})"}));
  EXPECT_TRUE(p.imeCarrier()->text().isEmpty());
}

}  // namespace
}  // namespace velmora::desk
