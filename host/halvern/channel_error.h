// File: host/halvern/channel_error.h
//
// `ChannelError`: a channel error as a seam hands it back, a code of the
// method channel ("helper_error", "update_failed", ...) and its message. The
// dispatcher replies it with empty details.
#pragma once

#include <string>

namespace velmora::core {

struct ChannelError {
  std::string code;
  std::string message;
  bool operator==(const ChannelError&) const = default;
};

}  // namespace velmora::core
