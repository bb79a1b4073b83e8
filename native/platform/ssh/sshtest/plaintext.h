// File: platform/ssh/sshtest/plaintext.h
//
// A `PacketLayer` without encryption, for tests of the connection protocol:
// each payload goes as a 4-byte big-endian length and the payload. Its
// "handshake" is one payload from the client holding the user name and one
// byte from the server, 'y' to admit and 'n' to refuse.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "net/netio/conn.h"
#include "platform/ssh/handshake.h"
#include "platform/ssh/packet_layer.h"

namespace halvern::ssh::sshtest {

std::unique_ptr<PacketLayer> PlaintextPackets(std::shared_ptr<netio::Conn> conn);

// The server's side; `authorize` empty admits everyone.
Result<ServerSession> PlaintextServerHandshake(
    std::shared_ptr<netio::Conn> conn,
    const std::function<bool(const netio::Addr&, const std::string&)>& authorize = {});
Result<std::unique_ptr<PacketLayer>> PlaintextClientHandshake(std::shared_ptr<netio::Conn> conn,
                                                               const std::string& user = "velmora");

// Frames one payload as the plaintext layer does, for tests that speak to a
// server byte by byte.
Bytes PlaintextFrame(ByteView payload);

}  // namespace halvern::ssh::sshtest
