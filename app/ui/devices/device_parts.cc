#include "app/ui/devices/device_parts.h"

#include <QDateTime>
#include <QLabel>
#include <QPainter>

#include <algorithm>
#include <cctype>

#include "app/ui/kit/app_style.h"

namespace velmora::devices {

BusyMark::BusyMark(int size, QWidget* parent) : QWidget(parent) {
  setObjectName("busyMark");
  setFixedSize(size, size);
}

void BusyMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(RoleColor(kit::CurrentRoles().primary), std::max(2.0, width() / 9.0));
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  const qreal inset = pen.widthF();
  p.drawArc(QRectF(rect()).adjusted(inset, inset, -inset, -inset), 90 * 16, 270 * 16);
}

kit::Icon osIcon(const std::string& os) {
  std::string o(os);
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (o == "linux") return kit::Icon::kDns;
  if (o == "macos" || o == "darwin") return kit::Icon::kLaptopMac;
  if (o == "ios" || o == "iphone" || o == "ipados") return glyph::kPhoneIphone;
  if (o == "android") return glyph::kPhoneAndroid;
  if (o == "windows") return kit::Icon::kDesktopWindows;
  return kit::Icon::kDevices;
}

QString formatDate(const util::Timestamp& t) {
  const QDate d = QDateTime::fromMSecsSinceEpoch(t.micros / 1000).toLocalTime().date();
  return QString("%1-%2-%3")
      .arg(d.year(), 4, 10, QChar('0'))
      .arg(d.month(), 2, 10, QChar('0'))
      .arg(d.day(), 2, 10, QChar('0'));
}

void Retire(QWidget* widget) {
  if (widget == nullptr) return;
  widget->hide();
  widget->setParent(nullptr);
  widget->deleteLater();
}

QLabel* NewGlyph(kit::Icon icon, const QColor& color, int size, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setPixmap(kit::IconPixmap(icon, color, size));
  l->setFixedSize(size, size);
  return l;
}

}  // namespace velmora::devices
