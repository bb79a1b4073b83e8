// File: app/window/window_args.h
//
// The argument text a child window is made from: a JSON object whose
// "windowType" names the kind of window. Text from outside the process
// never reaches here, but a window's arguments are read by every engine
// that lists windows, so reading them never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/util/json_strict.h"

namespace velmora::window {

inline constexpr std::string_view kDeskWindow = "desk";
inline constexpr std::string_view kSshWindow = "ssh";
inline constexpr std::string_view kFileBrowserWindow = "file-browser";

// The object of the text; an empty object for an empty text, text that is
// not JSON, or JSON that is not an object.
util::Json ParseWindowArgs(std::string_view text);
// "windowType" when it is a text, else none.
std::optional<std::string> WindowTypeOf(const util::Json& args);
bool IsKnownWindowType(const std::optional<std::string>& type);

}  // namespace velmora::window
