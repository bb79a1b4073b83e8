/*
 * Runs Beast's HTTP algorithms over in-memory pipes to check both directions of the adapter and
 * its error mapping. One test sends a request and then ends the stream; the other provokes a
 * timeout and a closed Conn.
 */
#include "net/beaststream/beaststream.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "net/netio/pipe.h"

namespace halvern::beaststream {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

TEST(BeastStreamTest, RequestCrossesAPipeThenTheEndIsEndOfStream) {
  // The 40,000-byte body and its head come to less than 65,536 bytes; writer and reader take turns
  // on this one thread.
  auto [a, b] = netio::Pipe(1 << 16);
  http::request<http::string_body> req(http::verb::post, "/x", 11);
  req.set(http::field::host, "h");
  req.body() = std::string(40000, 'b');
  // Sets Content-Length, so the first read finishes at the end of the body rather than at the
  // close.
  req.prepare_payload();
  ConnStream out(*a);
  error_code ec;
  http::write(out, req, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_FALSE(a->CloseWrite());

  ConnStream in(*b);
  boost::beast::flat_buffer buf;
  http::request<http::string_body> got;
  http::read(in, buf, got, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(got.target(), "/x");
  EXPECT_EQ(got.body(), req.body());

  http::read(in, buf, got, ec);
  EXPECT_EQ(ec, http::error::end_of_stream);
  EXPECT_FALSE(in.error());  // the end is no failure of the Conn
}

TEST(BeastStreamTest, ConnFailuresAreAbortedAndKeepTheConnError) {
  auto [a, b] = netio::Pipe();
  ConnStream in(*b);
  // A deadline already past makes the read fail without any data being sent.
  ASSERT_FALSE(b->SetReadDeadline(Time::Now().Add(-kSecond)));
  boost::beast::flat_buffer buf;
  http::request<http::string_body> got;
  error_code ec;
  http::read(in, buf, got, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_aborted);
  EXPECT_TRUE(Is(in.error(), netio::ErrTimeout())) << in.error().Message();

  ASSERT_FALSE(a->Close());
  ConnStream out(*a);
  http::response<http::string_body> res(http::status::ok, 11);
  http::write(out, res, ec);
  EXPECT_EQ(ec, boost::asio::error::connection_aborted);
  EXPECT_TRUE(Is(out.error(), netio::ErrClosed())) << out.error().Message();
}

}  // namespace
}  // namespace halvern::beaststream
