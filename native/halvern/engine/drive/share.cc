#include "drive/share.h"

namespace halvern::drive {

std::shared_ptr<Share> Share::Clone(const Share* s) {
  if (s == nullptr) return nullptr;
  return std::make_shared<Share>(*s);
}

ShareView View(std::shared_ptr<const Share> s) { return ShareView(std::move(s)); }

}  // namespace halvern::drive
