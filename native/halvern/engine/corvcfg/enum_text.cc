#include "corvcfg/enum_text.h"

#include <charconv>

#include "base/sprintf.h"

namespace halvern::corvcfg {

std::string EnumText(int v, std::span<const std::string_view> names, std::string_view unknown_name) {
  if (v >= 0 && static_cast<size_t>(v) < names.size()) return std::string(names[static_cast<size_t>(v)]);
  return Sprintf("%s(%d)", unknown_name, v);
}

int ParseEnumText(std::string_view text, std::span<const std::string_view> names, std::string_view unknown_name,
                  int def) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (text == names[i]) return static_cast<int>(i);
  }
  if (text.size() > unknown_name.size() + 2 && text.substr(0, unknown_name.size()) == unknown_name &&
      text[unknown_name.size()] == '(' && text.back() == ')') {
    const std::string_view num = text.substr(unknown_name.size() + 1, text.size() - unknown_name.size() - 2);
    int v = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (ec == std::errc() && end == num.data() + num.size()) return v;
  }
  return def;
}

}  // namespace halvern::corvcfg
