#include "host/halvern/desk/render/image_pool.h"

namespace velmora::desk {

using halvern::MutexLock;

std::optional<ImagePool::Writable> ImagePool::Acquire(QSize size) {
  MutexLock l(mu_);
  for (int i = 0; i < kSlots; ++i) {
    Slot& s = slots_[i];
    if (i == newest_ || s.readers > 0 || s.writing) continue;
    s.writing = true;
    // Reallocated only when the size changes; the slot is ours alone now.
    if (s.image.size() != size) s.image = QImage(size, QImage::Format_RGB32);
    return Writable{i, &s.image};
  }
  return std::nullopt;
}

void ImagePool::Publish(const Writable& w) {
  MutexLock l(mu_);
  slots_[w.slot].writing = false;
  newest_ = w.slot;
}

void ImagePool::Abandon(const Writable& w) {
  MutexLock l(mu_);
  slots_[w.slot].writing = false;
}

std::shared_ptr<const QImage> ImagePool::Newest() {
  MutexLock l(mu_);
  if (newest_ < 0) return nullptr;
  const int slot = newest_;
  ++slots_[slot].readers;
  return std::shared_ptr<const QImage>(&slots_[slot].image,
                                       [pool = shared_from_this(), slot](const QImage*) { pool->Release(slot); });
}

void ImagePool::Clear() {
  MutexLock l(mu_);
  newest_ = -1;
}

void ImagePool::Release(int slot) {
  MutexLock l(mu_);
  --slots_[slot].readers;
}

}  // namespace velmora::desk
