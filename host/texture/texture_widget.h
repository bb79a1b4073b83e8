// File: host/texture/texture_widget.h
//
// `TextureWidget`: shows one texture of a registry, repainting when the
// registry announces a new picture. The picture is drawn 1:1 when it has
// the fitted size, centred and letterboxed in black; the widget tells the
// source the fitted size (device pixels) so the next pictures come at it.
#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>

#include "host/texture/texture_registry.h"

namespace velmora::texture {

class TextureWidget : public QWidget {
  Q_OBJECT

 public:
  // GUI thread; the widget keeps the registry alive.
  TextureWidget(std::shared_ptr<TextureRegistry> registry, int64_t id, QWidget* parent = nullptr);

  // The largest size with the picture's aspect that fits `area`, centred in it.
  static QRect Fit(QSize picture, QRect area);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  const std::shared_ptr<TextureRegistry> registry_;
  const int64_t id_;
  QSize told_;  // the display size last given to the source
};

}  // namespace velmora::texture
