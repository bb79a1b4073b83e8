// Loads preferences from arbitrary stored values: every record reader and
// AppPrefs::load must answer defaults for what they cannot read, never crash.
// The input's lines are the values: each line goes to every text key as a
// text, and all lines make each list key's list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_prefs.h"
#include "app/state/prefs_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t start = 0; start <= input.size();) {
    const size_t end = std::min(input.find('\n', start), input.size());
    lines.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  std::map<std::string, util::PrefValue, std::less<>> values;
  const char* text_keys[] = {state::kCachedSelfInfoKey, state::kPortMappingMetaKey, state::kRdpForwardMetaKey,
                             "velmora.lastFilesPath",   "velmora.proxyMode",         "velmora.customDeviceName"};
  for (size_t i = 0; i < std::size(text_keys); ++i) values.emplace(text_keys[i], lines[i % lines.size()]);
  for (const char* key : {state::kPortMappingsKey, state::kRdpForwardsKey, "velmora.shareLocalNetworkRoutes",
                          "velmora.removedPeerIDs"}) {
    values.emplace(key, lines);
  }
  const auto store = std::make_shared<util::MemoryPrefStore>(std::move(values));

  (void)state::readPortMappings(*store);
  (void)state::readRdpForwards(*store);
  (void)state::readForwardMeta(*store, state::kPortMappingMetaKey);
  (void)state::readCachedSelfInfo(*store);
  for (const std::string& line : lines) {
    (void)state::normaliseHostPort(line);
    (void)state::parsePortLenient(line);
    if (auto entry = state::parseRdpForwardEntry(line)) (void)state::indexForHostPort({*entry}, *entry);
  }
  const auto prefs = state::AppPrefs::load(store);
  // What was loaded writes back to forms that read back.
  (void)state::encodePortMappings(prefs->portMappings());
  (void)state::encodeForwardMeta(prefs->portMappingMeta());
  return 0;
}
