// File: devnet/control/c2n_echo.h
//
// The control-to-node echo test: the server sends a node a c2n ping whose
// payload is a PUT of "/echo" and keeps what the node posted back over
// Noise, parsed as an HTTP/1.1 response.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "devnet/control/server.h"

namespace halvern::devcontrol {

struct C2NAnswer {
  int status = 0;
  std::string body;
  std::string raw;  // the message as the node posted it
};

// Parses one HTTP/1.x response message (with its whole body).
Result<C2NAnswer> ParseC2NAnswer(std::string_view msg);

// Sends node `id` the echo of `body` and waits up to `timeout` for its answer.
Result<C2NAnswer> C2NEcho(Server& s, corvcfg::NodeID id, std::string_view body, Duration timeout);

}  // namespace halvern::devcontrol
