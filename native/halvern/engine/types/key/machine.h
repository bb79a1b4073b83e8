// File: types/key/machine.h
//
// Machine keys: the device's identity toward the coordination server.
//   MachinePrivate text: "privkey:" + 64 hex digits (never printed otherwise).
//   MachinePublic text:  "mkey:" + 64 hex digits.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace halvern::key {

class MachinePublic {
 public:
  static constexpr std::string_view kTypeName = "key.MachinePublic";

  MachinePublic() = default;

  bool IsZero() const;
  std::string String() const { return MarshalText(); }
  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  Error UnmarshalText(std::string_view text);
  std::string ShortString() const;
  std::vector<uint8_t> UntypedBytes() const { return {k_.begin(), k_.end()}; }

  friend bool operator==(const MachinePublic&, const MachinePublic&) = default;
  friend bool operator<(const MachinePublic& a, const MachinePublic& b) { return a.k_ < b.k_; }
  size_t Hash() const;

 private:
  friend MachinePublic MachinePublicFromRaw32(std::span<const uint8_t> raw);
  std::array<uint8_t, 32> k_{};
};

// Aborts with "input has wrong size" unless raw has exactly 32 bytes.
MachinePublic MachinePublicFromRaw32(std::span<const uint8_t> raw);
// 64 hex digits without a prefix.
Result<MachinePublic> ParseMachinePublicUntyped(std::string_view hex);

class MachinePrivate {
 public:
  static constexpr std::string_view kTypeName = "key.MachinePrivate";

  MachinePrivate() = default;
  MachinePrivate(const MachinePrivate&) = default;
  MachinePrivate& operator=(const MachinePrivate&) = default;
  ~MachinePrivate();

  bool IsZero() const;
  bool Equal(const MachinePrivate& o) const;
  // Aborts for the zero key.
  MachinePublic Public() const;
  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  // On error the key is unchanged.
  Error UnmarshalText(std::string_view text);
  // A copy of the 32 raw bytes (for the encrypted control transport).
  std::vector<uint8_t> UntypedBytes() const { return {k_.begin(), k_.end()}; }

  friend bool operator==(const MachinePrivate& a, const MachinePrivate& b) { return a.Equal(b); }

 private:
  friend MachinePrivate NewMachine();
  std::array<uint8_t, 32> k_{};
};

MachinePrivate NewMachine();

}  // namespace halvern::key

template <>
struct std::hash<halvern::key::MachinePublic> {
  size_t operator()(const halvern::key::MachinePublic& k) const { return k.Hash(); }
};
