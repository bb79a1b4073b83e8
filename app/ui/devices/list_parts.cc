/*
 * Rows here lay out their widgets once in the constructor, with empty labels, and are filled
 * through Set, so an update changes texts and pixmaps without rebuilding anything. Both row
 * classes report clicks by overriding the mouse release and calling a callback handed over at
 * construction. The error panel works differently: one function builds a finished widget tree from
 * a spec, and a changed error needs a new panel. Colours come from the theme roles current at the
 * time of building, filling or painting.
 */
#include "app/ui/devices/list_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "app/ui/devices/device_parts.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/text_theme.h"

namespace velmora::devices {
namespace {

// A filled circle in one fixed colour. The fixed square size matters because paintEvent fills the
// whole rect: a stretched widget would show an ellipse.
class Dot final : public QWidget {
 public:
  Dot(QRgb color, int size) : color_(color) { setFixedSize(size, size); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(color_));
    p.drawEllipse(rect());
  }

 private:
  QRgb color_;
};

}  // namespace

// An empty onToggle leaves chevron_ null and the cursor unchanged. Set and mouseReleaseEvent both
// test for that case.
GroupHeader::GroupHeader(QRgb dotColor, std::function<void()> onToggle, QWidget* parent)
    : QFrame(parent), onToggle_(std::move(onToggle)) {
  setObjectName("groupHeader");
  const kit::TextTheme text = kit::AppTextTheme();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 6, 4, 6);
  row->setSpacing(8);
  dot_ = new Dot(dotColor, 7);
  dot_->setObjectName("groupHeader.dot");
  row->addWidget(dot_);
  QFont f = *text.labelSmall;
  f.setPixelSize(11);
  f.setBold(true);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
  label_ = kit::NewTextLabel({}, f, kit::kOnSurfaceVariant);
  row->addWidget(label_);
  count_ = kit::NewTextLabel({}, *text.labelSmall, kit::kOnSurfaceVariant);
  count_->setContentsMargins(7, 1, 7, 1);
  count_->setStyleSheet(QString("background: %1; border-radius: 8px;")
                            .arg(RoleColor(kit::CurrentRoles().surfaceContainer).name()));
  row->addWidget(count_);
  // The stretch keeps label and count on the left and pushes a chevron, if one follows, to the
  // right edge.
  row->addStretch(1);
  if (onToggle_) {
    chevron_ = new QLabel;
    row->addWidget(chevron_);
    setCursor(Qt::PointingHandCursor);
  }
}

void GroupHeader::Set(const QString& label, int count, bool expanded) {
  label_->setText(label.toUpper());
  count_->setText(QString::number(count));
  // Without a chevron, expanded has no effect.
  if (chevron_ != nullptr) {
    chevron_->setPixmap(kit::IconPixmap(expanded ? glyph::kExpandLess : glyph::kExpandMore,
                                        RoleColor(kit::CurrentRoles().onSurfaceVariant), 18));
  }
}

void GroupHeader::mouseReleaseEvent(QMouseEvent* event) {
  QFrame::mouseReleaseEvent(event);
  // The callback runs last, so nothing here touches the header after outside code has run.
  if (onToggle_ && event->button() == Qt::LeftButton) onToggle_();
}

SelfRow::SelfRow(std::function<void()> onTap, QWidget* parent) : QFrame(parent), onTap_(std::move(onTap)) {
  setObjectName("selfRow");
  setCursor(Qt::PointingHandCursor);
  const kit::TextTheme text = kit::AppTextTheme();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(12);
  icon_ = new QLabel;
  icon_->setFixedSize(40, 40);
  icon_->setAlignment(Qt::AlignCenter);
  row->addWidget(icon_);
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  QFont nameFont = *text.titleSmall;
  nameFont.setWeight(QFont::DemiBold);
  name_ = kit::NewTextLabel({}, nameFont, kit::kOnSurface);
  address_ = kit::NewTextLabel({}, kit::Monospaced(*text.bodySmall), kit::kOnSurfaceVariant);
  column->addWidget(name_);
  column->addWidget(address_);
  row->addLayout(column, 1);
  row->addWidget(NewGlyph(glyph::kChevronRight, RoleColor(kit::CurrentRoles().onSurfaceVariant), 20));
}

void SelfRow::Set(const QString& name, const QString& address, bool online, bool selected) {
  // The label texts double as the stored name and address. built_ lets the first call through: on
  // a new row, Set with two empty strings and both flags false would match the initial state, and
  // the icon would never be drawn.
  if (built_ && name == name_->text() && address == address_->text() && online == online_ && selected == selected_) {
    return;
  }
  built_ = true;
  online_ = online;
  selected_ = selected;
  const QColor accent = online ? RoleColor(kit::CurrentRoles().primary) : RoleColor(kOfflineGrey);
  QColor tint = accent;
  tint.setAlphaF(0.12);
  // HexArgb is needed to keep the 12 % alpha; the default name() format drops it and would give a
  // solid square.
  icon_->setStyleSheet(QString("background: %1; border-radius: 10px;").arg(tint.name(QColor::HexArgb)));
  icon_->setPixmap(kit::IconPixmap(kit::Icon::kLaptopMac, accent, 20));
  name_->setText(name);
  address_->setText(address);
  // A hidden label takes no room in the layout, so a row without an address shows the name alone.
  address_->setVisible(!address.isEmpty());
  // Border and fill are drawn in paintEvent from selected_, so a change of selection needs its own
  // repaint.
  update();
}

void SelfRow::paintEvent(QPaintEvent*) {
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal w = selected_ ? 1.5 : 1.0;
  QPainterPath path;
  // A pen stroke is centred on its path, so the path is inset by half the width, 0.75 on each side
  // when selected. Without the inset the outer half would be clipped at the widget's edge.
  path.addRoundedRect(QRectF(rect()).adjusted(w / 2, w / 2, -w / 2, -w / 2), 14, 14);
  QColor fill = RoleColor(roles.primary);
  fill.setAlphaF(0.08);
  p.fillPath(path, selected_ ? fill : RoleColor(roles.surface));
  p.setPen(QPen(selected_ ? RoleColor(roles.primary) : RoleColor(roles.outlineVariant), w));
  p.drawPath(path);
}

void SelfRow::mouseReleaseEvent(QMouseEvent* event) {
  QFrame::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && onTap_) onTap_();
}

QWidget* NewErrorPanel(const ErrorPanelSpec& spec, QWidget* parent) {
  const kit::TextTheme text = kit::AppTextTheme();
  auto* outer = new QWidget(parent);
  outer->setObjectName("errorPanel");
  auto* centre = new QVBoxLayout(outer);
  centre->setContentsMargins(32, 32, 32, 32);
  centre->addStretch(1);
  auto* box = new QWidget;
  box->setMaximumWidth(480);
  auto* column = new QVBoxLayout(box);
  column->setSpacing(12);
  // The kind is derived from the text alone. It picks the default title in both modes, but the
  // icon only when there is a retry action.
  const ErrorKind kind = classifyError(spec.text.toStdString());
  if (!spec.retry) {
    column->addWidget(new BusyMark(32), 0, Qt::AlignHCenter);
  } else {
    column->addWidget(NewGlyph(kind == ErrorKind::timeout ? glyph::kTimerOff : kit::Icon::kError,
                               RoleColor(kit::CurrentRoles().error), 48),
                      0, Qt::AlignHCenter);
  }
  const QString title = spec.title.value_or(kind == ErrorKind::timeout ? spec.timeoutTitle : spec.unknownTitle);
  QLabel* heading = kit::NewTextLabel(title, *text.titleMedium, kit::kOnSurface);
  heading->setObjectName("errorPanel.title");
  heading->setAlignment(Qt::AlignHCenter);
  column->addWidget(heading);
  QLabel* body = kit::NewTextLabel(spec.text, kit::Monospaced(*text.bodySmall), kit::kOnSurfaceVariant);
  body->setObjectName("errorPanel.text");
  body->setAlignment(Qt::AlignHCenter);
  body->setWordWrap(true);
  // Caps the wrapped text at three lines plus 2 pixels of slack: a line spacing of 16 gives 50.
  // Longer text is cut off.
  body->setMaximumHeight(body->fontMetrics().lineSpacing() * 3 + 2);
  column->addWidget(body);
  if (spec.retry) {
    auto* button = new QPushButton(kit::IconPixmap(kit::Icon::kRefresh, RoleColor(kit::CurrentRoles().primary), 18),
                                   spec.buttonLabel);
    button->setObjectName("errorPanel.retry");
    // The function is copied because spec is only a reference and may be gone by the time of the
    // click. With outer as context the connection ends with the panel.
    QObject::connect(button, &QPushButton::clicked, outer, [retry = spec.retry] { retry(); });
    column->addWidget(button, 0, Qt::AlignHCenter);
  }
  centre->addWidget(box, 0, Qt::AlignHCenter);
  centre->addStretch(1);
  return outer;
}

}  // namespace velmora::devices
