// File: devnet/control/http.h
//
// The server's HTTP/1.1 side, on one connection whose TLS (if any) is
// already terminated:
//   GET /key?v=<version>          the server's keys
//   POST /qv2021                  the upgrade to the Noise channel, then
//                                 HTTP/2 inside it until it ends
//   GET, POST /login/<token>      the approval form of an interactive login
//   HEAD, POST /ping/<id>         ping sinks: 200 (or a script's status);
//                                 recorded with their bodies
#pragma once

#include <memory>

#include "devnet/control/server.h"
#include "net/netio/conn.h"

namespace halvern::devcontrol {

// Serves requests on conn until it closes, fails or is upgraded (then until
// the Noise connection ends). Closes conn before returning.
void ServeHTTP(Server& server, std::shared_ptr<netio::Conn> conn);

}  // namespace halvern::devcontrol
