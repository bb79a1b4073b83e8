// Output bytes cut into random chunks through the working-directory
// observer: no crash, the same directories as the whole stream in one
// chunk, and no empty directory.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "app/ui/terminal/terminal_cwd_observer.h"

namespace {

std::vector<QString> Observe(std::string_view bytes, const std::vector<size_t>& cuts) {
  std::vector<QString> dirs;
  velmora::terminal::TerminalCwdObserver observer([&](const QString& d) { dirs.push_back(d); });
  size_t at = 0;
  for (size_t cut : cuts) {
    observer.add(bytes.substr(at, cut - at));
    at = cut;
  }
  observer.add(bytes.substr(at));
  return dirs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte seeds the chunk sizes, the rest is the output.
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<size_t> cuts;
  uint32_t seed = data[0] * 2654435761u + 1;
  for (size_t at = 0;;) {
    seed = seed * 1103515245u + 12345u;
    at += 1 + (seed >> 16) % 64;
    if (at >= bytes.size()) break;
    cuts.push_back(at);
  }
  const std::vector<QString> whole = Observe(bytes, {});
  if (Observe(bytes, cuts) != whole) abort();
  for (const QString& dir : whole) {
    if (dir.isEmpty()) abort();
  }
  return 0;
}
