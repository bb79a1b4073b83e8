#include "app/bridge/halvern/json_read.h"

#include <cmath>

#include "app/bridge/halvern/errors.h"
#include "app/util/json_strict.h"

namespace velmora::bridge {

using halvern::Result;

Result<Json> Decode(std::string_view text) {
  Result<Json> v = util::ParseJson(text);
  if (!v.ok()) return Fail<FormatError>(v.error().Message());
  return v;
}

halvern::Error NotAnObject(const Json& v) {
  return Fail<TypeError>(std::string("expected a JSON object, got ") + v.type_name());
}

Result<Json> DecodeObject(std::string_view text) {
  Result<Json> v = Decode(text);
  if (v.ok() && !v->is_object()) return NotAnObject(*v);
  return v;
}

const Json* JsonReader::Find(std::string_view key) const { return util::OptionalField(obj_, key).value_or(nullptr); }

void JsonReader::Mismatch(std::string_view key, std::string_view want) {
  if (error_) return;
  const Json* v = Find(key);
  error_ = Fail<TypeError>("\"" + std::string(key) + "\": expected " + std::string(want) + ", got " +
                           (v ? v->type_name() : "null"));
}

template <typename Check>
const Json* JsonReader::Typed(std::string_view key, std::string_view want, Check is) {
  if (error_) return nullptr;
  const Json* v = Find(key);
  if (v && !is(*v)) {
    Mismatch(key, want);
    return nullptr;
  }
  return v;
}

std::string JsonReader::Text(std::string_view key, std::string_view def) {
  return OptText(key).value_or(std::string(def));
}

bool JsonReader::Bool(std::string_view key, bool def) { return OptBool(key).value_or(def); }

int64_t JsonReader::Int(std::string_view key, int64_t def) { return Integer(key, false).value_or(def); }

int64_t JsonReader::WholeInt(std::string_view key, int64_t def) { return Integer(key, true).value_or(def); }

template <typename T>
std::optional<T> JsonReader::Strict(halvern::Result<std::optional<T>> read) {
  if (error_) return std::nullopt;
  if (!read.ok()) {
    error_ = Fail<TypeError>(read.error().Message());
    return std::nullopt;
  }
  return std::move(*read);
}

double JsonReader::Real(std::string_view key, double def) {
  return Strict(util::OptionalNumber(obj_, key)).value_or(def);
}

std::optional<std::string> JsonReader::OptText(std::string_view key) { return Strict(util::OptionalString(obj_, key)); }

std::optional<bool> JsonReader::OptBool(std::string_view key) { return Strict(util::OptionalBool(obj_, key)); }

std::optional<int64_t> JsonReader::OptInt(std::string_view key) { return Integer(key, false); }

std::optional<int64_t> JsonReader::OptWholeInt(std::string_view key) { return Integer(key, true); }

std::optional<int64_t> JsonReader::Integer(std::string_view key, bool whole) {
  const Json* v = Typed(key, whole ? "an integer" : "a number",
                        [whole](const Json& j) { return whole ? j.is_number_integer() : j.is_number(); });
  if (!v) return std::nullopt;
  std::optional<int64_t> n = IntegerPart(*v, whole);
  if (!n) Mismatch(key, "a number in range");
  return n;
}

std::vector<std::string> JsonReader::TextForms(std::string_view key) {
  std::vector<std::string> out;
  const Json* v = Typed(key, "a list", [](const Json& j) { return j.is_array(); });
  if (!v) return out;
  out.reserve(v->size());
  for (const Json& item : *v) out.push_back(TextForm(item));
  return out;
}

std::vector<std::string> JsonReader::Texts(std::string_view key) {
  std::vector<std::string> out;
  const Json* v = Typed(key, "a list of texts", [](const Json& j) {
    if (!j.is_array()) return false;
    for (const Json& item : j) {
      if (!item.is_string()) return false;
    }
    return true;
  });
  if (!v) return out;
  out.reserve(v->size());
  for (const Json& item : *v) out.push_back(item.get<std::string>());
  return out;
}

std::vector<const Json*> JsonReader::Objects(std::string_view key) {
  std::vector<const Json*> out;
  const Json* v = Typed(key, "a list of objects", [](const Json& j) {
    if (!j.is_array()) return false;
    for (const Json& item : j) {
      if (!item.is_object()) return false;
    }
    return true;
  });
  if (!v) return out;
  out.reserve(v->size());
  for (const Json& item : *v) out.push_back(&item);
  return out;
}

std::vector<std::string> StringItems(const Json* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const Json& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<int64_t> IntegerPart(const Json& v, bool whole) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t{INT64_MAX}) return std::nullopt;
    return v.get<int64_t>();
  }
  if (whole || !v.is_number()) return std::nullopt;
  double t = std::trunc(v.get<double>());
  // 2^63 is exact as a double; the range is [-2^63, 2^63).
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::string TextForm(const Json& v) { return v.is_string() ? v.get<std::string>() : util::DumpJson(v); }

}  // namespace velmora::bridge
