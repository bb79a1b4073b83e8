// File: net/beaststream/beaststream.h
//
// A netio::Conn as a Beast synchronous stream (SyncReadStream and
// SyncWriteStream), for the HTTP/1.1 client, server and relay code that parse
// with Beast over our connections.
//
// Beast sees the end of the stream as asio's eof and any other failure as
// connection_aborted; the Conn's own error behind a failure is kept
// (`error()`), so a deadline or a cancellation reaches the caller as itself.
// Only the error_code forms are called by Beast's algorithms; the throwing
// forms exist because its stream concepts ask for them.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <iterator>
#include <span>
#include <string>

#include "base/error.h"
#include "net/netio/conn.h"

namespace halvern::beaststream {

class ConnStream {
 public:
  explicit ConnStream(netio::Conn& c) : c_(c) {}

  // Reads into the first non-empty buffer.
  template <typename Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() != 0) return Read(std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size()), ec);
    }
    ec = {};
    return 0;
  }

  // Writes everything; a head comes as many small buffers, which go out in
  // one write.
  template <typename Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    auto first = boost::asio::buffer_sequence_begin(buffers);
    const auto last = boost::asio::buffer_sequence_end(buffers);
    if (first != last && std::next(first) == last) {
      boost::asio::const_buffer b = *first;
      return Write(std::span<const uint8_t>(static_cast<const uint8_t*>(b.data()), b.size()), ec);
    }
    std::string joined(boost::asio::buffer_size(buffers), '\0');
    boost::asio::buffer_copy(boost::asio::buffer(joined), buffers);
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(joined.data()), joined.size()), ec);
  }

  template <typename Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <typename Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The Conn's error behind the last failure other than the end of the
  // stream; empty when there was none.
  const Error& error() const { return error_; }

 private:
  size_t Read(std::span<uint8_t> buf, boost::system::error_code& ec);
  size_t Write(std::span<const uint8_t> buf, boost::system::error_code& ec);

  netio::Conn& c_;
  Error error_;
};

}  // namespace halvern::beaststream
