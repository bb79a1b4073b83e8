/*
 * Decodes a request body into the handler's own span, with the Beast parser drawing on ConnInput.
 * Read and Drain both go through ReadSome, and bytes past the body stay in the buffer for the next
 * request. The first failure is kept in err_, and on_end_ runs at most once, when the parser is
 * done.
 */
#include "net/httpserve/request_body.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cstring>
#include <vector>

#include "base/sprintf.h"

namespace halvern::httpserve {
namespace {

namespace http = boost::beast::http;

const halvern::Error& ErrBodyReadAfterClose() {
  static const halvern::Error& e = *new halvern::Error(halvern::Error::New("http: invalid Read on closed Body"));
  return e;
}

}  // namespace

void ConnInput::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  auto room = buf.prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  buf.commit(bytes.size());
}

std::string ConnInput::Take() {
  std::string out(static_cast<const char*>(buf.data().data()), buf.size());
  buf.consume(buf.size());
  return out;
}

// A timeout, end of stream or failed read gives false. The deadline stays set, so the caller must
// replace or clear it.
bool ConnInput::ReadSome(Duration timeout) {
  ReadWithin(timeout);
  boost::system::error_code ec;
  const size_t n = stream.read_some(buf.prepare(4096), ec);
  buf.commit(n);
  return n > 0;
}

void ConnInput::ReadWithin(Duration timeout) {
  (void)conn.SetReadDeadline(timeout > Duration{} ? Time::Now().Add(timeout) : Time());
}

Result<size_t> RequestBody::Read(std::span<uint8_t> buf) {
  if (closed_) return ErrBodyReadAfterClose();
  // The exchange empties the callback before running it, so it runs once and AwaitsContinue()
  // turns false.
  if (send_continue_) std::exchange(send_continue_, nullptr)();
  return ReadSome(buf);
}

halvern::Error RequestBody::Close() {
  closed_ = true;
  return halvern::Error();
}

Result<size_t> RequestBody::ReadSome(std::span<uint8_t> buf) {
  if (err_) return err_;
  if (ended_) return netio::ErrEOF();
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (parser_.is_done()) {
      ended_ = true;
      in_.ReadWithin(Duration{});
      on_end_();
      return netio::ErrEOF();
    }
    http::buffer_body::value_type& body = parser_.get().body();
    body.data = buf.data();
    body.size = buf.size();
    body.more = true;
    boost::system::error_code ec;
    in_.ReadWithin(read_timeout_);
    http::read_some(in_.stream, in_.buf, parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    // The parser lowers body.size to the room left: 4096 bytes with 4000 left means 96 arrived.
    const size_t n = buf.size() - body.size;
    if (ec) {
      if (ec == http::error::partial_message) {
        err_ = netio::ErrUnexpectedEOF();
      } else if (in_.stream.error()) {
        err_ = in_.stream.error();
      } else {
        err_ = halvern::Error::New(Sprintf("http: invalid request body: %s", ec.message()));
      }
      // Bytes decoded before the failure are delivered first; the next call returns err_.
      if (n == 0) return err_;
    }
    if (n == 0) continue;
    // The last piece starts the watch for a departing client at once: the
    // handler may never read again once it has the bytes it expected.
    if (parser_.is_done() && !ended_) {
      ended_ = true;
      in_.ReadWithin(Duration{});
      on_end_();
    }
    return n;
  }
}

bool RequestBody::Drain(size_t limit) {
  if (AwaitsContinue()) return false;
  std::vector<uint8_t> scratch(16 * 1024);
  // With a 256 KiB limit, 16 full passes reach it, and `<=` permits one more read so a body of
  // exactly that size can report its end.
  for (size_t dropped = 0; dropped <= limit;) {
    Result<size_t> n = ReadSome(scratch);
    if (!n.ok()) return Is(n.error(), netio::ErrEOF());
    dropped += *n;
  }
  return false;
}

}  // namespace halvern::httpserve
