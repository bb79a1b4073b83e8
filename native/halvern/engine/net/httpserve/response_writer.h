// File: net/httpserve/response_writer.h
//
// Sends a handler's response on its connection as it is written. The head
// goes out with the first bytes that leave: when the buffer fills, on Flush,
// on Hijack, or when the handler returns. A response that ends while still
// in the buffer carries Content-Length; a longer one is chunked (HTTP/1.1)
// or ends with the connection (HTTP/1.0), unless the handler set
// Content-Length itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/httpapi/httpapi.h"
#include "net/netio/conn.h"

namespace halvern::httpserve {

class ConnResponseWriter final : public httpapi::ResponseWriter, public httpapi::Flusher, public httpapi::Hijacker {
 public:
  struct Framing {
    bool head = false;        // a HEAD request: the body is counted, not sent
    bool http11 = true;       // the client reads chunked bodies
    bool keep_alive = true;   // the client wants the connection kept
  };
  // take_over stops the server's use of the connection and returns it with
  // the bytes already read past the request head.
  ConnResponseWriter(netio::Conn& conn, Framing framing, std::function<Result<httpapi::HijackedConn>()> take_over)
      : conn_(conn), framing_(framing), take_over_(std::move(take_over)) {}

  httpapi::Header& Header() override { return header_; }
  void WriteHeader(int code) override;
  void Write(std::string_view data) override;
  httpapi::Flusher* flusher() override { return this; }
  httpapi::Hijacker* hijacker() override { return this; }
  halvern::Error Flush() override;
  Result<httpapi::HijackedConn> Hijack() override;

  bool head_sent() const { return head_sent_; }
  bool hijacked() const { return hijacked_; }
  // Announces that the connection ends after this response (when the head
  // has not gone out yet).
  void CloseAfter() { close_ = true; }
  // After the handler returns: sends the rest of the response. False when the
  // connection cannot carry another request.
  bool Finish();

 private:
  // Sends the head when it has not gone out, then the buffered body; `last`
  // ends a chunked body.
  halvern::Error Send(bool last);
  std::string Head(bool last);

  netio::Conn& conn_;
  const Framing framing_;
  const std::function<Result<httpapi::HijackedConn>()> take_over_;
  httpapi::Header header_;
  httpapi::Header sent_header_;
  int code_ = 200;
  bool wrote_header_ = false;
  bool head_sent_ = false;
  bool hijacked_ = false;
  bool chunked_ = false;
  bool close_ = false;
  // Content-Length set by the handler, else -1; and body bytes accepted.
  int64_t declared_length_ = -1;
  int64_t written_ = 0;
  std::string pending_;
  halvern::Error err_;
};

}  // namespace halvern::httpserve
