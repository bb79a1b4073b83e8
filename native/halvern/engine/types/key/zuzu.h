// File: types/key/zuzu.h
//
// ZUZUMesh: the shared secret that relay servers of one mesh present to each
// other. Its JSON form is a string of 64 hex digits.
//
// The key is a secret, so it has no String: Sprintf and log lines cannot
// print it. Only MarshalText and MarshalJSON write it, on purpose.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvern::key {

// "invalid mesh key".
const Error& ErrInvalidMeshKey();

class ZUZUMesh {
 public:
  static constexpr std::string_view kTypeName = "key.ZUZUMesh";

  ZUZUMesh() = default;
  ZUZUMesh(const ZUZUMesh&) = default;
  ZUZUMesh& operator=(const ZUZUMesh&) = default;
  ~ZUZUMesh();

  // Constant time.
  bool IsZero() const;
  bool Equal(const ZUZUMesh& o) const;
  // The 64 lower-case hex digits.
  std::string MarshalText() const;
  // A JSON string holding MarshalText.
  std::string MarshalJSON() const;
  // Reads a JSON string of 64 hex digits (either case). On error the key is
  // unchanged.
  Error UnmarshalJSON(std::string_view json);

  friend bool operator==(const ZUZUMesh& a, const ZUZUMesh& b) { return a.Equal(b); }

 private:
  std::array<uint8_t, 32> k_{};
};

}  // namespace halvern::key
