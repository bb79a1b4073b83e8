// File: app/ui/kit/app_theme.h
#pragma once

#include <QPalette>

#include "app/ui/kit/theme_roles.h"

namespace velmora::kit {

// The application's palette for one brightness, from its theme roles: the
// surface as the page, the low surface container inside fields, the primary
// colour for selections and links, the inverse surface for tool tips, and
// disabled text in the on-surface colour at 38 % opacity. Bevel shades are
// derived from the button and window colours.
QPalette buildAppTheme(Brightness brightness);

}  // namespace velmora::kit
