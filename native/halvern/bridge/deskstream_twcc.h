// File: halvern/bridge/deskstream_twcc.h
//
// Transport-wide feedback between viewer and host: the viewer records when
// each video packet arrived and sends "ctl.twcc" every 50 ms; the host feeds
// it to its estimator and applies a target that moved enough.
// The host's half is in deskstream_host_twcc.cc, the viewer's in
// deskstream_viewer_twcc.cc; this is the message between them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "types/wire/codec.h"

namespace halvern::bridge {

// Viewer to host; `fb` is the Base64 of one marshalled feedback packet.
struct deskCtlTWCC {
  std::string t = "ctl.twcc";
  std::string fb;
};
HV_WIRE_DECLARE(deskCtlTWCC);

// Standard Base64 with padding: the codec's form of bytes in a JSON string.
Result<std::vector<uint8_t>> deskDecodeTWCC(const std::string& text);
Result<std::string> deskEncodeTWCC(const std::vector<uint8_t>& bytes);

}  // namespace halvern::bridge
