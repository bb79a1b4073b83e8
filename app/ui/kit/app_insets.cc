// File: app/ui/kit/app_insets.cc
#include "app/ui/kit/app_insets.h"

#include <QWidget>

namespace velmora::kit {

bool IsWideWindow(double window_width) { return window_width >= kWideWindowMinWidth; }

double AppInsets::horizontalGutter(double window_width) { return IsWideWindow(window_width) ? 24 : 16; }

// window() gives the top-level ancestor, or the widget itself when it has none, so a narrow page
// in a wide window gets 24.
double AppInsets::horizontalGutter(const QWidget& context) { return horizontalGutter(context.window()->width()); }

}  // namespace velmora::kit
