// File: halvern/bridge/deskstream_video_host.h
//
// Where the host video path meets the bridge and its session records: what
// it reaches in the bridge (clock and logs, capturer, tasks, peer check),
// and the session's view of its host for the sender and resend tasks.
#pragma once

#include <memory>

#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_video.h"

namespace halvern::bridge {

class DeskVideoBridge {
 public:
  static deskVideoEnv Env(Bridge& b);
  static std::shared_ptr<DeskCapturer> Capturer(Bridge& b);
  static TaskGroup& Tasks(Bridge& b);
  static Result<DeskPeer> Authorize(Bridge& b, const Context& ctx, const netio::Addr& remote);
  // What a connection counts under at the pending cap: its node.
  static std::string Source(Bridge& b, const netio::Addr& remote);
};

// The bridge of a session's host (none for a session without one), and its
// clock and logs (a wall clock and no logs without a bridge).
Bridge* deskBridgeOf(deskSession& s, std::shared_ptr<deskStreamHost>* host);
deskVideoEnv deskEnvOf(Bridge* b);

// The host as one session's sender and resend tasks see it.
std::unique_ptr<deskVideoHost> newDeskVideoHost(Bridge& b, const std::shared_ptr<deskStreamHost>& h,
                                                const std::shared_ptr<deskSession>& s);

// Sets the session's need-keyframe flag and asks the capturer for one.
void requestDeskKeyframe(Bridge& b, deskVideoSession& v);
// The capturer's frame number of the oldest frame every session
// acknowledged, or -1.
int64_t hostMinAckedNativeSeq(deskStreamHost& h);

}  // namespace halvern::bridge
