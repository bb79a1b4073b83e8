/*
 * Converts recursively between channel values and JSON, one branch per kind, with null standing
 * for whatever no branch takes. The round trip is not exact: bytes turn into an array of numbers,
 * which comes back as a list of integers.
 */
#include "app/window/value_json.h"

#include <cstdint>
#include <string>

namespace velmora::window {

util::Json ToJson(const channel::Value& v) {
  if (const bool* b = v.As<bool>()) return *b;
  if (const int64_t* i = v.As<int64_t>()) return *i;
  if (const double* d = v.As<double>()) return *d;
  if (const std::string* s = v.As<std::string>()) return *s;
  if (const channel::Bytes* bytes = v.As<channel::Bytes>()) {
    util::Json out = util::Json::array();
    for (uint8_t b : *bytes) out.push_back(b);
    return out;
  }
  if (const channel::List* list = v.As<channel::List>()) {
    util::Json out = util::Json::array();
    for (const channel::Value& e : *list) out.push_back(ToJson(e));
    return out;
  }
  if (const channel::Map* map = v.As<channel::Map>()) {
    util::Json out = util::Json::object();
    for (const auto& entry : *map) out[entry.first] = ToJson(entry.second);
    return out;
  }
  return nullptr;
}

channel::Value FromJson(const util::Json& j) {
  if (j.is_boolean()) return j.get<bool>();
  // Must come before the integer branch, because an unsigned number counts as an integer there
  // too: 9223372036854775808 does not fit int64_t and becomes a double, while 9223372036854775807
  // stays an integer.
  if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return j.get<double>();
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number()) return j.get<double>();
  if (j.is_string()) return j.get<std::string>();
  if (j.is_array()) {
    channel::List out;
    for (const util::Json& e : j) out.push_back(FromJson(e));
    return out;
  }
  if (j.is_object()) {
    channel::Map out;
    for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = FromJson(it.value());
    return out;
  }
  return {};
}

}  // namespace velmora::window
