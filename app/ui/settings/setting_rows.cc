#include "app/ui/settings/setting_rows.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/ui/kit/app_style.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/text_theme.h"
#include "app/ui/kit/tiles.h"

namespace velmora::settings {
namespace {

QLabel* Glyph(kit::Icon icon, const QColor& color, int size) {
  auto* l = new QLabel;
  l->setPixmap(kit::IconPixmap(icon, color, size));
  l->setFixedSize(size + 4, size + 4);
  l->setAlignment(Qt::AlignCenter);
  return l;
}

QVBoxLayout* TitleColumn(const QString& title, const QString& subtitle, const char* titleColor,
                         const std::optional<QColor>& color) {
  const kit::TextTheme text = kit::AppTextTheme();
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  QLabel* name = kit::NewTextLabel(title, *text.bodyLarge, titleColor);
  name->setWordWrap(true);
  if (color) name->setStyleSheet(QString("color: %1;").arg(color->name()));
  column->addWidget(name);
  if (!subtitle.isEmpty()) {
    QLabel* hint = kit::NewTextLabel(subtitle, *text.bodySmall, kit::kOnSurfaceVariant);
    hint->setWordWrap(true);
    column->addWidget(hint);
  }
  return column;
}

}  // namespace

QLabel* NewRowIcon(kit::Icon icon, const QColor& color) { return Glyph(icon, color, 20); }

QColor MutedColor() { return QColor::fromRgba(kit::CurrentRoles().onSurfaceVariant); }

QWidget* NewSwitchRow(const SwitchRowSpec& spec) {
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(12, 10, 12, 10);
  line->setSpacing(12);
  QLabel* icon = NewRowIcon(spec.icon, spec.iconColor);
  icon->setObjectName(spec.name + ".icon");
  line->addWidget(icon, 0, Qt::AlignTop);
  line->addLayout(TitleColumn(spec.title, spec.subtitle, kit::kOnSurface, std::nullopt), 1);
  auto* sw = new kit::Switch;
  sw->setObjectName(spec.name);
  sw->setCheckable(true);
  sw->setChecked(spec.value);
  sw->setEnabled(spec.enabled);
  sw->setAccessibleName(spec.title);
  if (spec.onChanged) QObject::connect(sw, &QAbstractButton::clicked, sw, spec.onChanged);
  line->addWidget(sw, 0, Qt::AlignVCenter);
  return row;
}

namespace {

// A button whose size is its layout's, so that wrapped text is never cut.
class TapRow final : public QPushButton {
 public:
  QSize sizeHint() const override { return layout()->sizeHint(); }
  QSize minimumSizeHint() const override { return layout()->minimumSize(); }
  bool hasHeightForWidth() const override { return layout()->hasHeightForWidth(); }
  int heightForWidth(int width) const override { return layout()->totalHeightForWidth(width); }
};

}  // namespace

QPushButton* NewTapRow(const TapRowSpec& spec) {
  auto* row = new TapRow;
  row->setObjectName(spec.name);
  row->setProperty(kit::kKindProperty, "text");
  row->setFlat(true);
  row->setCursor(Qt::PointingHandCursor);
  row->setEnabled(spec.enabled);
  row->setAccessibleName(spec.title);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(12, 10, 12, 10);
  line->setSpacing(12);
  const QColor disabled = QColor::fromRgba(kit::CurrentRoles().onSurface);
  QColor iconColor = spec.iconColor.value_or(spec.color.value_or(MutedColor()));
  if (!spec.enabled) iconColor = QColor(disabled.red(), disabled.green(), disabled.blue(), 97);
  line->addWidget(NewRowIcon(spec.icon, iconColor), 0, Qt::AlignVCenter);
  line->addLayout(TitleColumn(spec.title, spec.subtitle, spec.enabled ? kit::kOnSurface : kit::kDisabledColor,
                              spec.enabled ? spec.color : std::nullopt),
                  1);
  if (spec.trailing) line->addWidget(Glyph(*spec.trailing, MutedColor(), 18), 0, Qt::AlignVCenter);
  if (spec.onTap) QObject::connect(row, &QPushButton::clicked, row, spec.onTap);
  return row;
}

QLabel* NewErrorLine(const QString& text) {
  QLabel* l = kit::NewTextLabel(text, *kit::AppTextTheme().bodySmall, kit::kErrorColor);
  l->setObjectName("card.error");
  l->setWordWrap(true);
  l->setContentsMargins(12, 0, 12, 8);
  return l;
}

QWidget* NewRowColumn(const std::vector<QWidget*>& rows) {
  auto* w = new QWidget;
  auto* column = new QVBoxLayout(w);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) column->addWidget(new kit::RowDivider);
    column->addWidget(rows[i]);
  }
  return w;
}

ContentHolder::ContentHolder(QWidget* parent) : QWidget(parent) {
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
}

void ContentHolder::Replace(QWidget* content) {
  if (QWidget* old = content_) {
    old->hide();
    old->setParent(nullptr);
    old->deleteLater();
    // A holder that goes first takes it along, while what it listens to is
    // still there.
    connect(this, &QObject::destroyed, old, [old] { delete old; });
  }
  content_ = content;
  column_->addWidget(content_);
}

}  // namespace velmora::settings
