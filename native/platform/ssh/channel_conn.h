// File: platform/ssh/channel_conn.h
//
// A channel's data stream as a `netio::Conn`, for protocols written against
// byte streams (SFTP on a "subsystem" session, a shell's terminal). Read and
// Write are the channel's data stream, CloseWrite sends EOF and Close sends
// CLOSE; the stderr stream is left to the channel.
//
// Channels have no deadlines: setting one fails, clearing one (the zero
// Time) succeeds. A blocked call ends when the channel closes instead.
#pragma once

#include <memory>

#include "net/netio/conn.h"
#include "platform/ssh/channel.h"

namespace halvern::ssh {

// "ssh: channel streams have no deadlines"
const Error& ErrNoDeadlines();

// The stream shares the channel; `local` and `remote` are what LocalAddr and
// RemoteAddr answer.
std::shared_ptr<netio::Conn> ChannelConn(std::shared_ptr<Channel> channel, netio::Addr local = {"ssh", {}, "local"},
                                         netio::Addr remote = {"ssh", {}, "remote"});

}  // namespace halvern::ssh
