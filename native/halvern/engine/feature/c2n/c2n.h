// File: feature/c2n/c2n.h
//
// The "c2n" feature: answers the coordination server's control-to-node
// pings. The ping's payload is one HTTP/1.x request; it is served by the
// control client's handler into memory and the recorded response, written as
// an HTTP/1.1 message, is POSTed to the ping's URL. Failures are logged and
// leave the ping unanswered. Several pings may be answered at once; nothing
// is shared between them.
#pragma once

#include "control/controlclient/ping.h"
#include "qvtime/clock.h"

namespace halvern::c2n {

// Registers the feature and sets controlclient::HookAnswerC2NPing; does
// nothing when the feature is disabled. Start-up only.
void Init();

// Answers one ping (the hook's function), timed on the system clock.
void answerC2NPing(const logger::Logf& logf, const httpapi::Handler& c2nHandler,
                   const controlclient::PingHTTPClient& client, const corvcfg::PingRequest& pr);
// The same on clock: the handler's deadline and the POST's limit follow it.
void answerC2NPingWithClock(const logger::Logf& logf, const httpapi::Handler& c2nHandler,
                            const controlclient::PingHTTPClient& client, const corvcfg::PingRequest& pr,
                            qvtime::Clock& clock);

}  // namespace halvern::c2n
