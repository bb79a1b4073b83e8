// File: qka/aum_hash.h
//
// AUMHash: the 32-byte hash that names a network-lock update message. Its
// text form is RFC 4648 base 32 without padding (52 characters); formatted
// with %x it gives the hex of that text's bytes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvern::qka {

// RFC 4648 base 32, standard alphabet, without padding.
void AppendBase32StdNoPad(std::string& out, std::span<const uint8_t> b);

class AUMHash {
 public:
  static constexpr std::string_view kTypeName = "qka.AUMHash";

  AUMHash() = default;
  explicit AUMHash(const std::array<uint8_t, 32>& b) : h_(b) {}

  bool IsZero() const { return h_ == std::array<uint8_t, 32>{}; }
  std::string String() const;
  std::string MarshalText() const { return String(); }
  void AppendText(std::string& out) const;
  // On error the hash is unchanged.
  Error UnmarshalText(std::string_view text);
  const std::array<uint8_t, 32>& bytes() const { return h_; }

  friend bool operator==(const AUMHash&, const AUMHash&) = default;
  friend auto operator<=>(const AUMHash&, const AUMHash&) = default;

 private:
  std::array<uint8_t, 32> h_{};
};

}  // namespace halvern::qka

template <>
struct std::hash<halvern::qka::AUMHash> {
  size_t operator()(const halvern::qka::AUMHash& h) const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(h.bytes().data()), h.bytes().size()));
  }
};
