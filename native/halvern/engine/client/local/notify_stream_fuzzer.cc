// Reads arbitrary bytes as a notification stream, split into two pieces at
// the first byte's position: no crash, every value found is a piece of the
// input, and values are found the same way however the bytes arrive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "client/local/local.h"
#include "client/local/local_internal.h"

namespace {

std::vector<std::string> Values(std::string_view in, size_t split) {
  std::vector<std::string> out;
  std::string buf;
  halvern::local::internal::ValueScanner sc;
  for (int piece = 0; piece < 3; ++piece) {
    const bool eof = piece == 2;
    if (piece == 0) buf.append(in.substr(0, split));
    if (piece == 1) buf.append(in.substr(split));
    for (size_t end; (end = sc.Scan(buf, eof)) != std::string_view::npos;) {
      HV_CHECK(end > sc.start() && end <= buf.size(), "a value is a non-empty piece of the buffer");
      out.push_back(buf.substr(sc.start(), end - sc.start()));
      buf.erase(0, end);
      sc = halvern::local::internal::ValueScanner();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t split = size == 0 ? 0 : data[0] % (size + 1);
  const std::vector<std::string> whole = Values(in, size);
  HV_CHECK(whole == Values(in, split), "values do not depend on how the bytes arrive");
  for (const std::string& v : whole) {
    halvern::ipn::Notify n;
    (void)halvern::local::internal::DecodeNotify(v, &n);
  }
  return 0;
}
