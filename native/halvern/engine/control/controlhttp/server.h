// File: control/controlhttp/server.h
//
// The server's side of the upgrade: a coordination server that has read the
// head of a request for the control path hands it here with the connection
// and its machine key, and gets the transport connection with the client's
// proven machine key as its `Peer`.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "control/controlbase/conn.h"
#include "control/controlbase/handshake.h"
#include "control/controlbase/messages.h"
#include "net/httpapi/httpapi.h"
#include "net/netio/conn.h"
#include "runtime/context.h"
#include "types/key/machine.h"

namespace halvern::controlhttp {

// Checks the request head: method "POST", "Upgrade" exactly
// "corvane-control-protocol", and an "X-Corvane-Handshake" header that is
// standard Base64 of exactly 101 bytes; otherwise answers 400 with the
// reason as a plain-text body, closes conn and returns that reason. Then
// writes the 101 answer and runs the Noise responder (controlbase::Server,
// which refuses a bad initiation on the stream and closes conn).
// `read_past_head`: bytes the caller's HTTP parser read beyond the head;
// they belong to the Noise stream and are read first.
// On success the connection owns conn.
Result<std::shared_ptr<controlbase::Conn>> AcceptUpgrade(const Context& ctx, std::shared_ptr<netio::Conn> conn,
                                                         const httpapi::Request& head,
                                                         const key::MachinePrivate& server_key,
                                                         std::string read_past_head,
                                                         uint16_t min_version = controlbase::kMinProtocolVersion);

// The initiation carried by a request head, or the reason it is refused
// (the checks of AcceptUpgrade).
Result<controlbase::InitiationMessage> ParseUpgradeRequest(const httpapi::Request& head);

}  // namespace halvern::controlhttp
