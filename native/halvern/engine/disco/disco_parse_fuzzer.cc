// Parses arbitrary bytes as a disco plaintext: no crash; a parsed message
// written back parses to the same message, and its summary is never empty.
#include <cstddef>
#include <cstdint>

#include "base/check.h"
#include "disco/disco.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  auto m = disco::Parse({data, size});
  if (!m.ok()) return 0;
  const std::vector<uint8_t> again = disco::Marshal(*m);
  auto back = disco::Parse(again);
  HV_CHECK(back.ok() && *back == *m, "a written message parses back to itself");
  HV_CHECK(!disco::MessageSummary(*m).empty(), "every message has a summary");
  return 0;
}
