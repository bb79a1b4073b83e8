// File: halvern/bridge/deskstream_video_host.h
//
// Where the host video path meets its session records: the session's view
// of its host for the sender and resend tasks.
#pragma once

#include <memory>

#include "halvern/bridge/deskstream_services.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_video.h"

namespace halvern::bridge {

// The bridge of a session's host (none for a session without one).
Bridge* deskBridgeOf(deskSession& s, std::shared_ptr<deskStreamHost>* host);

// The host as one session's sender and resend tasks see it.
std::unique_ptr<deskVideoHost> newDeskVideoHost(Bridge& b, const std::shared_ptr<deskStreamHost>& h,
                                                const std::shared_ptr<deskSession>& s);

// Sets the session's need-keyframe flag and asks the capturer for one.
void requestDeskKeyframe(Bridge& b, deskVideoSession& v);
// The capturer's frame number of the oldest frame every session
// acknowledged, or -1.
int64_t hostMinAckedNativeSeq(deskStreamHost& h);

}  // namespace halvern::bridge
