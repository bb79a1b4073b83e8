// File: host/halvern/desk/render/image_pool.h
//
// `ImagePool`: three RGB32 pictures a renderer converts into, reused. One
// is the newest, handed to the painter; one may still be in the painter's
// hands; the third takes the next conversion. A picture is written only
// while no reader holds it: readers get it through `Newest`, whose
// reference gives it back when dropped. The pool's mutex is a leaf: no
// other lock is taken under it.
#pragma once

#include <QImage>
#include <QSize>
#include <array>
#include <memory>
#include <optional>

#include "base/mutex.h"

namespace velmora::desk {

class ImagePool : public std::enable_shared_from_this<ImagePool> {
 public:
  static constexpr int kSlots = 3;

  static std::shared_ptr<ImagePool> New() { return std::shared_ptr<ImagePool>(new ImagePool()); }

  // A picture of `size` that only the caller writes until `Publish` or
  // `Abandon`; none when every slot is held (the frame is then dropped).
  struct Writable {
    int slot;
    QImage* image;
  };
  std::optional<Writable> Acquire(QSize size);
  // The written picture becomes the newest.
  void Publish(const Writable& w);
  void Abandon(const Writable& w);

  // The newest picture, or null; it stays unchanged while held.
  std::shared_ptr<const QImage> Newest();
  // No picture is newest any more (held ones stay valid).
  void Clear();

 private:
  ImagePool() = default;
  void Release(int slot);

  struct Slot {
    QImage image;
    int readers = 0;
    bool writing = false;
  };
  halvern::Mutex mu_;
  std::array<Slot, kSlots> slots_ HV_GUARDED_BY(mu_);
  int newest_ HV_GUARDED_BY(mu_) = -1;
};

}  // namespace velmora::desk
