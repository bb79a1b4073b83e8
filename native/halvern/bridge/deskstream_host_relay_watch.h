// File: halvern/bridge/deskstream_host_relay_watch.h
//
// The host's watch of a session on the relay: it runs while the session's
// transport is the relay and, once it has commanded TCP, repeats
// "ctl.video_tcp" every 5 s until the viewer's TCP hello takes the session
// off the relay (a lost command must not strand it there).
#pragma once

#include <memory>

#include "base/error.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_relay_transport.h"

namespace halvern::bridge {

// Writes {"t":"ctl.video_tcp"} on the session's control connection within 2 s.
Error relayCommandTCPFallback(deskSession& s);

// A new relay connection for the session in place of `old` (same relay,
// role, ticket and seal), swapped in only while the session is still on the
// relay, so that it cannot undo a TCP take-over or a direct migration; none
// when it cannot be had (a connection that was not used is closed).
std::shared_ptr<deskRelayPacketConn> relayHostRedial(Bridge& b, const std::shared_ptr<deskStreamHost>& h,
                                                     deskSession& s, deskVideoSession& v,
                                                     const deskRelayPacketConn& old);

// The host watchdog of a session on the relay, in the relay handler's task,
// until the session's transport is no longer the relay or the session ends.
void relayHostWatch(Bridge& b, const std::shared_ptr<deskStreamHost>& h, const std::shared_ptr<deskSession>& s,
                    std::shared_ptr<deskRelayPacketConn> pc);

}  // namespace halvern::bridge
