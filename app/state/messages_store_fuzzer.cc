// Loads the messages timeline from an arbitrary stored text: loading never
// crashes, and every record it keeps writes back to JSON that reads as the
// same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "app/state/messages_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto prefs = std::make_shared<util::MemoryPrefStore>(std::map<std::string, util::PrefValue, std::less<>>{
      {std::string(state::PersistedMessagesStore::kStoreKey), text}});
  const auto store = state::PersistedMessagesStore::load(prefs);
  for (const state::FileMessage& m : store->all()) {
    const auto back = state::FileMessage::fromJson(util::ParseJson(util::DumpJson(m.toJson())).value());
    if (!back.ok() || !*back || (*back)->ts != m.ts || (*back)->sentTs != m.sentTs || (*back)->size != m.size) {
      abort();
    }
  }
  return 0;
}
