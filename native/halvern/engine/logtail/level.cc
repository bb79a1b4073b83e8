/*
 * Finds the verbosity marker in a log line by trying the forms in a fixed order, and builds a new
 * string without it.
 */
#include "logtail/level.h"

namespace halvern::logtail {
namespace {

std::string RemoveAll(std::string_view s, std::string_view marker) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  // The search resumes after each marker, so text joined by a removal is not looked at again:
  // "[v[v1] 1] " becomes "[v1] ".
  for (size_t at; (at = s.find(marker, i)) != std::string_view::npos; i = at + marker.size()) {
    out.append(s.substr(i, at - i));
  }
  out.append(s.substr(i));
  return out;
}

}  // namespace

std::pair<int, std::string> parseAndRemoveLogLevel(std::string_view line) {
  static constexpr std::string_view kV1 = "[v1] ";
  static constexpr std::string_view kV2 = "[v2] ";
  // The length is explicit because the zero byte would otherwise end the literal after "[v".
  static constexpr std::string_view kJSON("[v\0JSON]", 8);
  if (line.empty() || line[0] == '{' || line.find("[v") == std::string_view::npos) {
    return {0, std::string(line)};
  }
  if (line.find(kV1) != std::string_view::npos) return {1, RemoveAll(line, kV1)};
  if (line.find(kV2) != std::string_view::npos) return {2, RemoveAll(line, kV2)};
  if (const size_t at = line.find(kJSON); at != std::string_view::npos) {
    const std::string_view rest = line.substr(at + kJSON.size());
    // Without a digit the line falls through to level 0 with its marker kept.
    if (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') return {rest[0] - '0', std::string(rest.substr(1))};
  }
  return {0, std::string(line)};
}

}  // namespace halvern::logtail
