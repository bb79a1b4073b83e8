// Reads arbitrary bytes as a snapshot's JSON form: anything read must write
// back to JSON that reads again to an equal snapshot.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/syspolicy/setting/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::setting;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto first = UnmarshalSnapshotJSON(in);
  if (!first.ok()) return 0;
  const std::string out = MarshalJSON(first->get());
  auto second = UnmarshalSnapshotJSON(out);
  if (!second.ok() || !Equal(first->get(), second->get()) || MarshalJSON(second->get()) != out) std::abort();
  (void)String(first->get());
  return 0;
}
