// File: app/ui/kit/controls_test.cc
#include <gtest/gtest.h>

#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/kit/badges.h"
#include "app/ui/kit/card_section.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/page_header.h"
#include "app/ui/kit/screenshot_test_util.h"
#include "app/ui/kit/tiles.h"
#include "app/util/fake_ui_clock.h"

namespace velmora::kit {
namespace {

// Drives the kit's controls in a window that never reaches the screen and checks what a user would
// get: clipboard, notices, texts, margins and pixels. KitWindowTest prepares the window with its
// texts and a notice host on a fake clock. Click sends a press and a release straight to a
// widget's centre, so neither a pointer nor an event loop is needed. The clipboard is shared by
// the whole process, so tests that look at it first write a known text.
void Click(QWidget* widget) {
  const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  QApplication::sendEvent(widget, &release);
}

// A window with texts and a notice host, as every screen has.
class KitWindowTest : public ::testing::Test {
 protected:
  KitWindowTest() : setup_(Brightness::kLight, "en") {
    setup_.Install(&window_);
    host_ = NoticeHost::Install(&window_, &clock_);
    window_.setAttribute(Qt::WA_DontShowOnScreen);
    window_.resize(365, 480);
    // The layout attaches itself to the window, which then owns it; tests reach it through
    // window_.layout() and hand over the widgets they add.
    new QVBoxLayout(&window_);
  }

  // Members are destroyed from last to first, so the window and the widgets it owns go before the
  // clock that was passed to the notice host.
  ShotSetup setup_;
  util::FakeUiClock clock_;
  QWidget window_;
  NoticeHost* host_;
};

TEST_F(KitWindowTest, EmptyCopyableTileShowsADashAndIgnoresClicks) {
  QGuiApplication::clipboard()->setText("before");
  auto* tile = new CopyableTile("Address", "", false);
  window_.layout()->addWidget(tile);
  window_.show();
  EXPECT_EQ(tile->valueLabel()->text(), QString(QChar(0x2014)));
  EXPECT_EQ(tile->copyIcon(), nullptr);
  // The dash only stands in for the missing value on screen. A click must neither copy it nor
  // announce a copy.
  Click(tile);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
  EXPECT_EQ(host_->current(), nullptr);
}

TEST_F(KitWindowTest, CopyableTileCopiesTheValueAndSaysSo) {
  auto* tile = new CopyableTile("Address", "100.64.0.7", true);
  window_.layout()->addWidget(tile);
  window_.show();
  // A tile with a value has the icon that the empty tile lacks.
  ASSERT_NE(tile->copyIcon(), nullptr);
  EXPECT_EQ(tile->valueLabel()->font().family(), "monospace");
  // The same result is expected from each way, including a click that lands on the child label
  // instead of on the row itself.
  const struct {
    const char* how;
    std::function<void()> act;
  } ways[] = {
      {"click on the row", [tile] { Click(tile); }},
      {"click on the value", [tile] { Click(tile->valueLabel()); }},
      {"Enter",
       [tile] {
         QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
         QApplication::sendEvent(tile, &enter);
       }},
  };
  for (const auto& way : ways) {
    // Clipboard and notice are reset before each way, so a result left by the previous one cannot
    // make this one pass.
    QGuiApplication::clipboard()->setText("before");
    host_->Clear();
    way.act();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "100.64.0.7") << way.how;
    ASSERT_NE(host_->current(), nullptr) << way.how;
    EXPECT_EQ(host_->current()->findChild<QLabel*>()->text(), "Copied Address") << way.how;
  }
}

TEST_F(KitWindowTest, CardSectionHeadingNeedsATitle) {
  const struct {
    std::optional<QString> title;
    std::optional<QString> subtitle;
    bool heading;
    QStringList texts;  // what the heading shows
  } rows[] = {
      {std::nullopt, "Only a subtitle", false, {}},
      {"Network", std::nullopt, true, {"NETWORK"}},
      {"Network", "", true, {"NETWORK"}},
      {"Network", "Routes and exit nodes", true, {"NETWORK", "Routes and exit nodes"}},
  };
  for (const auto& row : rows) {
    // The section takes over the label created here and deletes it at the end of the round, as the
    // section itself lives on the stack.
    CardSection section({.title = row.title, .subtitle = row.subtitle, .child = new QLabel("row")});
    ASSERT_EQ(section.heading() != nullptr, row.heading) << row.title.value_or("-").toStdString();
    EXPECT_EQ(section.card()->property(kRoleProperty).toString(), "card");
    QStringList shown;
    if (section.heading()) {
      for (QLabel* label : section.heading()->findChildren<QLabel*>()) shown << label->text();
    }
    EXPECT_EQ(shown, row.texts);
    // Nothing outside the card but the heading.
    int outside = 0;
    // Counts the labels the card does not hold. For the row with only a subtitle this must be 0,
    // which shows that the subtitle was not created and merely hidden.
    for (QLabel* label : section.findChildren<QLabel*>()) outside += !section.card()->isAncestorOf(label);
    EXPECT_EQ(outside, row.texts.size());
  }
}

TEST_F(KitWindowTest, PageHeaderFollowsTheWindowWidth) {
  auto* holder = new QWidget;
  holder->setFixedWidth(300);  // the header's own width does not count
  auto* header = new PageHeader({.title = "Devices", .subtitle = "Your network"}, holder);
  window_.layout()->addWidget(holder);
  window_.show();
  // 719 and 720 lie on the two sides of the switch to the wide form, and 365 after 720 shows that
  // the header also switches back.
  const struct {
    int window_width;
    bool wide;
    int title_pixels;
    QMargins padding;
  } rows[] = {
      {719, false, 22, QMargins(16, 20, 12, 12)},
      {720, true, 24, QMargins(24, 24, 24, 16)},
      {365, false, 22, QMargins(16, 20, 12, 12)},
  };
  for (const auto& row : rows) {
    window_.resize(row.window_width, 480);
    // No events are pumped after the resize, so the header has to follow the window within the
    // resize itself.
    EXPECT_EQ(header->wide(), row.wide) << row.window_width;
    EXPECT_EQ(header->titleLabel()->font().pixelSize(), row.title_pixels) << row.window_width;
    EXPECT_EQ(header->layout()->contentsMargins(), row.padding) << row.window_width;
  }
  // A padding given by the caller replaces the one chosen by width. This header has no parent, so
  // it must also work outside the prepared window.
  PageHeader padded({.title = "Files", .padding = QMargins(1, 2, 3, 4)});
  EXPECT_EQ(padded.layout()->contentsMargins(), QMargins(1, 2, 3, 4));
}

TEST_F(KitWindowTest, PillCutsItsLabelWithinItsMaximumWidth) {
  Pill wide_pill({.label = "Exit node", .color = QColor(0xFF4361D3), .icon = Icon::kLink});
  // At its own size hint the pill must show the label whole; the spare pixel in the hint is there
  // for this.
  wide_pill.resize(wide_pill.sizeHint());
  EXPECT_EQ(wide_pill.shownLabel(), "Exit node");
  Pill narrow({.label = "A rather long device name", .color = QColor(0xFF4361D3), .icon = Icon::kLink,
               .maxWidth = 80});
  narrow.resize(narrow.sizeHint());
  EXPECT_LE(narrow.width(), 80);
  // Of the 80 px, 49 remain for the text, too few for this label, so it must end in the ellipsis
  // character.
  EXPECT_TRUE(narrow.shownLabel().endsWith(QChar(0x2026))) << narrow.shownLabel().toStdString();
}

TEST_F(KitWindowTest, StatusDotGlowsInItsColour) {
  StatusDot dot(QColor(0xFF22C55E), 10);
  QImage image(dot.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  dot.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);  // without a window's background
  const QPoint centre = image.rect().center();
  // Setting the alpha bits on the left compares the colour alone.
  EXPECT_EQ(image.pixel(centre) | 0xFF000000, 0xFF22C55Eu);
  // Just past the circle, the glow: the colour, faint but not gone.
  const QColor glow = QColor::fromRgba(image.pixel(centre.x() + 6 + 1, centre.y()));
  // The widget is 24 px wide, and this pixel lies about 6.5 px from its middle: outside the
  // circle's radius of 5 and inside the glow's 11.5. The glow starts at 0.35 opacity, so its alpha
  // stays well below 0x80.
  EXPECT_GT(glow.alpha(), 0);
  EXPECT_LT(glow.alpha(), 0x80);
  // The corner is about 16 px from the middle, beyond the end of the glow, so nothing may be
  // painted there.
  EXPECT_EQ(QColor::fromRgba(image.pixel(0, 0)).alpha(), 0);
}

}  // namespace
}  // namespace velmora::kit
