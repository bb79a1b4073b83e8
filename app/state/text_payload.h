// File: app/state/text_payload.h
//
// The wire form of a text message between devices: one compact JSON line
// {"v":1,"msgId":...,"type":"text","text":...,"ts":...}. A receiver takes
// any line; one that is not such an object is the text itself.
#pragma once

#include <optional>
#include <string>

#include "app/util/timestamp.h"

namespace velmora::state {

std::string TextPayload(const std::string& msgId, const std::string& text, const util::Timestamp& sentAt);

struct ReceivedText {
  std::string text;
  std::string msgId;                      // empty: never taken for a copy
  std::optional<util::Timestamp> sentAt;  // the sender's time, in local time
};

// What a received line says; never fails.
ReceivedText DecodeTextPayload(const std::string& payload);

}  // namespace velmora::state
