#include "app/ui/devices/detail_parts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/ui/devices/device_parts.h"
#include "app/ui/kit/app_insets.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/badges.h"
#include "app/ui/kit/card_section.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/text_theme.h"
#include "app/ui/kit/tiles.h"

namespace velmora::devices {
namespace {

class GradientSquare final : public QWidget {
 public:
  explicit GradientSquare(kit::Icon icon) : icon_(icon) { setFixedSize(56, 56); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(rect().topLeft(), rect().bottomRight());
    g.setColorAt(0, RoleColor(kit::CurrentRoles().primary));
    g.setColorAt(1, QColor(0x0D, 0x94, 0x88));
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 14, 14);
    p.fillPath(path, g);
    const QPixmap glyph = kit::IconPixmap(icon_, Qt::white, 28);
    p.drawPixmap((width() - 28) / 2, (height() - 28) / 2, glyph);
  }

 private:
  kit::Icon icon_;
};

}  // namespace

QWidget* NewHeaderBar(const QString& title, std::function<void()> onBack, const std::vector<QWidget*>& actions) {
  auto* bar = new QFrame;
  bar->setObjectName("detailHeaderBar");
  bar->setStyleSheet(QString("#detailHeaderBar { border-bottom: 1px solid %1; }")
                         .arg(RoleColor(kit::CurrentRoles().outlineVariant).name()));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(8, 8, 8, 8);
  if (onBack) {
    QPushButton* back = NewActionButton(kit::Icon::kArrowBack, QObject::tr("Back"), "detail.back");
    QObject::connect(back, &QPushButton::clicked, bar, [onBack] { onBack(); });
    row->addWidget(back);
  }
  QFont f = *kit::AppTextTheme().titleMedium;
  f.setBold(true);
  QLabel* label = kit::NewTextLabel(title, f, kit::kOnSurface);
  label->setObjectName("detail.title");
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(label, 1);
  for (QWidget* a : actions) row->addWidget(a);
  return bar;
}

QWidget* NewDeviceHeader(kit::Icon icon, const QString& name, const QString& subtitle, bool online,
                         const l10n::AppLocalizations& t) {
  const kit::TextTheme text = kit::AppTextTheme();
  auto* w = new QWidget;
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 8, 0, 0);
  row->setSpacing(14);
  row->addWidget(new GradientSquare(icon));
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  QLabel* title = kit::NewTextLabel(name, *text.titleLarge, kit::kOnSurface);
  title->setObjectName("deviceHeader.name");
  title->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(title);
  QLabel* sub = kit::NewTextLabel(subtitle, *text.bodyMedium, kit::kOnSurfaceVariant);
  sub->setObjectName("deviceHeader.subtitle");
  column->addWidget(sub);
  row->addLayout(column, 1);
  auto* pill = new kit::Pill({online ? t.detailOnlinePill() : t.detailOfflinePill(),
                              RoleColor(online ? kOnlineGreen : kOfflineGrey), kit::Icon::kCircle, std::nullopt});
  pill->setObjectName("deviceHeader.pill");
  row->addWidget(pill, 0, Qt::AlignVCenter);
  return w;
}

QWidget* NewIdentifiersCard(const QString& ipv4, const QString& ipv6, const QString& fqdn,
                            const l10n::AppLocalizations& t) {
  auto* rows = new QWidget;
  auto* column = new QVBoxLayout(rows);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(new kit::CopyableTile("IPv4", ipv4, true));
  column->addWidget(new kit::RowDivider);
  column->addWidget(new kit::CopyableTile("IPv6", ipv6, true));
  column->addWidget(new kit::RowDivider);
  auto* dns = new kit::CopyableTile(t.heroDetailDnsName(), fqdn, false);
  dns->setObjectName("identifiers.dns");
  column->addWidget(dns);
  return new kit::CardSection({t.detailSectionIdentifiers(), std::nullopt, nullptr, rows, {}});
}

QPushButton* NewActionButton(kit::Icon icon, const QString& tooltip, const char* name) {
  QPushButton* b = kit::NewIconButton(icon, 20);
  b->setObjectName(name);
  b->setToolTip(tooltip);
  b->setMinimumSize(36, 36);
  return b;
}

QWidget* NewDetailBody(QWidget* context, QVBoxLayout** column) {
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* inner = new QWidget;
  const int gutter = static_cast<int>(kit::AppInsets::horizontalGutter(*context));
  *column = new QVBoxLayout(inner);
  (*column)->setContentsMargins(gutter, 8, gutter, 32);
  (*column)->setSpacing(16);
  scroll->setWidget(inner);
  return scroll;
}

}  // namespace velmora::devices
