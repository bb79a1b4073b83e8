#include "host/texture/texture_widget.h"

#include <QPaintEvent>
#include <QPainter>
#include <cmath>

namespace velmora::texture {

TextureWidget::TextureWidget(std::shared_ptr<TextureRegistry> registry, int64_t id, QWidget* parent)
    : QWidget(parent), registry_(std::move(registry)), id_(id) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  connect(registry_.get(), &TextureRegistry::frameAvailable, this, [this](int64_t id) {
    if (id == id_) update();
  });
}

QRect TextureWidget::Fit(QSize picture, QRect area) {
  if (picture.isEmpty() || area.isEmpty()) return {};
  const double scale = std::min(double(area.width()) / picture.width(), double(area.height()) / picture.height());
  const QSize fitted(std::max(1L, std::lround(picture.width() * scale)),
                     std::max(1L, std::lround(picture.height() * scale)));
  return QRect(area.topLeft() + QPoint((area.width() - fitted.width()) / 2, (area.height() - fitted.height()) / 2),
               fitted);
}

void TextureWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  std::shared_ptr<TextureSource> source = registry_->source(id_);
  if (!source) return;
  std::shared_ptr<const QImage> image = source->copyPixelBuffer();
  if (!image || image->isNull()) return;
  const qreal dpr = devicePixelRatioF();
  const QRect target = Fit(image->size(), rect());
  const QSize device(std::lround(target.width() * dpr), std::lround(target.height() * dpr));
  if (device != told_) {
    told_ = device;
    source->setDisplaySize(device);
  }
  // A picture made before the source learnt the size is scaled this once.
  painter.drawImage(target, *image);
}

}  // namespace velmora::texture
