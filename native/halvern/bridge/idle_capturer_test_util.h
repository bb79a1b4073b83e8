// File: halvern/bridge/idle_capturer_test_util.h
//
// A capturer for tests of the desk host's switch and arming, which never
// start a capture: every operation succeeds, Start fails.
#pragma once

#include <cstdint>
#include <string>

#include "halvern/bridge/deskstream_iface.h"

namespace halvern::bridge {

class IdleCapturer final : public DeskCapturer {
 public:
  Result<std::string> ListDisplays() override { return std::string("[]"); }
  Error RequestKeyframe() override { return {}; }
  Error RequestRefresh(int64_t) override { return {}; }
  Error SetBitrate(int32_t) override { return {}; }
  Error SetCodec(const std::string&) override { return {}; }
  Error SetCompositeCursor(bool) override { return {}; }
  Error SetFrameRate(int32_t) override { return {}; }
  Error SetResolution(int32_t, int32_t, int32_t) override { return {}; }
  Result<std::string> Start(const std::string&) override { return Error::New("not started in these tests"); }
  Error Stop() override { return {}; }
};

}  // namespace halvern::bridge
