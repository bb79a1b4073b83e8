#include "types/preftype/preftype.h"

#include "base/sprintf.h"

namespace halvern::preftype {

std::string internal::NetfilterModeTag::Format(int v) {
  switch (v) {
    case 0: return "off";
    case 1: return "nodivert";
    case 2: return "on";
  }
  return "???";
}

Result<NetfilterMode> ParseNetfilterMode(std::string_view s) {
  if (s == "off") return NetfilterOff;
  if (s == "nodivert") return NetfilterNoDivert;
  if (s == "on") return NetfilterOn;
  return Errorf("unknown netfilter mode %q", s);
}

}  // namespace halvern::preftype
