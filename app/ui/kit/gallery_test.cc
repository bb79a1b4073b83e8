// File: app/ui/kit/gallery_test.cc
//
// Every control of the kit on two pages ("controls" with an error notice,
// "actions" with an information notice), the bottom sheet over the second
// ("sheet") and the confirmation dialog ("confirm"), shot at the smallest
// window (365×480) and a wide one (760×620), light and dark, in English and
// Chinese, into shots/ for review; pixels of a filled button, a card's
// border, the switches, the focused field, the notices and the scrim are
// checked against the theme's roles.
#include <gtest/gtest.h>

#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/kit/app_insets.h"
#include "app/ui/kit/badges.h"
#include "app/ui/kit/bottom_sheet.h"
#include "app/ui/kit/card_section.h"
#include "app/ui/kit/confirm_dialog.h"
#include "app/ui/kit/find_scope.h"
#include "app/ui/kit/info_placeholder.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/page_header.h"
#include "app/ui/kit/screenshot_test_util.h"
#include "app/ui/kit/switch.h"
#include "app/ui/kit/tiles.h"
#include "app/util/fake_ui_clock.h"

namespace velmora::kit {
namespace {

// The window owns the widgets; the pointers below only mark those whose pixels are checked and are
// valid as long as it lives. A page sets just the ones it has: card on the controls page, the
// button and switches on the actions page.
struct Page {
  std::unique_ptr<QWidget> window;
  QFrame* card = nullptr;
  QPushButton* filled = nullptr;
  Switch* on = nullptr;
  Switch* off = nullptr;
};

QPushButton* Button(const QString& text, const char* kind) {
  auto* button = new QPushButton(text);
  // A null kind leaves the property unset, which gives the button's default look.
  if (kind) button->setProperty(kKindProperty, kind);
  return button;
}

// Creates the window in `page` and returns the layout for the page's own content, below the
// header. The header spans the full width; only the content is indented by the gutter, which
// depends on the window's width.
QVBoxLayout* NewPage(Page& page, const ShotSetup& setup, int width) {
  page.window = std::make_unique<QWidget>();
  page.window->setAutoFillBackground(true);
  setup.Install(page.window.get());
  auto* column = new QVBoxLayout(page.window.get());
  const int gutter = static_cast<int>(AppInsets::horizontalGutter(width));
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  auto* body = new QVBoxLayout;
  body->setContentsMargins(gutter, 0, gutter, 16);
  body->setSpacing(16);
  const l10n::AppLocalizations& l = setup.texts();
  column->addWidget(new PageHeader({.title = l.connectTitle(),
                                    .subtitle = l.connectSubtitle(),
                                    .actions = {NewIconButton(Icon::kMoreVert, 20)}}));
  // The stretch gives the body all height the header does not need.
  column->addLayout(body, 1);
  return body;
}

Page ControlsPage(const ShotSetup& setup, int width) {
  Page page;
  QVBoxLayout* body = NewPage(page, setup, width);
  const l10n::AppLocalizations& l = setup.texts();
  auto* rows = new QWidget;
  auto* list = new QVBoxLayout(rows);
  list->setContentsMargins(0, 0, 0, 0);
  // No spacing, so the dividers sit directly between the rows.
  list->setSpacing(0);
  list->addWidget(new CopyableTile(l.heroDetailDnsName(), "laptop.corvnet.example", true));
  list->addWidget(new RowDivider);
  // An empty value, to show the tile with nothing to copy.
  list->addWidget(new CopyableTile(l.heroDetailProxy(), "", false));
  list->addWidget(new RowDivider);
  list->addWidget(new KeyValueTile({Icon::kLink, l.heroDetailExitNode(), "desk-01", false, false}));
  list->addWidget(new KeyValueTile({Icon::kDns, l.heroDetailRelay(), "fra · 24 ms", true, true}));
  auto* section = new CardSection({.title = l.sectionPreferences(), .subtitle = l.quickActionDevicesHint(),
                                   .trailing = Button(l.actionSave(), "text"), .child = rows});
  // The test needs the inner card, not the section, because it samples the card's border and fill.
  page.card = section->card();
  body->addWidget(section);
  auto* marks = new QHBoxLayout;
  marks->setSpacing(8);
  // QColor built from a plain number ignores the alpha byte and is opaque; fromRgba, used for the
  // roles below, keeps it.
  marks->addWidget(new StatusDot(QColor(0xFF22C55E), 10));
  marks->addWidget(new Pill({l.stateConnected(), QColor(0xFF22C55E), Icon::kCheckCircle}));
  marks->addWidget(new Pill({l.stateError(), QColor::fromRgba(CurrentRoles().error), Icon::kError}));
  marks->addWidget(new Pill({l.quickActionFilesHint(), QColor::fromRgba(CurrentRoles().primary), Icon::kFolder, 120}));
  marks->addStretch(1);
  body->addLayout(marks);
  auto* field = new QLineEdit;  // a hint in an empty field
  field->setPlaceholderText(l.heroDetailDnsName());
  body->addWidget(field);
  body->addStretch(1);
  return page;
}

// Unlike ControlsPage, this installs the notice host itself, so the caller must pass a clock that
// outlives the window.
Page ActionsPage(const ShotSetup& setup, int width, util::UiClock& clock) {
  Page page;
  QVBoxLayout* body = NewPage(page, setup, width);
  const l10n::AppLocalizations& l = setup.texts();
  auto* buttons = new QHBoxLayout;
  page.filled = Button(l.actionConnect(), "filled");
  buttons->addWidget(page.filled);
  buttons->addWidget(Button(l.actionCancel(), "outlined"));
  buttons->addWidget(Button(l.actionRetry(), nullptr));
  buttons->addStretch(1);
  body->addLayout(buttons);
  auto* danger = new QHBoxLayout;
  danger->addWidget(Button(l.actionDisconnect(), "danger"));
  auto* disabled = Button(l.actionSave(), "filled");
  // Same kind as the first button, so the shot shows the filled look both enabled and disabled.
  disabled->setEnabled(false);
  danger->addWidget(disabled);
  danger->addStretch(1);
  page.on = new Switch;
  page.on->setChecked(true);
  // Left unchecked, as the thumb colour checked later is that of a switch that is off.
  page.off = new Switch;
  auto* toggles = new QHBoxLayout;
  toggles->addWidget(page.on);
  toggles->addWidget(page.off);
  toggles->addStretch(1);
  body->addLayout(danger);
  body->addLayout(toggles);
  auto* focused = new QLineEdit("laptop");
  // The test finds the field by this name, both to focus it and to measure it.
  focused->setObjectName("focused");
  body->addWidget(focused);
  body->addWidget(new InfoPlaceholder(Icon::kInbox, l.bigCopyStopped(), l.subCopyStarting()), 1);
  NoticeHost::Install(page.window.get(), &clock);
  return page;
}

// One run of the gallery. The same four values select the theme and texts, size the shots and form
// the test's name.
struct GalleryCase {
  int width;
  int height;
  Brightness brightness;
  const char* language;
};

class GalleryTest : public ::testing::TestWithParam<GalleryCase> {};

TEST_P(GalleryTest, EveryControlInBothThemesAndLanguages) {
  const GalleryCase& c = GetParam();
  const ShotSetup setup(c.brightness, c.language);
  const ThemeRoles& roles = themeRoles(c.brightness);

  // Declared before both pages and so destroyed after them, since their notice hosts are given its
  // address.
  util::FakeUiClock clock;
  Page controls = ControlsPage(setup, c.width);
  NoticeHost::Install(controls.window.get(), &clock);
  showErrorSnackBar(controls.window.get(), setup.texts().launchOnStartupFailed());
  // Taken before the shot, while the notice just shown is the current one.
  QFrame* error_notice = NoticeHost::Of(controls.window.get())->current();
  // Nothing here resizes the window; the size goes to TakeShot, and the rectangles are measured
  // only after it has run.
  const QImage controls_shot =
      TakeShot(*controls.window, {"gallery", "controls", c.width, c.height, c.brightness, c.language});
  // The card's top edge, away from its rounded corners, is its border.
  const QRect card = RectIn(*controls.window, *controls.card);
  // One pixel high and 20 px short at both ends: a card 300 px wide is sampled over its middle 260
  // px.
  const QRect border_row(card.left() + 20, card.top(), card.width() - 40, 1);
  EXPECT_EQ(QColor(DominantColor(controls_shot, border_row)).name(QColor::HexArgb),
            QColor(roles.outlineVariant).name(QColor::HexArgb));
  const QRect inside(card.left() + 20, card.top() + 3, 4, 4);  // clear of the corner
  EXPECT_EQ(QColor(DominantColor(controls_shot, inside)).name(QColor::HexArgb),
            QColor(roles.surfaceContainerLow).name(QColor::HexArgb));
  // The notice's text covers fewer pixels than its background, so the most frequent colour is the
  // background.
  EXPECT_EQ(QColor(DominantColor(controls_shot, RectIn(*controls.window, *error_notice))).name(),
            QColor(roles.errorContainer).name());

  Page actions = ActionsPage(setup, c.width, clock);
  // Focus is set before the shot, because the field's border is checked in its focused colour.
  actions.window->findChild<QLineEdit*>("focused")->setFocus();
  showInfoSnackBar(actions.window.get(), setup.texts().proxySystemProxyAppliedSnack());
  const QImage actions_shot =
      TakeShot(*actions.window, {"gallery", "actions", c.width, c.height, c.brightness, c.language});
  // A filled button is the primary colour (its label takes only a little of it).
  const QRect button = RectIn(*actions.window, *actions.filled);
  // The 4 px trimmed from each side keep the button's edge and corners out of the sample.
  EXPECT_EQ(QColor(DominantColor(actions_shot, button.adjusted(4, 4, -4, -4))).name(QColor::HexArgb),
            QColor(roles.primary).name(QColor::HexArgb));
  // Over the whole shot the most frequent colour is the bare page, whatever controls stand on it.
  EXPECT_EQ(QColor(DominantColor(actions_shot, actions_shot.rect())).name(QColor::HexArgb),
            QColor(roles.surface).name(QColor::HexArgb));
  // Switches: the track of one that is on is primary; the thumb of one
  // that is off is white in the light theme, grey in the dark one.
  const QRect on = RectIn(*actions.window, *actions.on);
  // These are single pixels at fixed offsets, so they depend on the switch's geometry: with its
  // left edge at x = 24, the track is read at x = 32 and the thumb of the other switch at x = 40.
  // A change to the switch's size or thumb position has to be followed here.
  EXPECT_EQ(QColor(actions_shot.pixel(on.left() + 8, on.center().y())).name(), QColor(roles.primary).name());
  const QRect off = RectIn(*actions.window, *actions.off);
  EXPECT_EQ(QColor(actions_shot.pixel(off.left() + 16, off.top() + 16)).name(),
            QColor(c.brightness == Brightness::kDark ? 0xFF6B7280 : 0xFFFFFFFF).name());
  // The focused field's border: 1.4 px of the primary colour at its left edge.
  const QRect field = RectIn(*actions.window, *actions.window->findChild<QLineEdit*>("focused"));
  const QColor edge(actions_shot.pixel(field.left() + 1, field.center().y()));
  // The second pixel column holds only the last 0.4 px of the 1.4 px border, so its colour is a
  // blend. The check therefore asks for a clear excess of blue over red, not for the exact role.
  EXPECT_GT(edge.blue(), edge.red() + 40) << edge.name().toStdString();
  const QFrame* info_notice = NoticeHost::Of(actions.window.get())->current();
  EXPECT_EQ(QColor(DominantColor(actions_shot, RectIn(*actions.window, *info_notice))).name(),
            QColor(roles.inverseSurface).name());

  const l10n::AppLocalizations& l = setup.texts();
  auto* menu = new QWidget;
  auto* items = new QVBoxLayout(menu);
  items->addWidget(new KeyValueTile({Icon::kPerson, l.heroDetailDnsName(), "laptop", false, false}));
  items->addWidget(new RowDivider);
  items->addWidget(Button(l.menuRemovePeer(), "text"));
  // The sheet goes over the actions page already shot, so that shot had to come first.
  BottomSheet::Show(actions.window.get(), menu);
  const QImage sheet_shot =
      TakeShot(*actions.window, {"gallery", "sheet", c.width, c.height, c.brightness, c.language});
  // The scrim dims the page with black at 32 %.
  const QColor scrim(DominantColor(sheet_shot, QRect(0, 0, 8, 8)));
  const QColor page(roles.surface);
  // Black at 32 % leaves 68 % of each channel: a page red of 255 becomes 173.4, and the tolerance
  // of 2 accepts 172 to 175. The sample is the top left corner, which the sheet must not reach.
  EXPECT_NEAR(scrim.red(), page.red() * 0.68, 2) << scrim.name().toStdString();
  // Walks up from the content to the sheet that now holds it, so no pointer to the sheet has to be
  // kept.
  const QRect sheet = RectIn(*actions.window, *FindScope<BottomSheet>(menu));
  EXPECT_EQ(QColor(DominantColor(sheet_shot, sheet)).name(), page.name());
  // QRect::bottom() is the last row inside the rectangle, so a sheet flush with the end of a 480
  // px window gives 479.
  EXPECT_EQ(sheet.bottom(), c.height - 1);

  // Its shot does not depend on the window's width, so taking it for one width avoids repeating
  // it.
  if (c.width == 365) {  // the dialog is a window of its own size
    ConfirmDialog::Ask(actions.window.get(), {l.menuRemovePeer(), l.removePeerDialogBody(), l.actionRemove(), true});
    // The dialog is found as a child of the window it was asked from.
    auto* dialog = actions.window->findChild<ConfirmDialog*>();
    ASSERT_NE(dialog, nullptr);
    // heightForWidth() returns -1 when a widget's height does not depend on its width; the size
    // hint's height is used then.
    const QSize size(360, dialog->heightForWidth(360) > 0 ? dialog->heightForWidth(360) : dialog->sizeHint().height());
    const QImage dialog_shot =
        TakeShot(*dialog, {"gallery", "confirm", size.width(), size.height(), c.brightness, c.language});
    const QRect confirm = RectIn(*dialog, *dialog->confirmButton());
    // The confirm button is expected in the error colour here, where the filled button on the page
    // is primary.
    EXPECT_EQ(QColor(DominantColor(dialog_shot, confirm.adjusted(4, 4, -4, -4))).name(), QColor(roles.error).name());
    // Closes the dialog while its parent window still exists.
    dialog->reject();
  }
}

// GoogleTest accepts only letters, digits and underscores in these names and needs each to be
// unique, hence "365x480_dark_zh" with an x and no punctuation.
std::string CaseName(const ::testing::TestParamInfo<GalleryCase>& info) {
  const GalleryCase& c = info.param;
  return std::to_string(c.width) + "x" + std::to_string(c.height) + "_" +
         (c.brightness == Brightness::kDark ? "dark" : "light") + "_" + c.language;
}

// Two sizes, two themes and two languages make eight cases. Each takes three shots and the four
// narrow ones a fourth, 28 images in all.
INSTANTIATE_TEST_SUITE_P(Shots, GalleryTest,
                         ::testing::Values(GalleryCase{365, 480, Brightness::kLight, "en"},
                                           GalleryCase{365, 480, Brightness::kDark, "en"},
                                           GalleryCase{365, 480, Brightness::kLight, "zh"},
                                           GalleryCase{365, 480, Brightness::kDark, "zh"},
                                           GalleryCase{760, 620, Brightness::kLight, "en"},
                                           GalleryCase{760, 620, Brightness::kDark, "en"},
                                           GalleryCase{760, 620, Brightness::kLight, "zh"},
                                           GalleryCase{760, 620, Brightness::kDark, "zh"}),
                         CaseName);

}  // namespace
}  // namespace velmora::kit
