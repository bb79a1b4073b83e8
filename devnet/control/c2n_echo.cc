/*
 * Sends a node an HTTP PUT to /echo through the server and parses the raw reply into status, body
 * and original text.
 */
#include "devnet/control/c2n_echo.h"

#include <boost/beast/http.hpp>

#include "base/sprintf.h"

namespace halvern::devcontrol {

Result<C2NAnswer> ParseC2NAnswer(std::string_view msg) {
  namespace http = boost::beast::http;
  http::response_parser<http::string_body> p;
  // Without eager parsing, put would stop after the header and leave the body unread.
  p.eager(true);
  p.body_limit(msg.size());
  boost::system::error_code ec;
  const size_t n = p.put(boost::asio::buffer(msg.data(), msg.size()), ec);
  // A response without a stated length ends only with its input, so the end is signalled before
  // calling it partial.
  if (!ec && !p.is_done()) p.put_eof(ec);
  if (ec || !p.is_done()) return Errorf("c2n answer: %s", ec ? ec.message() : std::string("partial message"));
  if (n != msg.size()) return Error::New("c2n answer: trailing bytes");
  return C2NAnswer{.status = static_cast<int>(p.get().result_int()), .body = p.get().body(), .raw = std::string(msg)};
}

Result<C2NAnswer> C2NEcho(Server& s, corvcfg::NodeID id, std::string_view body, Duration timeout) {
  const std::string req = Sprintf("PUT /echo HTTP/1.1\r\nHost: node\r\nContent-Length: %d\r\n\r\n", body.size()) +
                          std::string(body);
  HV_ASSIGN_OR_RETURN(std::string answer, s.C2N(id, req, timeout));
  return ParseC2NAnswer(answer);
}

}  // namespace halvern::devcontrol
