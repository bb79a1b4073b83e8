// File: net/httpclient/http1.h
//
// HTTP/1.1 framing on a Conn (Boost.Beast underneath, kept out of this
// header): writing a request head and streamed body, and reading a response
// head whose body is then streamed from the same connection.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/httpclient/message.h"
#include "net/netio/conn.h"

namespace halvern::httpclient::http1 {

// Writes req's head with `target` as the request target and `extra` added to
// its header.
Error WriteRequestHead(netio::Conn& c, const Request& req, std::string_view target, const httpapi::Header& extra,
                       bool keep_alive);
// Writes req's body (closing it), chunked when its length is unknown.
Error WriteRequestBody(netio::Conn& c, Request& req);
// Both, one after the other.
Error WriteRequest(netio::Conn& c, Request& req, std::string_view target, const httpapi::Header& extra,
                   bool keep_alive);

struct ReadOptions {
  size_t max_header_bytes = 1 << 20;
  // The request was HEAD: the response has no body whatever it announces.
  bool head = false;
  // A 2xx answer turns the connection into a tunnel (CONNECT): handed back
  // like a 101 upgrade.
  bool tunnel = false;
  // Bytes of the answer already read from the connection.
  std::string prefix;
  // Called on each "100 Continue" before the next head is read; its error
  // ends the read.
  std::function<Error()> on_continue;
};

// Called once when the response is done with the connection: reusable when
// the body was read to its end and the connection may carry another request.
using ReleaseFunc = std::function<void(bool reusable)>;

// Reads the response head (skipping 1xx answers other than 101). The
// returned body streams from c and calls release when it ends or is closed;
// an upgrade or tunnel hands c back instead and calls nothing. On an error
// release is not called.
Result<Response> ReadResponse(std::shared_ptr<netio::Conn> c, const ReadOptions& opts, ReleaseFunc release);

}  // namespace halvern::httpclient::http1
