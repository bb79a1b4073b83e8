/*
 * Offers the home page's destinations in two forms, a sidebar of buttons and one self-painted bar,
 * both fed from the same two item tables. They share one index space, the main items 0 to 3 and
 * the footer item 4, and report a click or key press through the OnSelect callback without
 * touching their own selection. The highlight moves when the owner then calls update with the new
 * index and the badge counts. Sizes are plain pixel arithmetic, so what the measuring code adds up
 * must agree with what the paint code draws.
 */
#include "app/ui/shell/home_nav.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/state/app_mark.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/shell/shell_texts.h"
#include "app/util/hostnames.h"

namespace velmora::shell {
namespace {

constexpr QRgb kBadgeRed = 0xFFDC2626;

// Replaces the alpha the role colour came with instead of scaling it, so 0.12 gives the same tint
// for each theme.
QColor WithAlpha(QRgb rgb, double alpha) {
  QColor c = QColor::fromRgba(rgb);
  c.setAlphaF(alpha);
  return c;
}

// Whether the widget has the focus and the window shows where it is (it
// moved there by keyboard).
bool KeyboardFocused(const QWidget& w) { return w.hasFocus() && w.window()->testAttribute(Qt::WA_KeyboardFocusChange); }

// The red dot of a badge with its ring in the surface colour.
void PaintDot(QPainter& p, const QRectF& box) {
  p.setPen(QPen(QColor::fromRgba(kit::CurrentRoles().surface), 1.5));
  p.setBrush(QColor::fromRgba(kBadgeRed));
  // The pen straddles the outline, so the ellipse is inset by half its width to keep the ring
  // inside the box: in a box of 8 the ellipse is 6.5 wide, and 0.75 of ring on either side fills
  // it again.
  p.drawEllipse(box.adjusted(0.75, 0.75, -0.75, -0.75));
}

class BrandMark final : public QWidget {
 public:
  BrandMark() { setFixedSize(32, 32); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    state::PaintAppMark(p, QRectF(0, 0, 32, 32), 9);
  }
};

}  // namespace

// An item's position here is its index for OnSelect, for BadgeCounts and for the home page's array
// of pages. A reorder has to be made in those places too.
const std::array<HomeNavItem, 4> kHomeMainItems{{
    {HomeNavDest::connect, kit::Icon::kWifiTethering, kit::Icon::kWifiTethering},
    {HomeNavDest::devices, kit::Icon::kDevicesOther, kit::Icon::kDevicesOther},
    {HomeNavDest::files, kit::Icon::kChatBubble, kit::Icon::kChatBubble},
    {HomeNavDest::features, kit::Icon::kGridView, kit::Icon::kGridView},
}};
const std::array<HomeNavItem, 1> kHomeFooterItems{{
    {HomeNavDest::settings, kit::Icon::kSettings, kit::Icon::kSettings},
}};

// The settings case leaves the switch for the final return, so every path returns a text and there
// is no default to hide a destination added to the enum later.
QString labelOf(HomeNavDest dest, const l10n::AppLocalizations& t) {
  switch (dest) {
    case HomeNavDest::connect: return t.navConnect();
    case HomeNavDest::devices: return t.navDevices();
    case HomeNavDest::files: return t.navFiles();
    case HomeNavDest::features: return t.navFeatures();
    case HomeNavDest::settings: break;
  }
  return t.navSettings();
}

// Both bounds are inclusive: 520 is already wide and 735 already expanded, while 734 still shows
// icons only.
bool IsWideLayout(double width) { return width >= kNarrowBelow; }
bool IsSidebarExpanded(double width) { return width >= kSidebarExpandedFrom; }
QString BadgeChipText(int count) { return count >= 100 ? QStringLiteral("99+") : QString::number(count); }

NavButton::NavButton(HomeNavItem item, int index, bool footer, QWidget* parent)
    : QAbstractButton(parent), item_(item), footer_(footer) {
  setObjectName(QStringLiteral("navButton%1").arg(index));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

void NavButton::setState(bool selected, bool expanded, int badge) {
  selected_ = selected;
  expanded_ = expanded;
  badge_ = badge;
  // The size hint depends on expanded_, so the layout has to ask for it again; a repaint alone
  // would keep the old width.
  updateGeometry();
  update();
}

// The widths are the sidebar's 150 and 72 less its side margins of 8 each. The height is the icon
// plus padding above and below: 20 + 20 = 40 for a main item, 18 + 14 = 32 for the footer one.
QSize NavButton::sizeHint() const {
  const int v = footer_ ? 7 : 10;
  const int icon = footer_ ? 18 : 20;
  return {expanded_ ? 134 : 56, icon + 2 * v};
}

void NavButton::paintEvent(QPaintEvent*) {
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (selected_) {
    QPainterPath bg;
    bg.addRoundedRect(QRectF(rect()), 10, 10);
    p.fillPath(bg, WithAlpha(roles.primary, 0.12));
  }
  const int icon = footer_ ? 18 : 20;
  QColor color = selected_ ? QColor::fromRgba(roles.primary) : QColor::fromRgba(roles.onSurfaceVariant);
  if (footer_ && !selected_) color.setAlphaF(0.8);
  // Collapsed, the icon is centred: 56 wide with an icon of 20 puts it at 18.
  const int x = expanded_ ? 12 : (width() - icon) / 2;
  const QRect iconBox(x, (height() - icon) / 2, icon, icon);
  p.drawPixmap(iconBox, kit::IconPixmap(selected_ ? item_.filled : item_.outlined, color, icon));
  // QRect::right() is the last pixel inside, hence the + 1. With the icon at 12 and 20 wide,
  // right() is 31 and the dot runs from 26 to 34, two pixels past the icon's edge at 32.
  if (badge_ >= 1) PaintDot(p, QRectF(iconBox.right() + 2 - 8 + 1, iconBox.top() - 2, 8, 8));
  if (KeyboardFocused(*this)) kit::PaintFocusRing(p, QRectF(rect()));
  if (!expanded_) return;

  const l10n::AppLocalizations& t = TextsOf(this);
  const QFont font = LabelFont(p.font());
  p.setFont(font);
  p.setPen(color);
  int right = width() - 8;
  if (badge_ > 0) {
    QFont chipFont = font;
    chipFont.setPixelSize(11);
    chipFont.setWeight(QFont::Bold);
    const QString chip = BadgeChipText(badge_);
    // The minimum equals the chip's height, so a single digit sits in a circle and longer texts
    // stretch it to a pill.
    const int w = std::max(18, QFontMetrics(chipFont).horizontalAdvance(chip) + 10);
    const QRectF chipBox(right - w, (height() - 18) / 2.0, w, 18);
    QPainterPath pill;
    pill.addRoundedRect(chipBox, 9, 9);
    p.fillPath(pill, QColor::fromRgba(kBadgeRed));
    p.setFont(chipFont);
    p.setPen(Qt::white);
    p.drawText(chipBox, Qt::AlignCenter, chip);
    p.setFont(font);
    p.setPen(color);
    // The label ends 6 pixels before the chip, so a badge takes its room from the label and may
    // cut it.
    right = static_cast<int>(chipBox.left()) - 6;
  }
  // With a main icon, right() is 31 and the text starts at 44. At a width of 134 without a badge
  // the text ends at 126, which leaves 82 pixels for the label.
  const QRect textBox(iconBox.right() + 13, 0, right - iconBox.right() - 13, height());
  const QString label = labelOf(item_.dest, t);
  const QString shown = QFontMetrics(font).elidedText(label, Qt::ElideRight, textBox.width());
  // Whether the label fits is known only here, once the chip has taken its share, so the tooltip
  // is set during the paint and cleared when the whole label is visible.
  labelElided_ = shown != label;
  setToolTip(labelElided_ ? label : QString());
  p.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft, shown);
}

QFont NavButton::LabelFont(QFont font) const {
  font.setPixelSize(footer_ ? 13 : 14);
  // Measured at the selected weight, the wider one.
  font.setWeight(selected_ ? QFont::DemiBold : QFont::Medium);
  return font;
}

// For a main item this is 53 plus the label, one pixel more than the paint code uses. The count
// chip is not included, so a badge can still shorten the label.
int NavButton::expandedWidthFor(const QString& label) const {
  QFont font = LabelFont(this->font());
  // Forced to the selected weight whatever the state, so that the sidebar does not change its
  // width as the selection moves.
  font.setWeight(QFont::DemiBold);
  // Padding, icon and gap before the label; padding after it.
  return 12 + (footer_ ? 18 : 20) + 13 + QFontMetrics(font).horizontalAdvance(label) + 8;
}

HomeSidebar::HomeSidebar(OnSelect onSelect, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("homeSidebar"));
  setAutoFillBackground(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 14, 8, 0);
  column->setSpacing(0);

  auto* brand = new QHBoxLayout;
  brand->setContentsMargins(4, 0, 0, 0);
  brand->setSpacing(10);
  brand->addWidget(new BrandMark);
  auto* name = new QLabel(QStringLiteral("Velmora"));
  name->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 700; letter-spacing: -0.3px;"));
  brandName_ = name;
  brand->addWidget(name, 1);
  column->addLayout(brand);
  column->addSpacing(8 + 8);

  const auto add = [&](const HomeNavItem& item, int index, bool footer) {
    auto* b = new NavButton(item, index, footer);
    // Each connection holds its own copy of onSelect, because the parameter is gone once the
    // constructor returns.
    connect(b, &QAbstractButton::clicked, this, [onSelect, index] { onSelect(index); });
    buttons_.push_back(b);
    column->addWidget(b);
  };
  for (size_t i = 0; i < kHomeMainItems.size(); i++) {
    add(kHomeMainItems[i], static_cast<int>(i), false);
    column->addSpacing(4);
  }
  column->addStretch(1);
  // The index must equal the button's place in buttons_, since update matches selection and badges
  // by that place. The stretch before it pushes this button to the bottom.
  add(kHomeFooterItems[0], 4, true);

  auto* footer = new QFrame;
  footer->setObjectName(QStringLiteral("sidebarFooter"));
  footer->setFrameShape(QFrame::NoFrame);
  // The border is a divider of the style sheet: it follows a change of theme.
  auto* border = new QFrame;
  border->setProperty(kit::kRoleProperty, "divider");
  border->setFixedHeight(1);
  identity_ = new QHBoxLayout(footer);
  identity_->setContentsMargins(4, 10, 4, 12);
  identity_->setSpacing(8);
  auto* person = new QLabel(kit::IconText(kit::Icon::kPerson));
  person->setFont(kit::IconFont(20));
  person_ = person;
  identity_->addWidget(person);
  deviceName_ = NewSidebarDeviceName();
  identity_->addWidget(deviceName_, 1);
  column->addSpacing(8);
  column->addWidget(border);
  column->addWidget(footer);
}

QLabel* NewSidebarDeviceName() {
  QFont font;
  font.setPixelSize(13);
  font.setWeight(QFont::Medium);
  QLabel* device = kit::NewElidedLabel(QString::fromStdString(util::defaultDeviceName()), font, kit::kOnSurface);
  device->setObjectName(QStringLiteral("sidebarDeviceName"));
  return device;
}

// Both arguments must be non-null, and the button needs a layout, which PlaceIdentity reads. The
// first call removes the plain icon and name. On later calls the old name lies inside the old
// button and goes with it, so deviceName_ is deleted only while there is no account button, a test
// that has to come before the new one is stored.
void HomeSidebar::setAccountButton(QWidget* button, QWidget* label) {
  delete person_;
  person_ = nullptr;
  if (accountButton_ == nullptr) delete deviceName_;
  delete accountButton_;
  accountButton_ = button;
  deviceName_ = label;
  identity_->addWidget(button, 1);
  PlaceIdentity();
}

// Runs after each change of width and after a new account button, so a button put in while the
// sidebar is collapsed takes the collapsed form at once.
void HomeSidebar::PlaceIdentity() {
  deviceName_->setVisible(expanded_);
  if (accountButton_ == nullptr) return;
  // Collapsed, the avatar alone, centred; its room follows the label's.
  identity_->setAlignment(accountButton_, expanded_ ? Qt::Alignment() : Qt::AlignHCenter);
  accountButton_->setSizePolicy(expanded_ ? QSizePolicy::Preferred : QSizePolicy::Fixed, QSizePolicy::Fixed);
  // A button's own size hint leaves out the avatar and label inside it.
  accountButton_->layout()->invalidate();
  const QSize inside = accountButton_->layout()->sizeHint();
  // Expanded, the minimum width is 0 and the button fits the sidebar's fixed width; collapsed, it
  // may not shrink below its contents.
  accountButton_->setMinimumSize(expanded_ ? 0 : inside.width(), inside.height());
}

void HomeSidebar::update(int selected, double availableWidth, const BadgeCounts& badges) {
  // Set before the calls below, because PlaceIdentity reads it.
  expanded_ = IsSidebarExpanded(availableWidth);
  setFixedWidth(expanded_ ? ExpandedWidth() : 72);
  brandName_->setVisible(expanded_);
  PlaceIdentity();
  for (size_t i = 0; i < buttons_.size(); i++) {
    const auto it = badges.find(static_cast<int>(i));
    // An index missing from the map counts as zero, which shows neither dot nor chip.
    buttons_[i]->setState(static_cast<int>(i) == selected, expanded_, it == badges.end() ? 0 : it->second);
  }
}

// 150, or wider where a label in this language needs it (up to 200: a
// longer one is cut with an ellipsis and shown whole in its tooltip).
int HomeSidebar::ExpandedWidth() const {
  const l10n::AppLocalizations& t = TextsOf(this);
  int widest = 0;
  for (size_t i = 0; i < buttons_.size(); i++) {
    const HomeNavItem& item = i < kHomeMainItems.size() ? kHomeMainItems[i] : kHomeFooterItems[0];
    widest = std::max(widest, buttons_[i]->expandedWidthFor(labelOf(item.dest, t)));
  }
  const QMargins margins = layout()->contentsMargins();
  // A widest main label of 70 needs 53 + 70 + 16 = 139 and gets 150; one of 120 gets 189; one of
  // 150 would need 219 and is held at 200.
  return std::clamp(widest + margins.left() + margins.right(), 150, 200);
}

HomeNavBar::HomeNavBar(OnSelect onSelect, QWidget* parent) : QWidget(parent), onSelect_(std::move(onSelect)) {
  setObjectName(QStringLiteral("homeNavBar"));
  // One pixel for the line along the top and 64 for the cells below it.
  setFixedHeight(65);
  setFocusPolicy(Qt::StrongFocus);
}

void HomeNavBar::focusInEvent(QFocusEvent* event) {
  // The ring starts from the shown destination each time the focus arrives, so a move left
  // unfinished earlier is forgotten.
  focused_ = selected_;
  QWidget::focusInEvent(event);
}

// Left and Right move between the destinations, Enter, Return or Space
// chooses the one with the ring.
void HomeNavBar::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
      // Moves stop at either end and do not wrap round.
      focused_ = std::clamp(focused_ + (event->key() == Qt::Key_Left ? -1 : 1), 0, kHomeDestCount - 1);
      // Qualified because this class's own update, with its two parameters, hides the repaint
      // request of QWidget.
      QWidget::update();
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      onSelect_(focused_);
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

void HomeNavBar::update(int selected, const BadgeCounts& badges) {
  selected_ = selected;
  badges_ = badges;
  QWidget::update();
}

bool HomeNavBar::dotShown(int index) const {
  const auto it = badges_.find(index);
  return it != badges_.end() && it->second >= 1;
}

void HomeNavBar::mousePressEvent(QMouseEvent* event) {
  // The position is scaled to a slot: at a width of 360, x = 150 gives 2.08 and so index 2. The
  // max avoids a division by zero, and the clamp keeps a position on the right edge, which gives
  // 5, in the last slot.
  const int index = std::clamp(static_cast<int>(event->position().x() * kHomeDestCount / std::max(1, width())), 0,
                               kHomeDestCount - 1);
  onSelect_(index);
}

void HomeNavBar::paintEvent(QPaintEvent*) {
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  const l10n::AppLocalizations& t = TextsOf(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), QColor::fromRgba(roles.surface));
  p.fillRect(QRect(0, 0, width(), 1), QColor::fromRgba(roles.outlineVariant));
  // Kept fractional, so a width that does not divide by five leaves no gap after the last cell.
  const double slot = width() / double(kHomeDestCount);
  for (int i = 0; i < kHomeDestCount; i++) {
    const HomeNavItem& item = i < 4 ? kHomeMainItems[i] : kHomeFooterItems[0];
    const bool selected = i == selected_;
    const QColor color = QColor::fromRgba(selected ? roles.primary : roles.onSurfaceVariant);
    const QRectF cell(i * slot, 1, slot, 64);
    const QRectF indicator(cell.center().x() - 28, 8, 56, 30);
    if (selected) {
      QPainterPath pill;
      pill.addRoundedRect(indicator, 15, 15);
      p.fillPath(pill, WithAlpha(roles.primary, 0.12));
    }
    const QRect icon(static_cast<int>(indicator.center().x() - 11), static_cast<int>(indicator.center().y() - 11), 22, 22);
    p.drawPixmap(icon, kit::IconPixmap(selected ? item.filled : item.outlined, color, 22));
    // As in the sidebar, the + 1 makes up for the inclusive right(); this dot is 9 wide and ends 3
    // pixels past the icon.
    if (dotShown(i)) PaintDot(p, QRectF(icon.right() + 3 - 9 + 1, icon.top() - 2, 9, 9));
    if (i == focused_ && KeyboardFocused(*this)) kit::PaintFocusRing(p, cell.adjusted(4, 3, -4, -3));
    // The painter keeps the font of the previous cell, so size and weight are both set again in
    // each round.
    QFont font = p.font();
    font.setPixelSize(11);
    font.setWeight(selected ? QFont::DemiBold : QFont::Medium);
    p.setFont(font);
    p.setPen(color);
    p.drawText(QRectF(cell.left(), 42, cell.width(), 18), Qt::AlignCenter,
               QFontMetrics(font).elidedText(labelOf(item.dest, t), Qt::ElideRight, static_cast<int>(cell.width())));
  }
}

}  // namespace velmora::shell
