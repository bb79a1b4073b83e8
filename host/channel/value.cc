#include "host/channel/value.h"

#include <limits>

namespace velmora::channel {

const Value* Value::Find(std::string_view key) const {
  const Map* m = As<Map>();
  if (m == nullptr) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

namespace {

template <typename T>
const T* Arg(const Value& args, std::string_view key) {
  const Value* v = args.Find(key);
  return v == nullptr ? nullptr : v->As<T>();
}

}  // namespace

std::string Text(const Value& args, std::string_view key, std::string_view def) {
  const std::string* s = Arg<std::string>(args, key);
  return s != nullptr ? *s : std::string(def);
}

int64_t Int64(const Value& args, std::string_view key, int64_t def) {
  const int64_t* i = Arg<int64_t>(args, key);
  return i != nullptr ? *i : def;
}

int32_t Int32(const Value& args, std::string_view key, int32_t def) {
  const int64_t* i = Arg<int64_t>(args, key);
  if (i == nullptr || *i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max()) {
    return def;
  }
  return static_cast<int32_t>(*i);
}

bool Bool(const Value& args, std::string_view key, bool def) {
  const bool* b = Arg<bool>(args, key);
  return b != nullptr ? *b : def;
}

}  // namespace velmora::channel
