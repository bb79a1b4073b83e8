// File: net/httpclient/http2.h
//
// One HTTP/2 exchange (RFC 9113) over a connection whose TLS handshake
// chose "h2": the request goes out as stream 1 and the whole response is
// read before returning. The connection carries no further request.
#pragma once

#include <memory>

#include "base/result.h"
#include "net/httpclient/message.h"
#include "net/netio/conn.h"

namespace halvern::httpclient::http2 {

// Sends `req` (its body read to the end) and returns the response with its
// body in memory. Closes `conn` on every return; the request's context
// ending closes it early.
Result<Response> RoundTrip(std::shared_ptr<netio::Conn> conn, Request& req);

}  // namespace halvern::httpclient::http2
