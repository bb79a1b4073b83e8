// File: net/http2serve/httpapi_handler.h
//
// Serves an `httpapi::Handler` on the HTTP/2 server, so one handler answers
// both HTTP/1.1 (net/httpserve) and HTTP/2.
//
//   http2serve::Server srv(http2serve::HTTPAPIHandler(h), {.stream_request_bodies = true});
//
// The handler runs to its end on a handler task; what it writes is queued
// for the peer, waiting while the stream's queue is full, and the response
// ends when it returns. An unread request body is then given up.
#pragma once

#include "net/http2serve/server.h"
#include "net/httpapi/httpapi.h"

namespace halvern::http2serve {

Handler HTTPAPIHandler(httpapi::Handler h);

}  // namespace halvern::http2serve
