/*
 * Feeds arbitrary bytes to both script parsers and, when they form a valid script file, runs its
 * rules through Match.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "devnet/control/script.h"

using namespace halvern;

// Any text: an error or rules that match without trouble.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto f = devcontrol::ParseScriptFile(text);
  if (f.ok()) {
    devcontrol::Script s;
    s.Replace(std::move(*f));
    // A rule with "nth": 2 for one of these paths passes through waiting, acting and spent in
    // three rounds.
    for (int i = 0; i < 3; i++) {
      s.Match({.method = "POST", .path = "/machine/map"});
      s.Match({.method = "GET", .path = "/c2n/1"});
    }
  }
  (void)devcontrol::ParseScriptRule(text);
  return 0;
}
