// File: app/ui/kit/window_title.h
#pragma once

#include <QString>

namespace velmora::kit {

// The title cut to at most `max` UTF-16 code units by replacing its middle
// with "…": the first max/2 and the last max-1-max/2 units remain. Titles
// that fit, and any title when `max` is below 6, are returned unchanged.
QString shortWindowTitle(const QString& title, int max = 32);

}  // namespace velmora::kit
