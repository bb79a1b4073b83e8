// File: host/channel/value.h
//
// `Value`: what crosses a channel between a window's UI engine and the host,
// the standard method codec's kinds (null, bool, int64, double, string,
// bytes, list, string-keyed map). The readers take a method's argument by key
// and fall back to the method's default for anything they cannot use, so a
// malformed call never aborts the host.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::channel {

class Value;
using Bytes = std::vector<uint8_t>;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(int64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  // The held value of kind T, or null when the value is of another kind.
  template <typename T>
  const T* As() const {
    return std::get_if<T>(&v_);
  }
  // The map entry under key; null for a missing key or a value that is not a map.
  const Value* Find(std::string_view key) const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, Bytes, List, Map> v_;
};

// Argument readers: the value under key in a map of arguments, or def when
// the key is missing, holds another kind, or args is not a map.
std::string Text(const Value& args, std::string_view key, std::string_view def = "");
int64_t Int64(const Value& args, std::string_view key, int64_t def = 0);
// An integer outside the signed 32-bit range counts as missing.
int32_t Int32(const Value& args, std::string_view key, int32_t def = 0);
bool Bool(const Value& args, std::string_view key, bool def = false);

}  // namespace velmora::channel
