// File: halvern/bridge/deskstream_host_probe.h
//
// The delay probes of one host session, sent by its probe task and answered
// on its control connection.
#pragma once

#include <string_view>

#include "base/time.h"
#include "halvern/bridge/deskstream_video.h"

namespace halvern::bridge {

struct deskSession;

// One probe step of a session's probe task: nothing unless the session is
// on TCP video and its viewer answers probes.
void sendDeskProbe(const deskVideoEnv& env, deskSession& s, Time now);
// A "ctl.pong": the queueing delay into the session's delay history.
void serveDeskProbe(const deskVideoEnv& env, deskSession& s, std::string_view line);

}  // namespace halvern::bridge
