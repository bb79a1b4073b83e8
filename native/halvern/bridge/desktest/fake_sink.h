// File: halvern/bridge/desktest/fake_sink.h
//
// `FakeSink`: a viewer's `DeskStreamSink` that decodes what it is given.
// Start makes a session (one decoder) per "sessionId" and answers a
// `textureId`; each submitted frame is decoded and recorded with the frame
// number its barcode shows, its key flag and when it came, so a test sees
// what a viewer would have shown.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "halvern/bridge/deskstream_iface.h"
#include "halvern/bridge/desktest/barcode_decoder.h"
#include "halvern/bridge/desktest/call_log.h"
#include "qvtime/clock.h"

namespace halvern::desktest {

struct SinkFrame {
  int32_t session = 0;
  std::optional<uint32_t> index;  // none: it did not decode to a whole picture
  bool key = false;               // the metadata's "k"
  Time at;                        // when it was decoded
};

class FakeSink final : public bridge::DeskStreamSink {
 public:
  explicit FakeSink(std::shared_ptr<qvtime::Clock> clock = nullptr);

  CallLog calls;
  // The Capabilities answer, and whether SubmitFrame takes frames.
  void SetCapabilities(std::string json) HV_EXCLUDES(mu_);
  void SetAccepting(bool accept) HV_EXCLUDES(mu_);
  std::vector<SinkFrame> Frames() HV_EXCLUDES(mu_);
  std::vector<int32_t> Sessions() HV_EXCLUDES(mu_);

  Result<std::string> Capabilities() override HV_EXCLUDES(mu_);
  Result<std::string> Start(const std::string& welcome) override HV_EXCLUDES(mu_);
  Error Stop() override HV_EXCLUDES(mu_);
  Result<bool> SubmitFrame(int32_t session, std::span<const uint8_t> frame, const std::string& meta) override
      HV_EXCLUDES(mu_);

 private:
  struct Session {
    int64_t texture = 0;
    std::unique_ptr<BarcodeDecoder> decoder;
  };

  const std::shared_ptr<qvtime::Clock> clock_;
  Mutex mu_;
  std::string caps_ HV_GUARDED_BY(mu_) = R"({"decodeCodecs":["h264"]})";
  bool accepting_ HV_GUARDED_BY(mu_) = true;
  std::map<int32_t, Session> sessions_ HV_GUARDED_BY(mu_);
  int64_t next_texture_ HV_GUARDED_BY(mu_) = 1;
  std::vector<SinkFrame> frames_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::desktest
