// File: corvcfg/enum_text.h
//
// Text forms of the small numbered kinds (machine status, signature type):
// a name per value, and "<unknown>(<n>)" for values without one.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace halvern::corvcfg {

// names[v] for a named value, else unknown_name + "(" + v + ")".
std::string EnumText(int v, std::span<const std::string_view> names, std::string_view unknown_name);
// The value whose name is `text`; n for "<unknown_name>(<n>)"; def otherwise.
int ParseEnumText(std::string_view text, std::span<const std::string_view> names, std::string_view unknown_name,
                  int def);

}  // namespace halvern::corvcfg
