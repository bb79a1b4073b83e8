// Reads every part of an arbitrary multipart body: no crash, no runaway
// memory, and the reader always ends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "feature/corvdrop/multipart.h"
#include "net/netio/conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  using namespace halvern::corvdrop;
  std::string in(reinterpret_cast<const char*>(data), size);
  // The first line names the boundary.
  const size_t nl = in.find('\n');
  if (nl == std::string::npos) return 0;
  auto mt = parseMediaType(in.substr(0, nl));
  std::string boundary = "b";
  if (mt.ok() && mt->second.count("boundary")) boundary = mt->second["boundary"];
  auto r = multipartReader::FromString(in.substr(nl + 1), boundary);
  for (int parts = 0; parts < 1000; parts++) {
    auto p = r->NextPart();
    if (!p.ok() || !*p) break;
    (void)(*p)->FileName();
    uint8_t buf[512];
    for (;;) {
      auto n = (*p)->Read(buf);
      if (!n.ok()) break;
    }
  }
  return 0;
}
