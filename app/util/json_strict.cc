/*
 * Parses JSON and reads typed values from it, turning each type mismatch into an error in words.
 * The value readers check the type before they extract, so the library's conversions do not throw
 * or coerce. The field readers are thin wrappers: they look the key up, treat absent and null
 * alike, pass the field to a value reader and put the key in front of its error.
 */
#include "app/util/json_strict.h"

#include <limits>

#include "base/sprintf.h"

namespace velmora::util {
namespace {

using halvern::Errorf;
using halvern::Result;

// The value's JSON type in words, for errors.
std::string TypeWords(const Json& value) {
  // The library counts unsigned numbers as integers too, so this covers both.
  if (value.is_number_integer()) return "an integer";
  if (value.is_number_float()) return "a fraction";
  if (value.is_string()) return "a text";
  if (value.is_boolean()) return "a boolean";
  if (value.is_object()) return "an object";
  if (value.is_array()) return "a list";
  return "null";
}

halvern::Error WrongType(const Json& value, std::string_view wanted) {
  return Errorf("expected %s, got %s", std::string(wanted), TypeWords(value));
}

// Runs a value reader on a field: none for absent or null, the error
// prefixed with the key.
template <typename T>
Result<std::optional<T>> ReadField(const Json& object, std::string_view key, Result<T> (*read)(const Json&)) {
  // An object of the wrong type fails here, and its error carries no key because no field was
  // reached.
  HV_ASSIGN_OR_RETURN(const Json* field, OptionalField(object, key));
  if (field == nullptr) return std::optional<T>();
  Result<T> value = read(*field);
  // For a field f holding 5.0 read as an integer, this gives: "f": expected an integer, got a
  // fraction.
  if (!value.ok()) return Errorf("%q: %w", std::string(key), value.error());
  return std::optional<T>(std::move(*value));
}

template <typename T>
Result<T> ReadFieldOr(const Json& object, std::string_view key, T fallback, Result<T> (*read)(const Json&)) {
  HV_ASSIGN_OR_RETURN(std::optional<T> value, ReadField<T>(object, key, read));
  // The fallback stands in for an absent or null field only; a wrong type has already returned as
  // an error above.
  return value ? std::move(*value) : std::move(fallback);
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  try {
    // The parser throws on bad input, text after the first value included, so the call must stay
    // inside the try.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Errorf("invalid JSON: %s", e.what());
  }
}

// Indent -1 means one line, which leaves the fill character unused; false keeps non-ASCII text as
// UTF-8 instead of escaping it.
std::string DumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Result<std::string> AsString(const Json& value) {
  if (!value.is_string()) return WrongType(value, "a text");
  return value.get_ref<const std::string&>();
}

Result<int64_t> AsInt(const Json& value) {
  // Must come before the signed case, since an unsigned value passes that test too and would be
  // converted without a range check: 18446744073709551615 would come out as -1. A parsed 7 takes
  // this branch, a parsed -3 the one below.
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Errorf("integer %d out of range", u);
    return static_cast<int64_t>(u);
  }
  if (!value.is_number_integer()) return WrongType(value, "an integer");
  return value.get<int64_t>();
}

Result<double> AsNumber(const Json& value) {
  if (!value.is_number()) return WrongType(value, "a number");
  // Integers beyond 2^53 may be rounded here.
  return value.get<double>();
}

Result<bool> AsBool(const Json& value) {
  if (!value.is_boolean()) return WrongType(value, "a boolean");
  return value.get<bool>();
}

Result<const Json*> OptionalField(const Json& object, std::string_view key) {
  if (!object.is_object()) return WrongType(object, "an object");
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  // Points into the caller's object, so the result is valid only while that object lives
  // unchanged; do not keep one taken from a temporary.
  return &*it;
}

Result<std::optional<std::string>> OptionalString(const Json& object, std::string_view key) {
  return ReadField<std::string>(object, key, AsString);
}
Result<std::optional<int64_t>> OptionalInt(const Json& object, std::string_view key) {
  return ReadField<int64_t>(object, key, AsInt);
}
Result<std::optional<double>> OptionalNumber(const Json& object, std::string_view key) {
  return ReadField<double>(object, key, AsNumber);
}
Result<std::optional<bool>> OptionalBool(const Json& object, std::string_view key) {
  return ReadField<bool>(object, key, AsBool);
}

Result<std::string> StringOr(const Json& object, std::string_view key, std::string_view fallback) {
  return ReadFieldOr<std::string>(object, key, std::string(fallback), AsString);
}
Result<int64_t> IntOr(const Json& object, std::string_view key, int64_t fallback) {
  return ReadFieldOr<int64_t>(object, key, fallback, AsInt);
}
Result<double> NumberOr(const Json& object, std::string_view key, double fallback) {
  return ReadFieldOr<double>(object, key, fallback, AsNumber);
}
Result<bool> BoolOr(const Json& object, std::string_view key, bool fallback) {
  return ReadFieldOr<bool>(object, key, fallback, AsBool);
}

}  // namespace velmora::util
