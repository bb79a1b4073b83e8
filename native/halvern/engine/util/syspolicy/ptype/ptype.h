// File: util/syspolicy/ptype/ptype.h
//
// Value types of policy settings: the three-way preference option (a policy
// may leave a choice to the user, or force it off or on) and visibility (a
// policy may hide an item of the user interface).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halvern::ptype {

class PreferenceOption {
 public:
  static constexpr std::string_view kTypeName = "ptype.PreferenceOption";

  constexpr PreferenceOption() = default;  // user decides
  constexpr explicit PreferenceOption(uint8_t v) : v_(v) {}
  constexpr uint8_t value() const { return v_; }

  // "never" (1), "always" (2), "user-decides" for anything else.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Exactly "never" or "always"; any other text (other letter cases too)
  // gives user-decides. Never fails.
  void UnmarshalText(std::string_view text);

  friend constexpr bool operator==(PreferenceOption, PreferenceOption) = default;

 private:
  uint8_t v_ = 0;
};

inline constexpr PreferenceOption kShowChoiceByPolicy{0};
inline constexpr PreferenceOption kNeverByPolicy{1};
inline constexpr PreferenceOption kAlwaysByPolicy{2};

class Visibility {
 public:
  static constexpr std::string_view kTypeName = "ptype.Visibility";

  constexpr Visibility() = default;
  constexpr explicit Visibility(uint8_t v) : v_(v) {}
  constexpr uint8_t value() const { return v_; }

  // "hide" for the hidden value, "show" for anything else.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Exactly "hide" hides; any other text shows. Never fails.
  void UnmarshalText(std::string_view text);

  friend constexpr bool operator==(Visibility, Visibility) = default;

 private:
  uint8_t v_ = 0;
};

inline constexpr Visibility kVisibleByPolicy{'v'};
inline constexpr Visibility kHiddenByPolicy{'h'};

}  // namespace halvern::ptype
