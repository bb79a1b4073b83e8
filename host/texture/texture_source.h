// File: host/texture/texture_source.h
//
// What a window's texture registry shows: something that hands out its
// newest picture and is told the size it is drawn at.
#pragma once

#include <QImage>
#include <QSize>
#include <memory>

namespace velmora::texture {

class TextureSource {
 public:
  virtual ~TextureSource() = default;
  // The newest picture (Format_RGB32), or null before the first. Called on
  // the GUI thread while painting; the image stays unchanged while the
  // caller holds it, so it is drawn without a copy.
  virtual std::shared_ptr<const QImage> copyPixelBuffer() = 0;
  // The size in device pixels at which the view draws the picture, so the
  // source can produce it at that size; any thread.
  virtual void setDisplaySize(QSize size) = 0;
};

}  // namespace velmora::texture
