// File: util/syspolicy/pkey/pkey.h
//
// `Key`: the name of one policy setting. Definition maps and policy
// snapshots are keyed by it.
#pragma once

#include <compare>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace halvern::pkey {

class Key {
 public:
  static constexpr std::string_view kTypeName = "pkey.Key";

  Key() = default;
  explicit Key(std::string name) : name_(std::move(name)) {}

  const std::string& String() const { return name_; }
  friend auto operator<=>(const Key&, const Key&) = default;

 private:
  std::string name_;
};

}  // namespace halvern::pkey

template <>
struct std::hash<halvern::pkey::Key> {
  size_t operator()(const halvern::pkey::Key& k) const noexcept { return std::hash<std::string>{}(k.String()); }
};
