// File: control/controlclient/ping.h
//
// Answers to the server's ping requests and its debug orders. A map
// response may ask the node to prove it is alive (a HEAD to the ping URL),
// to ping a peer and post the result, or to serve a control-to-node
// request carried in the ping; `Direct::answerPing` picks the client and
// runs these on the shared background workers. Every answer bounds itself:
// 15 s for a liveness answer, 10 s for a peer ping, 15 s for posting its
// result.
//
// Answers over the plain HTTPS client go only to the coordination server's
// own scheme and host (any port): the server must not aim the node's
// requests at hosts of its network. Answers over Noise reach only the
// server anyway.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "control/controlclient/options.h"
#include "corvcfg/map.h"
#include "feature/feature.h"
#include "net/httpapi/httpapi.h"
#include "net/httpclient/message.h"
#include "qvtime/clock.h"
#include "runtime/context.h"
#include "types/logger/logger.h"

namespace halvern::controlclient {

inline constexpr Duration kHeadPingTimeout = 15 * kSecond;
inline constexpr Duration kPingerPingTimeout = 10 * kSecond;
inline constexpr Duration kPostPingResultTimeout = 15 * kSecond;
// The longest sleep the server may order.
inline constexpr Duration kMaxDebugSleep = 5 * kMinute;

// How a ping answer sends its one request; it holds shared ownership of the
// client behind it.
using PingHTTPClient = std::function<Result<httpclient::Response>(httpclient::Request)>;

// Installed by the control-to-node feature: serves the HTTP request carried
// in the ping's payload with the handler and posts the recorded response to
// the ping URL through the client.
extern feature::Hook<void(const logger::Logf& logf, const httpapi::Handler& c2n_handler, const PingHTTPClient& client,
                          const corvcfg::PingRequest& pr)>
    HookAnswerC2NPing;

// Whether url may be answered over the plain HTTPS client: the same scheme
// and host as server_url, any port.
bool pingURLOnServerHost(std::string_view url, std::string_view server_url);

// A HEAD to the ping URL; the answer's status is not examined.
void answerHeadPing(const logger::Logf& logf, const PingHTTPClient& c, const corvcfg::PingRequest& pr);

// Pings pr.IP with the pinger and posts the result to the ping URL.
void doPingerPing(const logger::Logf& logf, const PingHTTPClient& c, const corvcfg::PingRequest& pr,
                  const std::shared_ptr<Pinger>& pinger, const corvcfg::PingType& ping_type);

// Posts res as JSON to the ping URL.
Error postPingResult(Time start, const logger::Logf& logf, const PingHTTPClient& c, const corvcfg::PingRequest& pr,
                     const corvcfg::PingResponse& res);

// Sleeps d (at most kMaxDebugSleep) on clock; the context's error when it
// ends first.
Error sleepAsRequested(const Context& ctx, const logger::Logf& logf, Duration d, qvtime::Clock& clock);

// d rounded to the millisecond, halves away from zero.
Duration roundToMillisecond(Duration d);

}  // namespace halvern::controlclient
