// File: net/httpclient/http2.h
//
// The client side of HTTP/2 (RFC 9113) over a connection that already
// speaks it: a TLS connection whose handshake chose "h2", or any `Conn` with
// prior knowledge (the Noise channel). A `ClientConn` carries many requests
// at once, each on a stream of its own, and is itself the connection a
// transport keeps idle between requests.
//
// One reader task per connection feeds every frame to the nghttp2 session;
// the task that produced output sends it (netio::Flusher). Response bodies
// stream: each stream buffers at most its flow-control window
// (`kStreamWindowBytes`), and WINDOW_UPDATE goes out as the caller reads, so
// a body of any size is read in bounded memory. Request bodies stream too,
// in chunks, as the server's window allows.
//
// Threading: RoundTrip, CanTakeRequest and Close may be called from any
// task. A response body is read by one task at a time. No lock of the
// connection is held while a body is read from or a handler of the caller
// runs.
#pragma once

#include <cstddef>
#include <memory>

#include "base/result.h"
#include "net/httpclient/message.h"
#include "net/netio/conn.h"
#include "runtime/task.h"

namespace halvern::httpclient::http2 {

// Bytes of a response a stream buffers before the caller reads them.
inline constexpr uint32_t kStreamWindowBytes = 1 << 20;
// Bytes of all streams' responses a connection buffers.
inline constexpr uint32_t kConnWindowBytes = 16 << 20;

// "http2: request not processed": the server answered nothing on the
// stream (GOAWAY refused it, or the connection failed before any answer), so
// the request may be sent again on another connection.
const Error& ErrNotProcessed();

struct Core;

class ClientConn : public netio::Conn, public std::enable_shared_from_this<ClientConn> {
 public:
  // Starts the connection's reader task; the client preface goes out at once.
  static Result<std::shared_ptr<ClientConn>> New(std::shared_ptr<netio::Conn> conn);
  // Closes the connection and waits for its reader task.
  ~ClientConn() override;

  // Sends `req` (its body streamed to the end, then closed) and returns the
  // response head with a streaming body, which keeps the connection open
  // until it is read or closed. The request's context ending
  // resets the stream, also while its body is read; the connection goes on
  // for the other streams. A failure of the connection fails every stream.
  Result<Response> RoundTrip(Request& req);
  // Whether another request may go out: the connection has not failed and
  // the server has not said GOAWAY.
  bool CanTakeRequest() const;

  Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> buf) override { return conn_->Write(buf); }
  Error Close() override { return conn_->Close(); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  Error SetReadDeadline(Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return conn_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  ClientConn(std::shared_ptr<netio::Conn> conn, std::shared_ptr<Core> core);

  const std::shared_ptr<netio::Conn> conn_;
  const std::shared_ptr<Core> core_;
  Task reader_;
};

}  // namespace halvern::httpclient::http2
