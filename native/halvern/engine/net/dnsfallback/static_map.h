// File: net/dnsfallback/static_map.h
//
// The relay map built into the program, as JSON. Its source is a build
// input (see CMakeLists.txt).
#pragma once

#include <string_view>

namespace halvern::dnsfallback {

std::string_view StaticZUZUMapJSON();

}  // namespace halvern::dnsfallback
