// File: net/httpclient/http2.h
//
// HTTP/2 (RFC 9113) over a connection whose TLS handshake chose "h2". A
// `ClientConn` carries one request at a time, each on a stream of its own,
// and is itself the connection a transport keeps idle between requests, so
// the next request to the same upstream skips the TCP and TLS handshakes.
#pragma once

#include <cstddef>
#include <memory>

#include "base/result.h"
#include "net/httpclient/message.h"
#include "net/netio/conn.h"

struct nghttp2_session;

namespace halvern::httpclient::http2 {

// Request and response bodies are held in memory whole: at most this much.
inline constexpr size_t kMaxBodyBytes = 16 << 20;

class ClientConn : public netio::Conn {
 public:
  static Result<std::shared_ptr<ClientConn>> New(std::shared_ptr<netio::Conn> conn);

  // Sends `req` (its body read to the end) and returns the response with its
  // body in memory. The request's context ending closes the connection, and
  // so does any failure. Not to be called concurrently.
  Result<Response> RoundTrip(Request& req);
  // Whether another request may go out: nothing failed and the server has
  // not said GOAWAY.
  bool CanTakeRequest() const;
  // Whether the last failed request got nothing back, so that it may be
  // sent again on another connection.
  bool NothingReceived() const { return nothingReceived_; }

  Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> buf) override { return conn_->Write(buf); }
  Error Close() override { return conn_->Close(); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  Error SetReadDeadline(Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return conn_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  struct SessionDeleter {
    void operator()(nghttp2_session* s) const;
  };
  ClientConn(std::shared_ptr<netio::Conn> conn, nghttp2_session* session) : conn_(std::move(conn)), session_(session) {}
  Result<Response> exchange(Request& req);

  const std::shared_ptr<netio::Conn> conn_;
  const std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  bool broken_ = false;
  bool nothingReceived_ = false;
};

}  // namespace halvern::httpclient::http2
