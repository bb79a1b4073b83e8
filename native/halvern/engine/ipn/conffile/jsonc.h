// File: ipn/conffile/jsonc.h
//
// JSON with comments: // and /* */ comments and a comma before a closing
// bracket or brace are allowed in configuration files. Standardize turns
// such text into standard JSON by blanking them out, so offsets in later
// errors still point into the original text.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace halvern::conffile {

// Fails on an unterminated comment or string; everything else is left for
// the JSON reader to judge.
Result<std::string> Standardize(std::string_view in);

}  // namespace halvern::conffile
