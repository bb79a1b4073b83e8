// File: net/httpserve/request_body.h
//
// A request body streamed from the connection as the handler reads it: the
// parser hands over each piece as it arrives, so a body of any size is never
// held whole.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "net/beaststream/beaststream.h"
#include "net/httpapi/httpapi.h"

namespace halvern::httpserve {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// What the server has read from a connection and not yet parsed.
struct ConnInput {
  explicit ConnInput(netio::Conn& c) : conn(c), stream(c) {}

  void Append(std::string_view bytes);
  std::string Take();
  // Reads what has arrived, waiting at most `timeout` for a byte; false when
  // nothing came.
  bool ReadSome(Duration timeout);
  // Further reads fail with a timeout once `timeout` passes from now; a zero
  // timeout clears the deadline.
  void ReadWithin(Duration timeout);

  netio::Conn& conn;
  beaststream::ConnStream stream;
  boost::beast::flat_buffer buf;
};

class RequestBody final : public httpapi::Body {
 public:
  // on_end runs once the body has been read to its end; send_continue, when
  // set, runs before the first read (the client waits for "100 Continue").
  // Each read waits at most read_timeout for the client.
  RequestBody(ConnInput& in, RequestParser& parser, Duration read_timeout, std::function<void()> on_end,
              std::function<void()> send_continue)
      : in_(in),
        parser_(parser),
        read_timeout_(read_timeout),
        on_end_(std::move(on_end)),
        send_continue_(std::move(send_continue)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override;
  halvern::Error Close() override;

  // Whether the client still waits for "100 Continue": it has sent no body.
  bool AwaitsContinue() const { return static_cast<bool>(send_continue_); }
  // After the handler: reads and drops an unread rest of up to `limit` bytes.
  // False when more remains, when the client still waits for "100 Continue"
  // (it has sent nothing) or when reading failed: the connection then cannot
  // carry another request.
  bool Drain(size_t limit);

 private:
  Result<size_t> ReadSome(std::span<uint8_t> buf);

  ConnInput& in_;
  RequestParser& parser_;
  const Duration read_timeout_;
  std::function<void()> on_end_;
  std::function<void()> send_continue_;
  bool ended_ = false;
  bool closed_ = false;
  halvern::Error err_;
};

}  // namespace halvern::httpserve
