// File: util/def/def.h
//
// Optional text settings with defaults: a text that is empty or does not
// parse gives the default.
#pragma once

#include <string_view>

#include "base/time.h"

namespace halvern::def {

// 1, t, T, TRUE, true, True or 0, f, F, FALSE, false, False; else def.
bool Bool(std::string_view text, bool def);

// A duration text such as 1.5s or 2h45m; else def.
halvern::Duration Duration(std::string_view text, halvern::Duration def);

}  // namespace halvern::def
