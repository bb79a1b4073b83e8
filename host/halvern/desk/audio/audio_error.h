// File: host/halvern/desk/audio/audio_error.h
//
// Errors the bridge sees from the desk audio objects: a domain
// ("DeskAudioCapturer" or "DeskAudioSink"), a small code and the text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::desk {

inline constexpr std::string_view kCapturerDomain = "DeskAudioCapturer";
inline constexpr std::string_view kSinkDomain = "DeskAudioSink";

class AudioError : public halvern::ErrorImpl {
 public:
  AudioError(std::string_view domain, int code, std::string text)
      : domain_(domain), code_(code), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  std::string_view domain() const { return domain_; }
  int code() const { return code_; }

 private:
  std::string_view domain_;
  int code_;
  std::string text_;
};

halvern::Error AudioFailure(std::string_view domain, int code, std::string text);
// The code of an AudioError; 0 for any other error or none.
int AudioErrorCode(const halvern::Error& err);

}  // namespace velmora::desk
