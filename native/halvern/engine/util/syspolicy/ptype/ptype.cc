/*
 * Converts the two policy value types to and from text; text that matches no known word becomes
 * the default choice instead of an error.
 */
#include "util/syspolicy/ptype/ptype.h"

namespace halvern::ptype {

std::string PreferenceOption::String() const {
  if (*this == kNeverByPolicy) return "never";
  if (*this == kAlwaysByPolicy) return "always";
  // Value 0 and values outside the three constants, such as 9, both end here.
  return "user-decides";
}

void PreferenceOption::UnmarshalText(std::string_view text) {
  if (text == "never") {
    *this = kNeverByPolicy;
  } else if (text == "always") {
    *this = kAlwaysByPolicy;
  } else {
    *this = kShowChoiceByPolicy;
  }
}

std::string Visibility::String() const { return *this == kHiddenByPolicy ? "hide" : "show"; }

void Visibility::UnmarshalText(std::string_view text) { *this = text == "hide" ? kHiddenByPolicy : kVisibleByPolicy; }

}  // namespace halvern::ptype
