// File: base/html.h
//
// Text for HTML pages.
#pragma once

#include <string>
#include <string_view>

namespace halvern {

// Text escaped for HTML: & ' < > and " as character references.
std::string HTMLEscape(std::string_view s);

}  // namespace halvern
