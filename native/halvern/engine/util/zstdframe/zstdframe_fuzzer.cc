// Decodes arbitrary bytes under a limit taken from the input: the decoder
// must never crash, never return more than the limit, and on error leave the
// destination as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/zstdframe/zstdframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  if (size < 2) return 0;
  // Limits up to about 1 MiB keep each run small while still crossing
  // powers of two, where decoders share pools.
  const uint64_t limit = uint64_t{data[0]} << 12 | data[1];
  const std::string_view src(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string out = "pre";
  Error err = zstdframe::AppendDecode(out, src, {zstdframe::MaxDecodedSize(limit)});
  if (err ? out != "pre" : out.size() - 3 > limit) std::abort();
  return 0;
}
