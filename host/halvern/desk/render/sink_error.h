// File: host/halvern/desk/render/sink_error.h
//
// Errors the bridge sees from the stream sink: domain "DeskStreamSink", a
// code (small for the sink's own failures, the libavcodec status for a
// refused frame) and the text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::desk {

class SinkError : public halvern::ErrorImpl {
 public:
  SinkError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  int code() const { return code_; }
  static constexpr std::string_view kDomain = "DeskStreamSink";

 private:
  int code_;
  std::string text_;
};

halvern::Error SinkFailure(int code, std::string text);
// The code of a SinkError; 0 for any other error or none.
int SinkErrorCode(const halvern::Error& err);

}  // namespace velmora::desk
