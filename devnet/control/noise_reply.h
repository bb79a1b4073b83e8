// File: devnet/control/noise_reply.h
//
// Reading requests and answering them on the Noise channel's HTTP/2
// streams: every handler answers the same way, so errors look alike
// whichever part of the server gives them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http2serve/server.h"
#include "net/httpapi/httpapi.h"
#include "types/wire/codec.h"

namespace halvern::devcontrol {

// The whole body; an error once it passes `max` bytes.
Result<std::string> ReadBody(httpapi::Body& body, size_t max);

// Status, a Content-Type (none when empty), the body (none when empty) and
// the end of the stream; a failed write goes unreported, the stream is
// ended either way.
void Reply(http2serve::ResponseWriter& w, int status, std::string_view content_type, std::string_view body);
// `msg` and a newline, as plain text.
void ReplyError(http2serve::ResponseWriter& w, int status, std::string_view msg);

template <typename T>
void ReplyJSON(http2serve::ResponseWriter& w, const T& v) {
  Result<std::string> json = wire::Marshal(v);
  if (!json.ok()) return ReplyError(w, 500, "encoding the answer failed");
  Reply(w, 200, "application/json", *json);
}

}  // namespace halvern::devcontrol
