// File: net/httpclient/message.h
//
// Client requests and responses with streamed bodies.
//
// A request body is a `Body` the transport reads to its end and closes; with
// `content_length` below zero it is sent chunked. A response body is read by
// the caller and must be closed: reading it to its end (ErrEOF) hands a
// keep-alive connection back to the transport's idle pool, closing it early
// closes the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "net/httpapi/httpapi.h"
#include "net/httpclient/url.h"
#include "net/netio/conn.h"
#include "runtime/context.h"
#include "util/httpbody/httpbody.h"

namespace halvern::httpclient {

// A request or response body; this client ends one with ErrEOF() (net/netio).
using Body = httpapi::Body;

using httpapi::StringBody;
// Reads a body of at most `limit` bytes to its end, and closes it. A longer
// body is not read past the limit: it fails with an error that wraps
// httpbody::ErrTooLarge() and names the limit.
Result<std::string> ReadAll(Body& body, size_t limit);

struct Request {
  std::string method = "GET";
  URL url;
  httpapi::Header header;
  std::unique_ptr<Body> body;  // none: no body
  // Bytes in body; below zero: unknown, sent chunked.
  int64_t content_length = 0;
  // Ends the request: a dial, a write or a read blocked on it gives up with
  // the context's error and the connection is closed.
  Context ctx = Background();
  // Asks for the connection to be closed after this exchange.
  bool close = false;
};

// A request with no body; fails on a URL that does not parse.
Result<Request> NewRequest(const Context& ctx, std::string method, std::string_view url);

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  httpapi::Header header;
  // From Content-Length; -1 when unknown (chunked or until close).
  int64_t content_length = -1;
  std::unique_ptr<Body> body;  // never null; empty for 101 and HEAD

  // Only for 101 Switching Protocols: the connection, now the caller's, and
  // the bytes the peer sent after the response head that were already read
  // from it; they come before anything read from `upgraded` next.
  std::shared_ptr<netio::Conn> upgraded;
  std::string upgraded_buffered;
};

}  // namespace halvern::httpclient
