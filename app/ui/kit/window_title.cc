// File: app/ui/kit/window_title.cc
#include "app/ui/kit/window_title.h"

namespace velmora::kit {

QString shortWindowTitle(const QString& title, int max) {
  // Below 6 the ellipsis would leave too little of either end to recognise.
  if (title.size() <= max || max < 6) return title;
  const int head = max / 2;
  const int tail = max - 1 - head;
  return title.left(head) + QChar(0x2026) + title.right(tail);
}

}  // namespace velmora::kit
