/*
 * Translates the Conn's results into the byte count and error_code Beast expects, keeping the
 * Conn's own error on failure.
 */
#include "net/beaststream/beaststream.h"

#include <boost/asio/error.hpp>

namespace halvern::beaststream {

size_t ConnStream::Read(std::span<uint8_t> buf, boost::system::error_code& ec) {
  Result<size_t> n = c_.Read(buf);
  if (n.ok()) {
    // Success clears ec but not error_, which still holds the last failure.
    ec = {};
    return *n;
  }
  if (Is(n.error(), netio::ErrEOF())) {
    ec = boost::asio::error::eof;
  } else {
    error_ = n.error();
    ec = boost::asio::error::connection_aborted;
  }
  return 0;
}

size_t ConnStream::Write(std::span<const uint8_t> buf, boost::system::error_code& ec) {
  ec = {};
  if (buf.empty()) return 0;
  Result<size_t> n = c_.Write(buf);
  if (n.ok()) return *n;
  error_ = n.error();
  ec = boost::asio::error::connection_aborted;
  return 0;
}

}  // namespace halvern::beaststream
