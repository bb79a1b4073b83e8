// The desk transfers' name rules on any text: an accepted path never has an
// empty, "." or ".." segment, a leading "/" or a backslash, and a segment
// cleaned for Windows never holds a reserved character or name; cleaning
// an accepted path again changes nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvern/bridge/deskstream_file.h"

namespace {

bool Reserved(std::string_view seg) {
  std::string upper(seg);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (const size_t dot = upper.rfind('.'); dot != std::string::npos) upper.resize(dot);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

void CheckWindowsSeg(std::string_view seg) {
  if (seg.empty() || seg.back() == '.' || seg.back() == ' ' || Reserved(seg)) __builtin_trap();
  for (char c : seg) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::bridge;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  CheckWindowsSeg(sanitizeWindowsNameSeg(in));
  for (const std::string_view platform : {"windows", "darwin"}) {
    const std::optional<std::string> out = sanitizeDeskRelPath(in, platform);
    if (!out) continue;
    if (out->empty() || out->front() == '/' || out->find('\\') != std::string::npos) __builtin_trap();
    std::string_view rest = *out;
    for (;;) {
      const size_t slash = rest.find('/');
      const std::string_view seg = rest.substr(0, slash);
      if (seg.empty() || seg == "." || seg == "..") __builtin_trap();
      if (platform == "windows") CheckWindowsSeg(seg);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (sanitizeDeskRelPath(*out, platform) != out) __builtin_trap();
  }
  return 0;
}
