#include "types/opt/opt.h"

namespace halvern::opt {

std::pair<bool, bool> Bool::Get() const {
  if (s_ == "true") return {true, true};
  if (s_ == "false") return {false, true};
  return {false, false};
}

bool Bool::EqualBool(bool v) const {
  auto [b, ok] = Get();
  return ok && b == v;
}

Result<std::string> Bool::MarshalJSON() const {
  if (s_.empty() || s_ == "unset") return std::string("null");
  if (s_ == "true" || s_ == "false") return s_;
  return Errorf("invalid opt.Bool value %q", s_);
}

Error Bool::UnmarshalJSON(std::string_view raw) {
  if (raw == "null") {
    s_ = "unset";
  } else if (raw == "true" || raw == "false") {
    s_ = std::string(raw);
  } else {
    return Errorf("invalid opt.Bool value %q", raw);
  }
  return Error();
}

}  // namespace halvern::opt
