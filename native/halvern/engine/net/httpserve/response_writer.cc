/*
 * Turns a handler's calls into response bytes and decides whether the connection can be reused.
 * WriteHeader fixes the status and fields, Write counts and buffers the body, and Send puts the
 * head in front of the first bytes to leave. The first send failure stays in err_ and stops
 * further output, while close_ gathers the reasons to end the connection. Finish must come last,
 * since it settles the framing and reports both.
 */
#include "net/httpserve/response_writer.h"

#include <boost/beast/http/status.hpp>
#include <charconv>

#include "base/sprintf.h"

namespace halvern::httpserve {
namespace {

// Body bytes held before they go out as one piece.
constexpr size_t kWriteBufferSize = 4096;

bool StatusAllowsBody(int code) { return !(code / 100 == 1 || code == 204 || code == 304); }

// The whole string must be a non-negative number that fits: "12" gives 12, while "", "12a" and
// "-5" give -1.
int64_t ParseLength(const std::string& v) {
  int64_t n = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() && n >= 0 ? n : -1;
}

// A value holding a line break would end the field early and let the rest be
// read as a header of its own.
std::string FieldValue(std::string v) {
  for (char& c : v) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return v;
}

const halvern::Error& ErrHijacked() {
  static const halvern::Error& e = *new halvern::Error(halvern::Error::New("http: connection has been hijacked"));
  return e;
}

}  // namespace

void ConnResponseWriter::WriteHeader(int code) {
  if (wrote_header_ || hijacked_) return;
  wrote_header_ = true;
  code_ = code;
  // A snapshot: fields the handler changes after this point do not reach the client.
  sent_header_ = header_;
  if (StatusAllowsBody(code) && sent_header_.Has("Content-Length")) {
    declared_length_ = ParseLength(sent_header_.Get("Content-Length"));
    if (declared_length_ < 0) sent_header_.Del("Content-Length");
  }
}

void ConnResponseWriter::Write(std::string_view data) {
  if (hijacked_) return;
  WriteHeader(200);
  if (!StatusAllowsBody(code_) || err_) return;
  // With 10 bytes declared and 8 written, a 5-byte piece is cut to 2.
  if (declared_length_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_length_) {
    // More than announced: the client could not tell the rest from the
    // next response.
    data = data.substr(0, static_cast<size_t>(declared_length_ - written_));
    close_ = true;
  }
  written_ += static_cast<int64_t>(data.size());
  // Counted above but not sent, so Finish can still announce the length a HEAD request asks about.
  if (framing_.head) return;
  if (head_sent_ && !chunked_ && pending_.empty() && data.size() >= kWriteBufferSize) {
    // Nothing to frame or join it with: a second copy would buy nothing.
    Result<size_t> n = conn_.Write(data);
    if (!n.ok()) err_ = n.error();
    return;
  }
  pending_.append(data);
  if (pending_.size() >= kWriteBufferSize) err_ = Send(false);
}

halvern::Error ConnResponseWriter::Flush() {
  if (hijacked_) return ErrHijacked();
  WriteHeader(200);
  if (!err_) err_ = Send(false);
  return err_;
}

Result<httpapi::HijackedConn> ConnResponseWriter::Hijack() {
  if (hijacked_) return ErrHijacked();
  Result<httpapi::HijackedConn> taken = take_over_();
  if (!taken.ok()) return taken;
  // Set only after the takeover succeeds, so a refused hijack leaves the writer usable. A head
  // already chosen, such as a 101, is sent before the caller gets the connection.
  hijacked_ = true;
  if (wrote_header_ && !err_) err_ = Send(false);
  if (err_) {
    (void)taken->conn->Close();
    return err_;
  }
  return taken;
}

bool ConnResponseWriter::Finish() {
  if (hijacked_) return false;
  WriteHeader(200);
  if (!err_) err_ = Send(true);
  // A client promised 10 bytes and given 6 would take the next response for the missing 4.
  if (declared_length_ >= 0 && written_ < declared_length_) close_ = true;
  return !err_ && !close_;
}

// Updates chunked_, close_ and sent_header_ as it picks the framing, so Send calls it once, before
// looking at chunked_.
std::string ConnResponseWriter::Head(bool last) {
  const bool body = StatusAllowsBody(code_);
  if (body && declared_length_ < 0) {
    // A HEAD answer with nothing written gets no length, since 0 would be a claim about the GET
    // body.
    if (last && (!framing_.head || written_ > 0)) {
      sent_header_.Set("Content-Length", std::to_string(written_));
    } else if (framing_.head) {
      // The length of a HEAD answer sent early is not known.
    } else if (framing_.http11) {
      chunked_ = true;
      sent_header_.Set("Transfer-Encoding", "chunked");
    } else {
      close_ = true;
    }
  }
  if (!framing_.keep_alive) close_ = true;
  // A 101 keeps the Connection field its handler set, which the upgrade depends on.
  if (close_ && code_ != 101) {
    sent_header_.Set("Connection", "close");
  } else if (!framing_.http11 && !sent_header_.Has("Connection")) {
    sent_header_.Set("Connection", "keep-alive");
  }
  std::string reason(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code_)));
  if (reason == "<unknown-status>") reason = Sprintf("status code %d", code_);
  std::string head = Sprintf("HTTP/1.1 %03d %s\r\n", code_, reason);
  for (const auto& [name, values] : sent_header_.Fields()) {
    for (const std::string& v : values) head += name + ": " + FieldValue(v) + "\r\n";
  }
  head += "\r\n";
  return head;
}

halvern::Error ConnResponseWriter::Send(bool last) {
  std::string out;
  if (!head_sent_) {
    out = Head(last);
    head_sent_ = true;
  }
  // The size is in hex, so 4096 bytes go out under "1000". Empty input is skipped because a
  // zero-size chunk would end the body.
  if (!pending_.empty()) {
    if (chunked_) {
      out += Sprintf("%x\r\n", pending_.size());
      out += pending_;
      out += "\r\n";
    } else {
      out += pending_;
    }
    pending_.clear();
  }
  if (last && chunked_) out += "0\r\n\r\n";
  if (out.empty()) return halvern::Error();
  Result<size_t> n = conn_.Write(out);
  return n.ok() ? halvern::Error() : n.error();
}

}  // namespace halvern::httpserve
