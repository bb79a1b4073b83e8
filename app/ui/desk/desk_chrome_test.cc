// The frame around the video: the full-screen toolbar's timing, full screen
// requests, the title bar without a session, the window's move and resize,
// and the drop target.
#include <gtest/gtest.h>

#include <QLabel>
#include <QApplication>
#include <QMouseEvent>

#include <chrono>

#include "app/ui/desk/desk_parts.h"
#include "app/ui/desk/desk_test_util.h"

namespace velmora::desk {
namespace {

using bridge::testing::FakeReply;
using namespace std::chrono_literals;

using DeskChromeTest = test::DeskPageFixture;

// Delivers the press straight to the given widget, with no hit testing, so a test has to find the
// right widget itself.
void LeftPress(QWidget* w, QPoint at) {
  QMouseEvent e(QEvent::MouseButtonPress, QPointF(at), w->mapToGlobal(QPointF(at)), Qt::LeftButton, Qt::LeftButton,
                Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// Steps the fixture's clock to 1 ms before each delay and then over it, which pins both the value
// and the side of the boundary. The calls go to _armToolbar and _disarmToolbar directly, so no
// pointer position is involved.
TEST_F(DeskChromeTest, TheFullScreenToolbarShowsAfter260AndHidesAfter1200) {
  Open();
  page->onWindowEnterFullScreen();
  EXPECT_TRUE(page->state()._fullScreen);
  EXPECT_FALSE(page->state()._toolbarVisible);
  EXPECT_EQ(page->titleBar()->parentWidget(), page->videoArea()->parentWidget());  // over the video
  page->_armToolbar();
  Advance(259ms);
  EXPECT_FALSE(page->state()._toolbarVisible);
  Advance(1ms);
  EXPECT_TRUE(page->state()._toolbarVisible);
  page->_disarmToolbar();
  Advance(1199ms);
  EXPECT_TRUE(page->state()._toolbarVisible);
  Advance(1ms);
  EXPECT_FALSE(page->state()._toolbarVisible);

  // Leaving within 260 ms cancels the show; an open menu holds the bar up.
  page->_armToolbar();
  Advance(100ms);
  page->_disarmToolbar();
  // Two seconds outlast both the 260 ms and the 1200 ms delay, so a show that had survived the
  // cancel would have been noticed.
  Advance(2s);
  EXPECT_FALSE(page->state()._toolbarVisible);
  page->_onBarMenuOpened();
  Advance(260ms);
  // With one menu counted as open this schedules no hide, and the bar is still out 5 s later.
  page->_disarmToolbar();
  Advance(5s);
  EXPECT_TRUE(page->state()._toolbarVisible);

  // Entering full screen with a menu open resets the count.
  page->onWindowEnterFullScreen();
  EXPECT_EQ(page->state()._openBarMenus, 0);
  page->_armToolbar();
  Advance(260ms);
  // The count is 0 again, so the hide runs although no close was ever reported for the earlier
  // menu.
  page->_disarmToolbar();
  Advance(1200ms);
  EXPECT_FALSE(page->state()._toolbarVisible);

  page->onWindowLeaveFullScreen();
  EXPECT_EQ(page->titleBar()->parentWidget(), page.get());
}

TEST_F(DeskChromeTest, AClickJustBelowTheTopEdgeReachesTheHostAndArmsTheToolbar) {
  Open();
  window.fullScreen = true;
  page->onWindowEnterFullScreen();
  page->resize(1000, 563);  // the 1920×1080 picture fills the screen to its top
  Run();
  // The result is dropped on purpose: what was sent while opening must not count towards the two
  // messages expected below.
  Sent();
  QWidget* video = page->videoArea();
  ASSERT_EQ(video->mapTo(page.get(), QPoint(0, 0)), QPoint(0, 0));  // the video fills the page
  // At y 2 the point lies in the 4-pixel strip that arms the toolbar and also on the picture, so
  // one position tests both effects.
  const QPointF at(500, 2);
  QMouseEvent move(QEvent::MouseMove, at, video->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(video, &move);
  QMouseEvent press(QEvent::MouseButtonPress, at, video->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(video, &press);
  Advance(260ms);
  EXPECT_TRUE(page->state()._toolbarVisible);
  const std::vector<util::Json> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["ev"], "move");
  EXPECT_EQ(sent[1]["ev"], "down");
  // The page is 1000 wide for a 1920-wide picture, a scale of 1.92, so y 2 arrives at the host as
  // about 3.84.
  EXPECT_NEAR(sent[1]["y"].get<double>(), 2 * 1920.0 / 1000, 0.5);
}

// The layout switches before the window is asked, so this checks that both the flag and the bar's
// parent come back. The second toggle shows that a refusal does not block a later request.
TEST_F(DeskChromeTest, AFailedFullScreenRequestRevertsToTheWindowedLayout) {
  Open();
  window.refuseFullScreen = true;
  page->_toggleFullScreen();
  EXPECT_FALSE(page->state()._fullScreen);
  EXPECT_EQ(page->titleBar()->parentWidget(), page.get());
  EXPECT_TRUE(page->titleBar()->isVisibleTo(page.get()));
  window.refuseFullScreen = false;
  page->_toggleFullScreen();
  EXPECT_TRUE(window.fullScreen);
  EXPECT_TRUE(page->state()._fullScreen);
}

TEST_F(DeskChromeTest, WithoutASessionTheBarShowsOnlyTheNameAndTakesNoDrops) {
  fake.Script("deskStreamConnect", {FakeReply::Text(R"({"ok":false,"error":"no route"})")});
  Open();
  EXPECT_EQ(page->titleBar()->actionCount(), 0);
  // Compares the fullText property, not the label's visible text.
  EXPECT_EQ(page->titleBar()->titleLabel()->property("fullText").toString(), "nodeb");
  EXPECT_FALSE(page->acceptsFileDrops());
  EXPECT_FALSE(page->acceptDrops());
}

TEST_F(DeskChromeTest, OnlyAHostThatTakesFilesMakesADropTarget) {
  Open();
  EXPECT_TRUE(page->acceptsFileDrops());  // the scripted host has fileRecv
  // The first page has to go before the new reply is scripted, so that the next Open connects
  // afresh.
  page.reset();
  // This reply opens a session but has no fileRecv, which separates a host that takes no files
  // from having no session at all.
  fake.Script("deskStreamConnect", {FakeReply::Text(R"({"ok":true,"sessionId":1,"width":800,"height":600})")});
  Open();
  ASSERT_TRUE(page->state()._session);
  EXPECT_FALSE(page->acceptsFileDrops());
  EXPECT_FALSE(page->acceptDrops());
}

TEST_F(DeskChromeTest, TheBarMovesTheWindowAndTheEdgesResizeIt) {
  Open();
  LeftPress(page->titleBar(), QPoint(300, 20));
  EXPECT_EQ(window.moves, 1);
  // Two pixels in from the right side and far from the corners, so the plain right edge should be
  // hit.
  QWidget* edge = page->childAt(998, 300);
  ASSERT_NE(dynamic_cast<ResizeEdge*>(edge), nullptr);
  LeftPress(edge, QPoint(2, 2));
  ASSERT_EQ(window.resizes.size(), 1u);
  EXPECT_EQ(window.resizes[0], Qt::Edges(Qt::RightEdge));
  page->onWindowMaximize();
  // childAt passes over hidden widgets, so the same point no longer finds a grip once the window
  // is maximised.
  EXPECT_EQ(dynamic_cast<ResizeEdge*>(page->childAt(998, 300)), nullptr);
}

}  // namespace
}  // namespace velmora::desk
