// File: app/ui/kit/icons.cc
#include "app/ui/kit/icons.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

namespace velmora::kit {
namespace {

// Turns an icon's code point into text, a pixmap or a QIcon, using a font file loaded at run time.
// The family name that the file registers is the one shared state: the first call that needs it
// loads the file and later calls reuse it, so a QGuiApplication must exist by then. IconPixmap
// paints the text as a label would, and MakeIcon wraps its pixmap.
constexpr const char* kIconFontPath =
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

// The family the font registers under, or empty when it could not be loaded.
const QString& IconFamily() {
  // The static keeps a failure too: after an empty result the file is not tried again in this
  // process.
  static const QString family = [] {
    const int id = QFontDatabase::addApplicationFont(kIconFontPath);
    if (id < 0) return QString();
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    return families.isEmpty() ? QString() : families.front();
  }();
  return family;
}

}  // namespace

bool IconFontLoaded() { return !IconFamily().isEmpty(); }

QFont IconFont(int pixel_size) {
  QFont font(IconFamily());
  font.setPixelSize(pixel_size);
  font.setStyleStrategy(QFont::NoFontMerging);  // never a fallback glyph from another font
  return font;
}

QString IconText(Icon icon) { return QString(QChar(static_cast<char16_t>(icon))); }

QPixmap IconPixmap(Icon icon, const QColor& color, int pixel_size) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const qreal ratio = screen ? screen->devicePixelRatio() : 1.0;
  // The buffer is in device pixels, while painting stays in logical ones: 16 at a ratio of 1.5
  // gives 24 by 24 pixels, still drawn into a 16 by 16 rectangle.
  QPixmap pixmap(QSize(pixel_size, pixel_size) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  // Leaves after the fill, since a new pixmap's pixels are uninitialised until then.
  if (!IconFontLoaded()) return pixmap;
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(IconFont(pixel_size));
  painter.setPen(color);
  painter.drawText(QRect(0, 0, pixel_size, pixel_size), Qt::AlignCenter, IconText(icon));
  return pixmap;
}

QIcon MakeIcon(Icon icon, const QColor& color, int pixel_size) { return QIcon(IconPixmap(icon, color, pixel_size)); }

}  // namespace velmora::kit
