#pragma once

#include <string>
#include <string_view>

namespace halvern::pathclean {

// The shortest slash-separated path naming the same place, by lexical
// processing only: "." and empty elements go, ".." removes the element before
// it (and goes at the root of a rooted path); "" gives ".".
std::string Clean(std::string_view p);

}  // namespace halvern::pathclean
