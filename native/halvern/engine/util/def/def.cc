/*
 * Matches boolean text against twelve exact spellings and leaves durations to qvtime's parser; a
 * mistyped setting gives the same result as an unset one.
 */
#include "util/def/def.h"

#include "qvtime/duration.h"

namespace halvern::def {

bool Bool(std::string_view s, bool def) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return def;
}

// In this namespace the function's name hides the type, hence the qualified halvern::Duration.
halvern::Duration Duration(std::string_view text, halvern::Duration def) {
  if (text.empty()) return def;
  Result<halvern::Duration> d = qvtime::ParseDuration(text);
  return d.ok() ? *d : def;
}

}  // namespace halvern::def
