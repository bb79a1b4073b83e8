// Builds a record from an arbitrary line: every line must give exactly one
// JSON object that ends in a line feed, whatever the options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "logtail/json_scan.h"
#include "logtail/level.h"
#include "logtail/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  using namespace halvern::logtail;
  if (size < 2) return 0;
  static JSONScanner scanner;  // reused, as the logger does
  const uint8_t opts = data[0];
  // Small limits reach the oversized-entry path with short inputs.
  const size_t max_upload = opts & 1 ? size_t{data[1]} + 1 : 0;
  auto [level, text] = parseAndRemoveLogLevel(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
  Metadata m;
  if (opts & 2) m.client_time = Time::Unix(1700000000, 5);
  if (opts & 4) m.proc_id = 7;
  if (opts & 8) m.proc_seq = opts;
  m.level = level;
  std::string out = "[";
  AppendTextOrJSON(out, scanner, text, m, max_upload, [] { return std::string("m1"); });
  const std::string_view rec = std::string_view(out).substr(1);
  if (rec.empty() || rec.back() != '\n') std::abort();
  const nlohmann::json j = nlohmann::json::parse(rec, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) std::abort();
  return 0;
}
