// File: types/key/chal.h
//
// The challenge key the coordination server sends in its first message of the
// encrypted control transport. Text: "chalpub:" + 64 hex digits.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvern::key {

class ChallengePublic {
 public:
  static constexpr std::string_view kTypeName = "key.ChallengePublic";

  ChallengePublic() = default;

  bool IsZero() const { return k_ == std::array<uint8_t, 32>{}; }
  std::string String() const { return MarshalText(); }
  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  Error UnmarshalText(std::string_view text);

  friend bool operator==(const ChallengePublic&, const ChallengePublic&) = default;

 private:
  std::array<uint8_t, 32> k_{};
};

}  // namespace halvern::key
