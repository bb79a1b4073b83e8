/*
 * Splits a streamed multipart body into parts without holding a whole part in memory. NextPart
 * drains the rest of the current part, matches the boundary line, reads the header lines and makes
 * the new part current; Part::Read then hands out bytes through readPart up to the next delimiter.
 * They share buf_, which fill tops up from the body, so parts have to be read in stream order and
 * without concurrent calls.
 */
#include "feature/corvdrop/multipart.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "net/netio/conn.h"

namespace halvern::corvdrop {
namespace {

// Limits both a header line whose end has not arrived yet and the sum of a part's header lines, so
// a stream cannot grow buf_ without end.
constexpr size_t kMaxHeaderBytes = 16 << 10;

std::string_view trim(std::string_view s) { return ascii::Trim(s, " \t"); }

// Parameters after the first ";": name=value or name="quoted value".
Result<std::map<std::string, std::string>> parseParams(std::string_view s) {
  std::map<std::string, std::string> out;
  while (true) {
    s = trim(s);
    if (s.empty()) return out;
    // Each round has to start at a semicolon, so text straight after a closing quote, as in
    // ;a="b"c, is refused.
    if (s.front() != ';') return Error::New("mime: invalid media parameter");
    s.remove_prefix(1);
    s = trim(s);
    if (s.empty()) return out;  // a trailing ";" is allowed
    const size_t eq = s.find('=');
    if (eq == std::string_view::npos || eq == 0) return Error::New("mime: invalid media parameter");
    const std::string key = ascii::Lower(trim(s.substr(0, eq)));
    s.remove_prefix(eq + 1);
    s = trim(s);
    std::string val;
    if (!s.empty() && s.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < s.size(); i++) {
        // A backslash makes the next character literal, so "a\"b" yields a"b and the inner quote
        // does not close the value.
        if (s[i] == '\\' && i + 1 < s.size()) {
          val += s[++i];
        } else if (s[i] == '"') {
          closed = true;
          break;
        } else {
          val += s[i];
        }
      }
      if (!closed) return Error::New("mime: invalid media parameter");
      s.remove_prefix(i + 1);
    } else {
      const size_t end = s.find(';');
      val = std::string(trim(s.substr(0, end)));
      // An unquoted value may not be empty, while "" in quotes is accepted.
      if (val.empty()) return Error::New("mime: invalid media parameter");
      s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    }
    // Names are already in lower case here, so Name and name count as duplicates.
    if (out.count(key)) return Error::New("mime: duplicate parameter name");
    out[key] = std::move(val);
  }
}

class stringBody final : public httpapi::Body {
 public:
  explicit stringBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // The end is reported only by a call that finds nothing left, so the last bytes are never
    // returned together with it.
    if (pos_ >= s_.size()) return netio::ErrEOF();
    const size_t n = std::min(buf.size(), s_.size() - pos_);
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Error Close() override { return Error(); }

 private:
  std::string s_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::pair<std::string, std::map<std::string, std::string>>> parseMediaType(std::string_view v) {
  const size_t semi = v.find(';');
  const std::string mt = ascii::Lower(trim(v.substr(0, semi)));
  if (mt.empty()) return Error::New("mime: no media type");
  const size_t slash = mt.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == mt.size()) {
    return Error::New("mime: expected slash after first token");
  }
  for (char c : mt) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are either negative, and
    // so below the space, or above 0x7f.
    if (c <= ' ' || c >= 0x7f || std::strchr("()<>@,;:\\\"[]?=", c)) return Error::New("mime: expected token after slash");
  }
  // The semicolon stays at the front of what is passed on, since parseParams expects each
  // parameter to start with one.
  HV_ASSIGN_OR_RETURN(auto params, parseParams(semi == std::string_view::npos ? "" : v.substr(semi)));
  return std::make_pair(mt, std::move(params));
}

multipartReader::multipartReader(std::shared_ptr<httpapi::Body> body, std::string boundary)
    : body_(std::move(body)), dashBoundary_("--" + boundary), delim_("\r\n--" + boundary) {}

std::unique_ptr<multipartReader> multipartReader::FromString(std::string data, std::string boundary) {
  return std::make_unique<multipartReader>(std::make_shared<stringBody>(std::move(data)), std::move(boundary));
}

// Success does not promise n bytes: at the end of the stream buf_ may be shorter, so callers look
// at eof_ or at the contents. It may also hold more than n, since whole reads are appended.
Error multipartReader::fill(size_t n) {
  uint8_t tmp[16384];
  while (buf_.size() < n && !eof_) {
    Result<size_t> r = body_->Read(tmp);
    if (!r.ok()) {
      if (Is(r.error(), netio::ErrEOF())) {
        eof_ = true;
        break;
      }
      return r.error();
    }
    buf_.append(reinterpret_cast<const char*>(tmp), *r);
  }
  return Error();
}

Result<size_t> multipartReader::readPart(std::span<uint8_t> out) {
  if (partDone_) return netio::ErrEOF();
  for (;;) {
    const size_t pos = buf_.find(delim_);
    if (pos != std::string::npos) {
      if (pos == 0) {
        partDone_ = true;
        // Only the line break goes. It belongs to the delimiter, not to the body, and NextPart
        // needs the boundary itself at the front of buf_.
        buf_.erase(0, 2);  // leave "--boundary" for NextPart
        return netio::ErrEOF();
      }
      const size_t n = std::min(out.size(), pos);
      std::memcpy(out.data(), buf_.data(), n);
      buf_.erase(0, n);
      return n;
    }
    // Bytes that cannot begin the delimiter are safe to hand out.
    const size_t safe = buf_.size() >= delim_.size() ? buf_.size() - delim_.size() + 1 : 0;
    // With the 5-byte delimiter "\r\n--b" and 8 bytes buffered, 8 - 5 + 1 = 4 may go out; the last
    // 4 could be its beginning and wait for more input.
    if (safe > 0) {
      const size_t n = std::min(out.size(), safe);
      std::memcpy(out.data(), buf_.data(), n);
      buf_.erase(0, n);
      return n;
    }
    // The stream ended without a delimiter. This is an error and not the end of the part, so a
    // cut-off upload cannot pass for a complete one.
    if (eof_) return Error::New("multipart: NextPart: EOF");
    HV_RETURN_IF_ERROR(fill(buf_.size() + 16384));
  }
}

Result<size_t> multipartReader::Part::Read(std::span<uint8_t> buf) {
  // A part kept after NextPart has moved on reads as ended and cannot take its successor's bytes.
  // r_ is a plain pointer, so the reader must outlive reads of its parts.
  if (!r_ || r_->cur_.get() != this) return netio::ErrEOF();
  return r_->readPart(buf);
}

std::string multipartReader::Part::FileName() const {
  const std::string cd = header_.Get("Content-Disposition");
  // A value such as form-data; filename=a.txt has no slash, which parseMediaType insists on, so
  // "x/" is put in front to reuse its parameter parsing.
  auto mt = parseMediaType(cd.find('/') == std::string::npos ? "x/" + cd : cd);
  if (!mt.ok()) return "";
  auto it = mt->second.find("filename");
  if (it == mt->second.end()) return "";
  const std::string& f = it->second;
  // Keeps only what follows the last separator of either kind: dir/a.txt gives a.txt.
  const size_t slash = f.find_last_of("/\\");
  return slash == std::string::npos ? f : f.substr(slash + 1);
}

Result<std::shared_ptr<multipartReader::Part>> multipartReader::NextPart() {
  if (done_) return std::shared_ptr<Part>();
  if (cur_) {
    uint8_t sink[16384];
    for (;;) {
      Result<size_t> n = readPart(sink);
      if (!n.ok()) {
        if (Is(n.error(), netio::ErrEOF())) break;
        return n.error();
      }
    }
    cur_ = nullptr;
  }
  // The delimiter line: "--boundary" then CRLF (another part) or "--" (the
  // end). Before the first part, a preamble is skipped.
  for (;;) {
    HV_RETURN_IF_ERROR(fill(dashBoundary_.size() + 2));
    if (!started_) {
      const size_t pos = buf_.find(dashBoundary_);
      if (pos == std::string::npos) {
        if (eof_) return Error::New("multipart: NextPart: EOF");
        // Keep the tail that may begin the boundary.
        if (buf_.size() > dashBoundary_.size()) buf_.erase(0, buf_.size() - dashBoundary_.size());
        HV_RETURN_IF_ERROR(fill(buf_.size() + 16384));
        continue;
      }
      // A boundary counts only at the start of a line. In "see --b\n--b" the first match follows a
      // space and is dropped, and the search goes on to the second.
      if (pos > 0 && (pos < 2 || buf_.compare(pos - 2, 2, "\r\n") != 0) && buf_.compare(pos - 1, 1, "\n") != 0) {
        buf_.erase(0, pos + dashBoundary_.size());
        continue;
      }
      buf_.erase(0, pos);
      started_ = true;
      // Dropping the preamble may have left too little in buf_ to tell a closing "--" from a line
      // end.
      HV_RETURN_IF_ERROR(fill(dashBoundary_.size() + 2));
    }
    break;
  }
  if (buf_.compare(0, dashBoundary_.size(), dashBoundary_) != 0) {
    return Errorf("multipart: expecting a new Part; got line %q", buf_.substr(0, std::min<size_t>(buf_.size(), 64)));
  }
  buf_.erase(0, dashBoundary_.size());
  // Whatever follows the closing delimiter is left unread, and done_ makes later calls return
  // none.
  if (buf_.compare(0, 2, "--") == 0) {
    done_ = true;
    return std::shared_ptr<Part>();
  }
  // Transport padding, then the line end.
  for (;;) {
    HV_RETURN_IF_ERROR(fill(2));
    const size_t nl = buf_.find('\n');
    if (nl == std::string::npos) {
      if (eof_ || buf_.size() > 1024) return Error::New("multipart: NextPart: EOF");
      HV_RETURN_IF_ERROR(fill(buf_.size() + 64));
      continue;
    }
    // Blanks before the line end are accepted, but "--bX" is not a line for boundary "b".
    if (!trim(std::string_view(buf_).substr(0, nl > 0 && buf_[nl - 1] == '\r' ? nl - 1 : nl)).empty()) {
      return Error::New("multipart: boundary line has trailing text");
    }
    buf_.erase(0, nl + 1);
    break;
  }
  auto part = std::make_shared<Part>();
  // The part's header: lines up to an empty one.
  size_t total = 0;
  for (;;) {
    size_t nl;
    while ((nl = buf_.find('\n')) == std::string::npos) {
      if (eof_ || buf_.size() > kMaxHeaderBytes) return Error::New("multipart: NextPart: unexpected EOF in header");
      HV_RETURN_IF_ERROR(fill(buf_.size() + 1024));
    }
    // Taken after the fills above, which may move buf_. It points into buf_, so the line is used
    // up before the erase that ends the round.
    std::string_view line(buf_.data(), nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    total += nl + 1;
    if (total > kMaxHeaderBytes) return Error::New("multipart: message too large");
    if (line.empty()) {
      buf_.erase(0, nl + 1);
      break;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Errorf("multipart: malformed MIME header line: %s", std::string(line));
    }
    part->header_.Add(line.substr(0, colon), std::string(trim(line.substr(colon + 1))));
    buf_.erase(0, nl + 1);
  }
  // The part becomes current only once its header is complete. After a header error cur_ is still
  // null and partDone_ still true.
  part->r_ = this;
  partDone_ = false;
  cur_ = part;
  return part;
}

}  // namespace halvern::corvdrop
