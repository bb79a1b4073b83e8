// Decodes arbitrary received message lines as the inbox drain does: never a
// crash, a line that is not an object is its own text, and a text sent
// with any content comes back with its id and time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/state/text_payload.h"
#include "app/util/json_strict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  const std::string line(reinterpret_cast<const char*>(data), size);
  const state::ReceivedText received = state::DecodeTextPayload(line);
  const auto doc = util::ParseJson(line);
  if ((!doc.ok() || !doc->is_object()) && (received.text != line || !received.msgId.empty())) abort();

  const util::Timestamp sentAt{static_cast<int64_t>(size) * 1'000'003 + 1'714'555'800'250'000};
  const state::ReceivedText echoed = state::DecodeTextPayload(state::TextPayload("m1", line, sentAt));
  if (echoed.msgId != "m1" || echoed.sentAt != sentAt) abort();
  return 0;
}
