/*
 * Answers one request for a seekable file through ServeContent, which settles everything before
 * the first byte goes out: content type, size, date conditions, then the byte range. The helpers
 * return plain values or a three-way condition, and ServeContent alone turns these into status
 * codes. Headers must all be set before WriteHeader. The reader and the seeker passed in must
 * share one position, because each seek decides where the next read starts.
 */
#include "qvweb/compserve/content.h"

#include <map>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "net/httpapi/httpdate.h"

namespace halvern::compserve {
namespace {

// The limit of 18 digits stands in for an overflow check: the largest value, 999999999999999999,
// still fits in int64_t. Signs and spaces are refused, so a result is never negative.
std::optional<int64_t> ParseDigits(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string TypeByExtension(std::string_view name) {
  // Allocated once and never freed, so no destructor runs at exit while a request might still use
  // it.
  static const auto* types = new std::map<std::string, std::string, std::less<>>{
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
  };
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: "a.b/readme" has no extension and yields
  // "", which makes ServeContent look at the bytes instead. Only the last extension counts, so
  // "app.js.map" is looked up as ".map".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  const std::string ext = ascii::Lower(name.substr(dot));
  auto it = types->find(ext);
  return it == types->end() ? "" : it->second;
}

// A small content sniffer: markup, other text, or opaque bytes.
std::string Sniff(std::string_view head) {
  const std::string_view t = ascii::Trim(head, " \t");
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<BODY", "<SCRIPT", "<!--"}) {
    if (t.size() >= tag.size()) {
      bool same = true;
      for (size_t i = 0; i < tag.size(); ++i) {
        // The tags are stored in upper case, so only the input is folded. The cast to unsigned
        // char is needed because toupper is undefined for negative values.
        if (std::toupper(static_cast<unsigned char>(t[i])) != tag[i]) same = false;
      }
      if (same) return "text/html; charset=utf-8";
    }
  }
  // Bytes from 0x80 up pass, so UTF-8 counts as text, and an empty file ends up as text/plain.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Loops because one read may return fewer bytes than asked for. Reaching the end of the file is
// success with a shorter result; other errors go back to the caller.
Error ReadUpTo(rofs::File& f, std::string& out, size_t max) {
  uint8_t buf[512];
  while (out.size() < max) {
    Result<size_t> n = f.Read(std::span<uint8_t>(buf, std::min(sizeof(buf), max - out.size())));
    if (!n.ok()) return Is(n.error(), rofs::ErrEOF()) ? Error() : n.error();
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return Error();
}

void WriteError(httpapi::ResponseWriter& w, int code, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // The body is now a plain message, so an encoding the caller declared for the file no longer
  // applies.
  w.Header().Del("Content-Encoding");
  w.WriteHeader(code);
  w.Write(text);
  w.Write("\n");
}

enum class Cond { kNone, kTrue, kFalse };

// Modification times compare to the second, as the header format holds.
Cond IfUnmodifiedSince(const httpapi::Request& r, Time mod) {
  const std::string h = r.header.Get("If-Unmodified-Since");
  if (h.empty() || mod.IsZero()) return Cond::kNone;
  Result<Time> t = httpapi::ParseHTTPDate(h);
  if (!t.ok()) return Cond::kNone;
  return mod.Unix() <= t->Unix() ? Cond::kTrue : Cond::kFalse;
}

Cond IfModifiedSince(const httpapi::Request& r, Time mod) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  const std::string h = r.header.Get("If-Modified-Since");
  if (h.empty() || mod.IsZero()) return Cond::kNone;
  Result<Time> t = httpapi::ParseHTTPDate(h);
  if (!t.ok()) return Cond::kNone;
  return mod.Unix() <= t->Unix() ? Cond::kFalse : Cond::kTrue;
}

// Whether a Range header still applies under If-Range (dates only: no
// entity tags are made here).
bool IfRangeHolds(const httpapi::Request& r, Time mod) {
  const std::string h = r.header.Get("If-Range");
  if (h.empty()) return true;
  Result<Time> t = httpapi::ParseHTTPDate(h);
  return t.ok() && !mod.IsZero() && mod.Unix() == t->Unix();
}

}  // namespace

const Error& ErrNoOverlap() {
  static const Error& e = *new Error(Error::New("invalid range: failed to overlap"));
  return e;
}

// With size 1000, "bytes=0-99,-50,2000-" gives {0,100} and {950,50}; the third part starts past
// the end and is dropped, as others remain.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return Error::New("invalid range");
  header.remove_prefix(kPrefix.size());
  std::vector<ByteRange> out;
  bool no_overlap = false;
  for (;;) {
    const size_t comma = header.find(',');
    const std::string_view part = ascii::Trim(header.substr(0, comma), " \t");
    // Consumes the part just taken; the saved comma position, not an empty header, ends the loop.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (!part.empty()) {
      const size_t dash = part.find('-');
      if (dash == std::string_view::npos) return Error::New("invalid range");
      const std::string_view first = ascii::Trim(part.substr(0, dash), " \t");
      const std::string_view last = ascii::Trim(part.substr(dash + 1), " \t");
      ByteRange br;
      if (first.empty()) {
        // "-N": the last N bytes.
        if (last.empty() || last[0] == '-') return Error::New("invalid range");
        std::optional<int64_t> n = ParseDigits(last);
        if (!n) return Error::New("invalid range");
        if (*n == 0 || size == 0) {
          no_overlap = true;
        } else {
          // Asking for more than there is gives everything: "-500" of 100 bytes becomes start 0,
          // length 100.
          br.start = *n > size ? 0 : size - *n;
          br.length = size - br.start;
          out.push_back(br);
        }
      } else {
        std::optional<int64_t> a = ParseDigits(first);
        if (!a) return Error::New("invalid range");
        // With empty content every start lands here, so size - 1 below is never computed for size
        // 0.
        if (*a >= size) {
          no_overlap = true;
        } else {
          br.start = *a;
          if (last.empty()) {
            br.length = size - *a;
          } else {
            std::optional<int64_t> b = ParseDigits(last);
            if (!b || *a > *b) return Error::New("invalid range");
            // The last position is inclusive and cut to the content: "90-200" of 100 bytes gives
            // 99 - 90 + 1 = 10.
            br.length = std::min(*b, size - 1) - *a + 1;
          }
          out.push_back(br);
        }
      }
    }
    if (comma == std::string_view::npos) break;
  }
  // Reached with no range kept. A header holding only empty parts, such as "bytes=,", never sets
  // no_overlap and counts as malformed.
  if (out.empty() && no_overlap) return ErrNoOverlap();
  if (out.empty()) return Error::New("invalid range");
  return out;
}

Error ServeContent(httpapi::ResponseWriter& w, const httpapi::Request& r, std::string_view name, Time mod_time,
                   rofs::File& content, rofs::Seeker& seeker) {
  std::string type = w.Header().Get("Content-Type");
  if (!w.Header().Has("Content-Type")) {
    type = TypeByExtension(name);
    if (type.empty()) {
      std::string head;
      HV_RETURN_IF_ERROR(ReadUpTo(content, head, 512));
      HV_ASSIGN_OR_RETURN(int64_t back, seeker.Seek(0, rofs::Whence::kStart));
      (void)back;
      type = Sniff(head);
    }
    w.Header().Set("Content-Type", type);
  }
  // The size is found by seeking to the end; the seek back lets a full response read from byte 0.
  HV_ASSIGN_OR_RETURN(int64_t size, seeker.Seek(0, rofs::Whence::kEnd));
  HV_ASSIGN_OR_RETURN(int64_t start, seeker.Seek(0, rofs::Whence::kStart));
  (void)start;

  if (!mod_time.IsZero() && mod_time.Unix() > 0) w.Header().Set("Last-Modified", httpapi::FormatHTTPDate(mod_time));
  // Tested before If-Modified-Since, so 412 wins when both conditions fail.
  if (IfUnmodifiedSince(r, mod_time) == Cond::kFalse) {
    w.WriteHeader(412);
    return Error();
  }
  if (IfModifiedSince(r, mod_time) == Cond::kFalse) {
    // A 304 has no body, so the headers describing one are removed; Last-Modified stays.
    w.Header().Del("Content-Type");
    w.Header().Del("Content-Length");
    w.Header().Del("Content-Encoding");
    w.WriteHeader(304);
    return Error();
  }

  int code = 200;
  int64_t offset = 0, length = size;
  const std::string range = r.header.Get("Range");
  if (!range.empty() && IfRangeHolds(r, mod_time)) {
    Result<std::vector<ByteRange>> ranges = ParseRange(range, size);
    if (!ranges.ok()) {
      if (Is(ranges.error(), ErrNoOverlap())) w.Header().Set("Content-Range", Sprintf("bytes */%d", size));
      WriteError(w, 416, ranges.error().Message());
      return Error();
    }
    // Several ranges are answered with the whole content.
    if (ranges->size() == 1) {
      offset = (*ranges)[0].start;
      length = (*ranges)[0].length;
      code = 206;
      // The header names the last byte inclusively: offset 900 and length 100 of 1000 give "bytes
      // 900-999/1000".
      w.Header().Set("Content-Range", Sprintf("bytes %d-%d/%d", offset, offset + length - 1, size));
      // A failed seek can still be returned as an error here, since the status is not yet written.
      HV_ASSIGN_OR_RETURN(int64_t at, seeker.Seek(offset, rofs::Whence::kStart));
      (void)at;
    }
  }
  w.Header().Set("Accept-Ranges", "bytes");
  if (!w.Header().Has("Content-Encoding")) w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(code);
  if (r.method == "HEAD") return Error();

  uint8_t buf[32 * 1024];
  // Counting down length stops the copy at the end of the range and keeps the body within the
  // announced Content-Length.
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, sizeof(buf)));
    Result<size_t> n = content.Read(std::span<uint8_t>(buf, want));
    if (!n.ok()) break;  // the header is out; the short body tells the client
    w.Write(std::string_view(reinterpret_cast<const char*>(buf), *n));
    length -= static_cast<int64_t>(*n);
  }
  return Error();
}

}  // namespace halvern::compserve
