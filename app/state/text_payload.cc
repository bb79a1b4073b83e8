/*
 * Builds the line sent for a text message and reads such a line back, keeping the raw line
 * wherever no message text is found in it.
 */
#include "app/state/text_payload.h"

#include "app/util/json_strict.h"

namespace velmora::state {

std::string TextPayload(const std::string& msgId, const std::string& text, const util::Timestamp& sentAt) {
  util::Json payload = util::Json::object();
  payload["v"] = 1;
  payload["msgId"] = msgId;
  payload["type"] = "text";
  payload["text"] = text;
  // The time travels in UTC, and the receiving side turns it into its own local time.
  payload["ts"] = sentAt.AsUtc().ToIso();
  return util::DumpJson(payload);
}

ReceivedText DecodeTextPayload(const std::string& payload) {
  // Starts as the whole line, so an object without a "text" string still shows something:
  // {"msgId":"a"} gives that line as text, with msgId "a".
  ReceivedText received{payload, "", std::nullopt};
  const halvern::Result<util::Json> doc = util::ParseJson(payload);
  if (!doc.ok() || !doc->is_object()) return received;
  auto text = [&doc](const char* key) -> const std::string* {
    const auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  if (const std::string* body = text("text")) received.text = *body;
  if (const std::string* id = text("msgId")) received.msgId = *id;
  if (const std::string* ts = text("ts")) {
    if (halvern::Result<util::Timestamp> at = util::ParseIsoLenient(*ts); at.ok()) received.sentAt = at->AsLocal();
  }
  return received;
}

}  // namespace velmora::state
