// File: types/logid/logid.h
//
// Identifiers of a log stream. A `PrivateID` (32 random bytes, known only to
// the stream's writer) names the stream in its upload address; its
// `PublicID` (the SHA-256 of those bytes) may be shown to people and sent to
// the coordination server. The zero value of either means "no ID".
//
// Both are plain values. Their text form is 64 lower-case hex digits, which
// is also their JSON form; parsing accepts either case.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace halvern::logid {

using IDBytes = std::array<uint8_t, 32>;

class PublicID;

class PrivateID {
 public:
  PrivateID() = default;
  explicit PrivateID(const IDBytes& b) : b_(b) {}

  PublicID Public() const;

  std::string String() const { return MarshalText(); }
  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  // Errors start with "logid.PrivateID".
  Error UnmarshalText(std::string_view text);

  int Compare(const PrivateID& o) const;
  bool Less(const PrivateID& o) const { return Compare(o) < 0; }
  bool IsZero() const;
  const IDBytes& bytes() const { return b_; }
  friend bool operator==(const PrivateID&, const PrivateID&) = default;

 private:
  IDBytes b_{};
};

class PublicID {
 public:
  PublicID() = default;
  explicit PublicID(const IDBytes& b) : b_(b) {}

  std::string String() const { return MarshalText(); }
  std::string MarshalText() const;
  void AppendText(std::string& out) const;
  // Errors start with "logid.ParsePublicID".
  Error UnmarshalText(std::string_view text);

  int Compare(const PublicID& o) const;
  bool Less(const PublicID& o) const { return Compare(o) < 0; }
  bool IsZero() const;
  const IDBytes& bytes() const { return b_; }
  friend bool operator==(const PublicID&, const PublicID&) = default;

 private:
  IDBytes b_{};
};

// A new random ID shaped like a Curve25519 private key; fails only when the
// system's random source does (the ID is then zero).
Result<PrivateID> NewPrivateID();

// Errors start with "logid.ParsePrivateID".
Result<PrivateID> ParsePrivateID(std::string_view text);
// Errors start with "logid.ParsePublicID".
Result<PublicID> ParsePublicID(std::string_view text);

}  // namespace halvern::logid
