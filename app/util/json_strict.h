// File: app/util/json_strict.h
//
// JSON that keeps its key order and its value types, read without
// exceptions: every reader answers a Result, and a value of the wrong type is
// an error naming the key, never an nlohmann exception.
//
// The field readers take an object and a key. An absent key and a JSON null
// read alike (none, or the fallback); a value of another type is an error.
// Integers are JSON integers only: 5.0 is not an integer. A number reader
// takes integers and fractions alike.
//
//   HV_ASSIGN_OR_RETURN(Json doc, ParseJson(text));
//   HV_ASSIGN_OR_RETURN(std::string host, StringOr(doc, "host", ""));
//   HV_ASSIGN_OR_RETURN(std::optional<int64_t> port, OptionalInt(doc, "localPort"));
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora::util {

using Json = nlohmann::ordered_json;

// Parses one JSON text (nothing but white space after it).
halvern::Result<Json> ParseJson(std::string_view text);

// The compact text of a value. Invalid UTF-8 in texts is written as U+FFFD
// rather than failing.
std::string DumpJson(const Json& value);

// A value itself, for list elements and whole documents.
halvern::Result<std::string> AsString(const Json& value);
halvern::Result<int64_t> AsInt(const Json& value);
halvern::Result<double> AsNumber(const Json& value);
halvern::Result<bool> AsBool(const Json& value);

// A field of an object; none when absent or null. Fails when `object` is not
// an object or the field has another type.
halvern::Result<std::optional<std::string>> OptionalString(const Json& object, std::string_view key);
halvern::Result<std::optional<int64_t>> OptionalInt(const Json& object, std::string_view key);
halvern::Result<std::optional<double>> OptionalNumber(const Json& object, std::string_view key);
halvern::Result<std::optional<bool>> OptionalBool(const Json& object, std::string_view key);

// As the Optional readers, with `fallback` for an absent or null field.
halvern::Result<std::string> StringOr(const Json& object, std::string_view key, std::string_view fallback);
halvern::Result<int64_t> IntOr(const Json& object, std::string_view key, int64_t fallback);
halvern::Result<double> NumberOr(const Json& object, std::string_view key, double fallback);
halvern::Result<bool> BoolOr(const Json& object, std::string_view key, bool fallback);

// The field itself when present and not null (any type); nullptr otherwise.
// Fails only when `object` is not an object.
halvern::Result<const Json*> OptionalField(const Json& object, std::string_view key);

}  // namespace velmora::util
