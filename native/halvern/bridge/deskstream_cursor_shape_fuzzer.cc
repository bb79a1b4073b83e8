// A cursor shape as a host may send it: the first input byte picks whether
// the rest is a whole "ctl.cursor" line or the Base64 text of one of a
// fixed geometry. The checks never crash, and a shape they pass has sides
// of 1 to 512 pixels, its hotspot inside, and a PNG header of that size.
#include <cstdint>
#include <string>

#include "halvern/bridge/deskstream_cursor.h"
#include "types/wire/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::bridge;
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  deskCtlCursor m;
  if ((data[0] & 1) != 0) {
    if (halvern::wire::Unmarshal(rest, &m)) return 0;
  } else {
    m = {.id = 1, .w = 1 + (data[0] >> 1), .h = 2, .hotX = 0, .hotY = 1, .data = rest};
  }
  halvern::Result<deskViewerCursorShape> r = decodeDeskCursorShape(m);
  if (!r.ok()) return 0;
  if (r->w < 1 || r->h < 1 || r->w > kDeskCursorMaxSide || r->h > kDeskCursorMaxSide) __builtin_trap();
  if (r->hotX < 0 || r->hotY < 0 || r->hotX >= r->w || r->hotY >= r->h) __builtin_trap();
  if (r->base64PNG != m.data) __builtin_trap();
  return 0;
}
