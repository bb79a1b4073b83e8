// File: app/ui/kit/app_insets.h
//
// The page gutter: screens pad their pages left and right by 24 logical
// pixels in a window at least 720 wide, else by 16. What counts is the
// window's width, not the width a page is given inside it.
#pragma once

class QWidget;

namespace velmora::kit {

inline constexpr double kWideWindowMinWidth = 720;

// Whether a window of this width in logical pixels uses the wide layout.
bool IsWideWindow(double window_width);

struct AppInsets {
  static double horizontalGutter(double window_width);
  // By the width of the window that holds `context`.
  static double horizontalGutter(const QWidget& context);
};

}  // namespace velmora::kit
