/*
 * Speaks HTTP/1.1 over a netio::Conn by running Beast's parser and serializer on a ConnStream
 * adapter. Requests go out as a head, then a body copied with fixed or chunked framing. Responses
 * are read by a heap-allocated StreamBody that parses the head and then becomes the response's
 * body, so the parser and the bytes read too far stay with it. Its released_ flag limits the
 * release callback to a single call, made when the body ends, fails, is closed or is destroyed;
 * upgrades and failed heads set the flag without calling.
 */
#include "net/httpclient/http1.h"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>
#include <optional>

#include "base/sprintf.h"
#include "net/beaststream/beaststream.h"

namespace halvern::httpclient::http1 {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// What a Beast failure means to the caller: the Conn's own error when it
// reported one (deadline, cancellation), else the protocol fault.
Error BeastError(const beaststream::ConnStream& s, const error_code& ec) {
  if (s.error()) return s.error();
  // The peer closed before the first byte of a response, as opposed to partway through one, which
  // is the next case.
  if (ec == http::error::end_of_stream) return netio::ErrEOF();
  if (ec == http::error::partial_message) return netio::ErrUnexpectedEOF();
  if (ec == http::error::header_limit) return Error::New("response header too large");
  return Errorf("malformed HTTP response: %s", ec.message());
}

class EmptyBody final : public Body {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return netio::ErrEOF(); }
  Error Close() override { return Error(); }
};

constexpr size_t kBodyReadBuffer = 64 * 1024;

// Owns the parser and the bytes read past the head, so the body streams
// from the same connection the head came from.
class StreamBody final : public Body {
 public:
  StreamBody(std::shared_ptr<netio::Conn> c, ReleaseFunc release)
      : c_(std::move(c)), stream_(*c_), release_(std::move(release)) {}
  ~StreamBody() override { Finish(false); }

  Result<Response> ReadHead(const ReadOptions& opts);

  Result<size_t> Read(std::span<uint8_t> buf) override {
    // After release the connection may already serve another request, so it must not be touched; a
    // finished body keeps answering EOF.
    if (released_) return eof_ ? netio::ErrEOF() : netio::ErrClosed();
    if (buf.empty()) return size_t{0};
    if (remaining_ >= 0) return ReadKnownLength(buf);
    // One pass may consume only chunk framing and yield no body bytes, so it repeats until some
    // arrive or the message ends.
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      // Beast writes straight into buf and lowers body.size to the room left: 100 offered and 60
      // left means 40 bytes read.
      body.data = buf.data();
      body.size = buf.size();
      error_code ec;
      http::read_some(stream_, buffer_, *parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        Finish(false);
        return Errorf("reading response body: %w", BeastError(stream_, ec));
      }
      size_t n = buf.size() - body.size;
      if (n > 0) return n;
    }
    eof_ = true;
    Finish(true);
    return netio::ErrEOF();
  }

  Error Close() override {
    // Reading to the end has already released, so this matters only for a body closed early, which
    // is reported as not reusable.
    Finish(eof_);
    return Error();
  }

  // The head failed: the caller closes the connection, nothing is released.
  void Abandon() { released_ = true; }

 private:
  // A body of known length needs no parsing: it comes from what was read
  // past the head, then straight from the connection into buf.
  Result<size_t> ReadKnownLength(std::span<uint8_t> buf) {
    if (remaining_ == 0) {
      eof_ = true;
      Finish(true);
      return netio::ErrEOF();
    }
    // Capped at the body's end, so bytes behind it are not taken from the connection.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining_));
    size_t n = 0;
    if (buffer_.size() > 0) {
      n = boost::asio::buffer_copy(boost::asio::buffer(buf.data(), want), buffer_.data());
      buffer_.consume(n);
    } else {
      Result<size_t> r = c_->Read(buf.first(want));
      if (!r.ok()) {
        Finish(false);
        // The announced length was not reached, so an orderly close is still a truncated body.
        const Error err = Is(r.error(), netio::ErrEOF()) ? netio::ErrUnexpectedEOF() : r.error();
        return Errorf("reading response body: %w", err);
      }
      n = *r;
    }
    remaining_ -= n;
    return n;
  }

  void Finish(bool complete) {
    if (released_) return;
    released_ = true;
    // Bytes left in buffer_ would be lost to the next reader, so such a connection is not reused.
    release_(complete && parser_->keep_alive() && buffer_.size() == 0);
  }

  // stream_ is built from *c_, so c_ has to be declared, and thus initialized, before it.
  std::shared_ptr<netio::Conn> c_;
  beaststream::ConnStream stream_;
  ReleaseFunc release_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  // Body bytes still to come when the length is known, else -1.
  int64_t remaining_ = -1;
  bool released_ = false;
  bool eof_ = false;
};

Result<Response> StreamBody::ReadHead(const ReadOptions& opts) {
  if (!opts.prefix.empty()) {
    auto room = buffer_.prepare(opts.prefix.size());
    std::memcpy(room.data(), opts.prefix.data(), opts.prefix.size());
    buffer_.commit(opts.prefix.size());
  }
  while (true) {
    // A parser handles one message, so each interim answer needs a fresh one; buffer_ carries over
    // whatever followed it.
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
    // Beast's default body limit would cut off a large streamed response.
    parser_->body_limit(boost::none);
    // skip makes the message complete after its head, even with a Content-Length.
    if (opts.head) parser_->skip(true);
    error_code ec;
    http::read_header(stream_, buffer_, *parser_, ec);
    if (ec) return Errorf("reading response: %w", BeastError(stream_, ec));
    int code = parser_->get().result_int();
    // 100 and 102 to 199 go round again; 101 is final, since the protocol changes after it.
    if (code == 101 || code < 100 || code >= 200) break;
    if (code == 100 && opts.on_continue) HV_RETURN_IF_ERROR(opts.on_continue());
  }
  const auto& head = parser_->get();
  Response res;
  res.status_code = head.result_int();
  res.status = Sprintf("%d %s", res.status_code, std::string(head.reason()));
  for (const auto& f : head) res.header.Add(std::string(f.name_string()), std::string(f.value()));
  if (auto n = parser_->content_length(); n && !parser_->chunked()) res.content_length = static_cast<int64_t>(*n);
  bool switched = res.status_code == 101 || (opts.tunnel && res.status_code / 100 == 2);
  if (switched) {
    // Marked released without calling release_: the connection now belongs to the caller, along
    // with the bytes read past the head.
    released_ = true;
    res.upgraded = c_;
    res.upgraded_buffered = boost::beast::buffers_to_string(buffer_.data());
    res.content_length = 0;
  } else if (parser_->is_done()) {
    // No body follows (HEAD, 204, 304, or an explicit zero length).
    if (!opts.head) res.content_length = 0;
    // release runs here, before ReadResponse returns. For HEAD the announced length stays visible
    // in content_length.
    eof_ = true;
    Finish(true);
  } else {
    if (res.content_length >= 0) {
      remaining_ = res.content_length;
    } else {
      // Beast reads as much as the buffer has room for: without this a body
      // arrives a few hundred bytes per system call.
      buffer_.reserve(kBodyReadBuffer);
    }
  }
  return res;
}

Error WriteBody(netio::Conn& c, Body& body, int64_t content_length) {
  std::array<uint8_t, 32 * 1024> buf;
  int64_t sent = 0;
  while (true) {
    Result<size_t> n = body.Read(buf);
    if (!n.ok()) {
      if (Is(n.error(), netio::ErrEOF())) break;
      return Errorf("reading request body: %w", n.error());
    }
    std::span<const uint8_t> chunk(buf.data(), *n);
    if (content_length < 0) {
      // Each chunk carries its size in hex; a full buffer of 32768 bytes is announced as 8000.
      HV_RETURN_IF_ERROR(c.Write(Sprintf("%x\r\n", *n)).error());
      HV_RETURN_IF_ERROR(c.Write(chunk).error());
      HV_RETURN_IF_ERROR(c.Write(std::string_view("\r\n")).error());
    } else {
      // Checked before writing, as surplus bytes would be taken for the start of the next request.
      // With length 10 and 8 sent, a read of 4 is refused.
      if (sent + static_cast<int64_t>(*n) > content_length) {
        return Errorf("request body longer than its content length %d", content_length);
      }
      HV_RETURN_IF_ERROR(c.Write(chunk).error());
    }
    sent += static_cast<int64_t>(*n);
  }
  if (content_length < 0) return c.Write(std::string_view("0\r\n\r\n")).error();
  if (sent != content_length) {
    return Errorf("request body of %d bytes shorter than its content length %d", sent, content_length);
  }
  return Error();
}

}  // namespace

Error WriteRequestHead(netio::Conn& c, const Request& req, std::string_view target, const httpapi::Header& extra,
                       bool keep_alive) {
  http::request<http::empty_body> head;
  head.method_string(req.method);
  head.target(target);
  head.version(11);
  for (const httpapi::Header* h : {&req.header, &extra}) {
    for (const auto& [name, values] : h->Fields()) {
      // insert appends, so repeated values survive and a name present in both headers goes out
      // twice.
      for (const std::string& v : values) head.insert(name, v);
    }
  }
  if (head.count(http::field::host) == 0) head.set(http::field::host, req.url.host);
  if (req.body) {
    if (req.content_length >= 0) {
      head.set(http::field::content_length, std::to_string(req.content_length));
    } else {
      head.set(http::field::transfer_encoding, "chunked");
    }
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // An explicit zero tells the server that no body follows, for methods that normally have one.
    head.set(http::field::content_length, "0");
  }
  if (!keep_alive || req.close) head.set(http::field::connection, "close");

  beaststream::ConnStream stream(c);
  http::request_serializer<http::empty_body> sr(head);
  error_code ec;
  http::write_header(stream, sr, ec);
  if (ec) return Errorf("writing request: %w", stream.error() ? stream.error() : Error::New(ec.message()));
  return Error();
}

Error WriteRequestBody(netio::Conn& c, Request& req) {
  if (!req.body) return Error();
  Error err = WriteBody(c, *req.body, req.content_length);
  // Closed whether or not the write worked; the write error takes precedence.
  Error close_err = req.body->Close();
  req.body.reset();
  return err ? err : close_err;
}

Error WriteRequest(netio::Conn& c, Request& req, std::string_view target, const httpapi::Header& extra,
                   bool keep_alive) {
  HV_RETURN_IF_ERROR(WriteRequestHead(c, req, target, extra, keep_alive));
  return WriteRequestBody(c, req);
}

Result<Response> ReadResponse(std::shared_ptr<netio::Conn> c, const ReadOptions& opts, ReleaseFunc release) {
  auto body = std::make_unique<StreamBody>(std::move(c), std::move(release));
  Result<Response> res = body->ReadHead(opts);
  if (!res.ok()) {
    // Without this the destructor would call release, which the contract rules out on an error.
    body->Abandon();
    return res.error();
  }
  res->body = std::move(body);
  // Replacing the StreamBody destroys it; released_ is set, so its destructor calls nothing, and
  // the connection lives on in upgraded.
  if (res->upgraded) res->body = std::make_unique<EmptyBody>();
  return res;
}

}  // namespace halvern::httpclient::http1
