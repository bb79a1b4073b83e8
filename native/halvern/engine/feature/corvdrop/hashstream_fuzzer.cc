// Decodes an arbitrary hash stream and resumes over a fixed source with it:
// every checksum either decodes or fails cleanly, and a resume never skips
// more than the source holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "feature/corvdrop/handlers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  using namespace halvern::corvdrop;
  auto dec = std::make_shared<hashStreamDecoder>(
      hashStreamDecoder::FromString(std::string(reinterpret_cast<const char*>(data), size)));
  const std::string src(3000, 'a');
  resumeResult rr = resumeReader(httpapi::StringBody(src), [dec] { return dec->Next(); });
  if (rr.offset < 0 || rr.offset > static_cast<int64_t>(src.size())) std::abort();
  return 0;
}
