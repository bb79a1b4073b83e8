/*
 * Turns values into JSON text and JSON text back into values, without building a tree in between.
 * The Writer's value methods append to one output string: each calls Sep() first and sets comma_
 * afterwards, so the next value knows whether it needs a separator. The Reader moves p_ forward
 * over input it does not own, looking at one byte to choose a path and then consuming the token.
 * Most reads return early once an error is recorded, so callers may chain them and test ok()
 * later. Finish() comes last, because it alone rejects text left after the value.
 */
#include "types/wire/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "base/hex.h"
#include "base/float_text.h"
#include "base/sprintf.h"
#include "base/utf8.h"

namespace halvern::wire {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes that a text can hold unescaped and that need no UTF-8 check.
constexpr bool PlainByte(uint8_t c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&'; }

// Filled at compile time, so the loop in Writer::String needs one lookup per byte in place of six
// comparisons.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int i = 0; i < 256; ++i) plain[i] = PlainByte(static_cast<uint8_t>(i));
  }
};
constexpr PlainTable kPlain;

// A byte as Go's scanner names it in syntax errors: 'x', or quoted.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  const auto u = static_cast<uint8_t>(c);
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  return Quote(std::string_view(&c, 1));
}

// The inverse of kBase64, or -1 for a character outside it. '=' also gives -1, so DecodeBase64Quad
// deals with padding before it calls this.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The word for a kind in mismatch errors. TypeErrorFor reports kInvalid as a syntax error before
// it would ask for a name.
std::string_view KindName(Reader::Kind k) {
  switch (k) {
    case Reader::Kind::kNull: return "null";
    case Reader::Kind::kBool: return "bool";
    case Reader::Kind::kNumber: return "number";
    case Reader::Kind::kString: return "string";
    case Reader::Kind::kArray: return "array";
    case Reader::Kind::kObject: return "object";
    case Reader::Kind::kInvalid: break;
  }
  return "value";
}

}  // namespace

// ---- Writer ----

void Writer::Int(int64_t v) {
  Sep();
  // The longest 64-bit integer text takes 20 characters, so the conversion cannot run out of room
  // and ec needs no test. to_chars writes no terminator, hence the append up to end.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
  comma_ = true;
}

void Writer::Uint(uint64_t v) {
  Sep();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
  comma_ = true;
}

void Writer::Real(double v) {
  // JSON has no form for NaN or the infinities. The test precedes Sep(), so a failing value adds
  // nothing to the output.
  if (std::isnan(v) || std::isinf(v)) {
    Fail(Error::New("json: unsupported value: " + FormatReal(v)));
    return;
  }
  Sep();
  const double a = std::fabs(v);
  // Plain decimals cover magnitudes from 1e-6 up to but not including 1e21, and zero; the rest
  // take an exponent. 0.000001 stays in decimals, while 0.0000001 becomes 1e-7.
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  std::string text = FloatText(v, sci ? 'e' : 'f', -1);
  // The exponent keeps one digit when it has one: 1e-07 is written 1e-7.
  const size_t n = text.size();
  // Only negative exponents can have a single digit here, since positive ones start at 21. In
  // 1e-10 the character tested is '1', so nothing is removed.
  if (sci && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  out_ += text;
  comma_ = true;
}

void Writer::String(std::string_view s) {
  Sep();
  out_ += '"';
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  // start marks the first byte not yet copied. Plain bytes and valid multi-byte characters only
  // advance i, and the whole run is appended when something needs escaping or the text ends.
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    const uint8_t c = b[i];
    if (kPlain.plain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out_.append(s.data() + start, i - start);
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          out_ += "\\u00";
          AppendHexByte(out_, c);
      }
      // Steps past the escaped byte, so that the next run does not copy it a second time.
      start = ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    // Invalid UTF-8 is not an error: the bad bytes are replaced by an escaped replacement
    // character, which keeps the output valid. The loop relies on d.size being at least 1 to make
    // progress.
    if (!d.valid) {
      out_.append(s.data() + start, i - start);
      out_ += "\\ufffd";
      start = i += d.size;
      continue;
    }
    // JavaScript treats these two separators as line ends, so they are escaped although JSON
    // permits them as they are.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out_.append(s.data() + start, i - start);
      out_ += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      start = i += d.size;
      continue;
    }
    i += d.size;
  }
  out_.append(s.data() + start, n - start);
  out_ += '"';
  comma_ = true;
}

void Writer::Bytes(const void* data, size_t n) {
  Sep();
  const auto* b = static_cast<const uint8_t*>(data);
  out_ += '"';
  size_t i = 0;
  // Each three bytes become four characters of six bits: 4D 61 6E is written TWFu. v stays below
  // 2^24, so v >> 18 is at most 63 and needs no mask.
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    const char q[4] = {kBase64[v >> 18], kBase64[(v >> 12) & 63], kBase64[(v >> 6) & 63], kBase64[v & 63]};
    out_.append(q, 4);
  }
  // One or two bytes are left over. The absent bits count as zero and '=' fills the quad: 4D alone
  // gives TQ==, and 4D 61 gives TWE=.
  if (i < n) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (i + 1 < n) v |= uint32_t{b[i + 1]} << 8;
    out_ += kBase64[v >> 18];
    out_ += kBase64[(v >> 12) & 63];
    out_ += i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
    out_ += '=';
  }
  out_ += '"';
  comma_ = true;
}

void Writer::RawChecked(std::string_view json) {
  // Reads the text once just to prove that it is exactly one JSON value, under the Reader's
  // default limits. Nothing is appended if that fails, and the copying loop below depends on it
  // for well-formed strings.
  Reader r(json);
  r.Skip();
  if (Error err = r.Finish()) {
    Fail(Errorf("json: invalid raw value: %w", err));
    return;
  }
  Sep();
  // Compact: drop whitespace outside strings.
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      out_ += c;
      if (c == '\\') {
        // The character after a backslash is copied along with it, so \" does not end the string.
        // The index stays in bounds because a validated string cannot end in a lone backslash.
        out_ += json[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out_ += c;
    } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      out_ += c;
    }
  }
  comma_ = true;
}

// ---- Reader ----

namespace {

// Offending input in error texts: whole when short, else a prefix, so that a
// million-digit number does not become a megabyte of error.
std::string Excerpt(std::string_view s) {
  constexpr size_t kMax = 48;
  if (s.size() <= kMax) return std::string(s);
  return std::string(s.substr(0, kMax)) + "...";
}

}  // namespace

// The reader keeps pointers into the input, so the text must outlive it and the views it returns.
// Oversized input fails here, before a single byte is examined.
Reader::Reader(std::string_view in, ReadLimits limits)
    : p_(in.data()), begin_(in.data()), end_(in.data() + in.size()), limits_(limits) {
  if (in.size() > limits.max_bytes) {
    Fail(Errorf("json: input of %d bytes is over the limit of %d bytes", in.size(), limits.max_bytes));
  }
}

bool Reader::CountElement() {
  // Tests before counting, so exactly max_elements are admitted: with a limit of 2 and elements_
  // at 2, the next call fails.
  if (elements_ == limits_.max_elements) {
    Fail(Errorf("json: more than the limit of %d array elements and object members (offset %d)",
                limits_.max_elements, Offset()));
    return false;
  }
  ++elements_;
  return true;
}

bool Reader::Charge(size_t bytes) {
  // Comparing with the remainder avoids the overflow that memory_ + bytes could have. With a limit
  // of 100 and 90 used, 10 more pass and 11 fail. This works because memory_ never grows past the
  // limit here.
  if (bytes > limits_.max_memory - memory_) {
    Fail(Errorf("json: decoded value would take more than the limit of %d bytes (offset %d)", limits_.max_memory,
                Offset()));
    return false;
  }
  memory_ += bytes;
  return true;
}

void Reader::SyntaxError(std::string_view context) {
  // At the end of input there is no character to name, so the context is dropped; some callers
  // therefore pass an empty one. Otherwise p_ must already stand on the offending byte.
  if (p_ >= end_) {
    Fail(Error::New("unexpected end of JSON input"));
    return;
  }
  Fail(Errorf("invalid character %s %s (offset %d)", QuoteChar(*p_), context, Offset()));
}

void Reader::Expect(char c, std::string_view context) {
  if (!ok()) return;
  SkipSpace();
  if (p_ < end_ && *p_ == c) {
    ++p_;
    return;
  }
  SyntaxError(context);
}

bool Reader::Enter(char open, std::string_view what) {
  if (!ok()) return false;
  SkipSpace();
  if (p_ >= end_ || *p_ != open) {
    TypeErrorFor(Peek(), what);
    return false;
  }
  // depth_ counts the containers entered this way. ReadRaw adds its own stack to it, so one limit
  // holds across both.
  if (++depth_ > kMaxDepth) {
    Fail(Error::New("exceeded max depth"));
    return false;
  }
  ++p_;
  return true;
}

// Skips whitespace and judges by one byte without consuming it. A misspelt word such as "tru"
// still counts as kBool, and the read that follows must check the rest. The end of input and an
// unknown character both give kInvalid.
Reader::Kind Reader::Peek() {
  SkipSpace();
  if (p_ >= end_) return Kind::kInvalid;
  switch (*p_) {
    case 'n': return Kind::kNull;
    case 't':
    case 'f': return Kind::kBool;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    case '-':
    case '0' ... '9': return Kind::kNumber;
    default: return Kind::kInvalid;
  }
}

// True only when a null was consumed. False means either another value or a malformed null; in the
// second case an error is recorded, and later type errors do not replace it.
bool Reader::TryNull() {
  if (!ok() || Peek() != Kind::kNull) return false;
  if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
    p_ += 4;
    return true;
  }
  ReadRaw();  // reports the bad literal
  return false;
}

void Reader::TypeErrorFor(Kind got, std::string_view type) {
  if (!ok()) return;
  if (got == Kind::kInvalid) {
    SyntaxError("looking for beginning of value");
    return;
  }
  Mismatch(KindName(got), type);
}

void Reader::Mismatch(std::string_view value, std::string_view type) {
  if (!ok()) return;
  // With a field name set, the error tells which field of which record failed. Without one, 300
  // read into an 8-bit integer gives "cannot unmarshal number 300 into value of type integer".
  if (!field_.empty()) {
    Fail(Errorf("json: cannot unmarshal %s into field %s.%s of type %s", Excerpt(value), record_, field_, type));
  } else {
    Fail(Errorf("json: cannot unmarshal %s into value of type %s", Excerpt(value), type));
  }
}

void Reader::ReadBool(bool* out) {
  if (!ok()) return;
  const Kind k = Peek();
  // A null is consumed and leaves *out as it was, so the caller's earlier value stands.
  if (k == Kind::kNull) {
    TryNull();
    return;
  }
  if (k != Kind::kBool) return TypeErrorFor(k, "bool");
  // Bytes after the word are not examined here: in "truex" the x is left for the next separator
  // check or for Finish() to reject.
  if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
    p_ += 4;
    *out = true;
  } else if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
    p_ += 5;
    *out = false;
  } else {
    ReadRaw();
  }
}

// Checks the JSON number grammar and returns the matching piece of the input unconverted, so
// callers choose the type and the range. An empty result means failure.
std::string_view Reader::ReadNumberText() {
  if (!ok()) return {};
  SkipSpace();
  const char* start = p_;
  auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
  if (p_ < end_ && *p_ == '-') ++p_;
  if (!digit()) {
    // With nothing consumed the value is not a number at all, which is a type error; after a minus
    // sign it is a broken number.
    if (p_ == start) {
      TypeErrorFor(Peek(), "number");
    } else {
      SyntaxError("in numeric literal");
    }
    return {};
  }
  // A leading zero ends the integer part. 012 yields 0 and leaves 12 behind, which then fails as
  // stray text.
  if (*p_ == '0') {
    ++p_;
  } else {
    while (digit()) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (!digit()) {
      SyntaxError("after decimal point in numeric literal");
      return {};
    }
    while (digit()) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digit()) {
      SyntaxError("in exponent of numeric literal");
      return {};
    }
    while (digit()) ++p_;
  }
  return std::string_view(start, static_cast<size_t>(p_ - start));
}

namespace {

// A JSON number read whole as an integer of T's range; null leaves *out.
template <typename T>
void ReadInteger(Reader& r, T* out, std::string_view type) {
  if (!r.ok()) return;
  const Reader::Kind k = r.Peek();
  if (k == Reader::Kind::kNull) {
    r.TryNull();
    return;
  }
  if (k != Reader::Kind::kNumber) return r.TypeErrorFor(k, type);
  std::string_view t = r.ReadNumberText();
  if (!r.ok()) return;
  T v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must convert. from_chars stops at a point or an exponent, so 1.0 and 1e3 are
  // mismatches, as are out-of-range numbers and a minus sign for an unsigned type.
  if (ec != std::errc() || end != t.data() + t.size()) {
    return r.Mismatch("number " + std::string(t), type);
  }
  *out = v;
}

}  // namespace

void Reader::ReadInt(int64_t* out, std::string_view type) { ReadInteger(*this, out, type); }

void Reader::ReadUint(uint64_t* out, std::string_view type) { ReadInteger(*this, out, type); }

void Reader::ReadReal(double* out) {
  if (!ok()) return;
  const Kind k = Peek();
  if (k == Kind::kNull) {
    TryNull();
    return;
  }
  if (k != Kind::kNumber) return TypeErrorFor(k, "real number");
  std::string_view t = ReadNumberText();
  if (!ok()) return;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars reports overflow and underflow alike and leaves v unset, so strtod tells them
  // apart: 1e-400 reads as 0 or a value next to it, while 1e400 becomes infinite and is refused.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as the nearest value; overflow has no value.
    v = std::strtod(std::string(t).c_str(), nullptr);
    if (std::isinf(v)) return Mismatch("number " + std::string(t), "real number");
  } else if (ec != std::errc() || end != t.data() + t.size()) {
    return Mismatch("number " + std::string(t), "real number");
  }
  *out = v;
}

std::string_view Reader::ScanString(std::string* scratch) {
  // p_ is at the opening quote.
  ++p_;
  // First tries for a string of plain ASCII without escapes, which is returned as a view of the
  // input with no copy.
  const char* start = p_;
  while (p_ < end_) {
    const auto c = static_cast<uint8_t>(*p_);
    if (c == '"') {
      std::string_view s(start, static_cast<size_t>(p_ - start));
      ++p_;
      return s;
    }
    if (c < 0x20 || c == '\\' || c >= 0x80) break;
    ++p_;
  }
  // The string needs decoding. What was scanned so far is plain, so it is copied as it stands and
  // the second loop goes on from p_. The result then views *scratch and lasts only until that
  // buffer is reused.
  scratch->assign(start, static_cast<size_t>(p_ - start));
  while (p_ < end_) {
    const auto c = static_cast<uint8_t>(*p_);
    if (c == '"') {
      ++p_;
      return *scratch;
    }
    if (c < 0x20) {
      SyntaxError("in string literal");
      return {};
    }
    if (c == '\\') {
      if (end_ - p_ < 2) break;
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': *scratch += '"'; break;
        case '\\': *scratch += '\\'; break;
        case '/': *scratch += '/'; break;
        case 'b': *scratch += '\b'; break;
        case 'f': *scratch += '\f'; break;
        case 'n': *scratch += '\n'; break;
        case 'r': *scratch += '\r'; break;
        case 't': *scratch += '\t'; break;
        case 'u': {
          // Four hex digits as a number, -2 if fewer than four bytes remain, or -1 - i for a bad
          // digit at index i. A bad digit at index 1 also gives -2, so the caller checks the
          // remaining length again.
          auto hex4 = [&](const char* q) -> int {
            if (end_ - q < 4) return -2;
            int v = 0;
            for (int i = 0; i < 4; ++i) {
              const int h = HexValue(q[i]);
              if (h < 0) return -1 - i;
              v = v * 16 + h;
            }
            return v;
          };
          int r = hex4(p_);
          if (r < 0) {
            if (r == -2 && end_ - p_ < 4) {
              p_ = end_;
            } else {
              p_ += -1 - r;
            }
            SyntaxError("in \\u hexadecimal character escape");
            return {};
          }
          p_ += 4;
          uint32_t rune = static_cast<uint32_t>(r);
          if (rune >= 0xD800 && rune < 0xE000) {
            // A high surrogate followed by a low one is one code point;
            // anything else is replaced.
            rune = utf8::kRuneError;
            // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If the second
            // escape is not a low surrogate, p_ stays before it and it is decoded by itself;
            // negative results of hex4 fail the range test too.
            if (r < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              const int lo = hex4(p_ + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                rune = 0x10000 + ((static_cast<uint32_t>(r) - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
                p_ += 6;
              }
            }
          }
          utf8::AppendRune(*scratch, rune);
          break;
        }
        default:
          // Moves back onto the character after the backslash, so the error names that one.
          --p_;
          SyntaxError("in string escape code");
          return {};
      }
      continue;
    }
    if (c >= 0x80) {
      const utf8::Decoded d = utf8::DecodeRune(std::string_view(p_, static_cast<size_t>(end_ - p_)));
      if (d.valid) {
        scratch->append(p_, d.size);
      } else {
        utf8::AppendRune(*scratch, utf8::kRuneError);
      }
      p_ += d.size;
      continue;
    }
    *scratch += static_cast<char>(c);
    ++p_;
  }
  // The closing quote never came. Moving to the end makes SyntaxError report the end of input,
  // even when a lone backslash stopped the loop.
  p_ = end_;
  SyntaxError("");
  return {};
}

std::string_view Reader::ReadStringView() {
  if (!ok()) return {};
  const Kind k = Peek();
  if (k != Kind::kString) {
    TypeErrorFor(k, "string");
    return {};
  }
  // The view may point into scratch_, so use or copy it before reading another string. An empty
  // view is also what a failure returns; ok() tells the two apart.
  return ScanString(&scratch_);
}

std::string_view Reader::ReadKey() {
  SkipSpace();
  if (p_ >= end_ || *p_ != '"') {
    SyntaxError("looking for beginning of object key string");
    return {};
  }
  // Keys have a buffer of their own, so reading a string value does not overwrite the current key.
  // Reading another key may.
  std::string_view key = ScanString(&key_scratch_);
  Expect(':', "after object key");
  return key;
}

std::string_view Reader::ReadRaw() {
  if (!ok()) return {};
  SkipSpace();
  const char* start = p_;
  // Nesting is tracked here and not by recursion, so deep input does not use up the call stack.
  // Each pass of the outer loop reads one value or opens one container.
  std::string stack;  // open containers, innermost last
  for (;;) {
    // A value.
    SkipSpace();
    if (p_ >= end_) {
      SyntaxError("");
      return {};
    }
    const char c = *p_;
    if (c == '{' || c == '[') {
      if (depth_ + static_cast<int>(stack.size()) >= kMaxDepth) {
        Fail(Error::New("exceeded max depth"));
        return {};
      }
      stack += c;
      ++p_;
      // An empty container is already a complete value, so it goes on to the code after a value. A
      // non-empty one loops back for its first element, after its first key if it is an object.
      if (ConsumeIf(c == '{' ? '}' : ']')) {
        stack.pop_back();
      } else {
        if (c == '{') ReadKey();
        if (!ok()) return {};
        continue;
      }
    } else if (c == '"') {
      ScanString(&scratch_);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      ReadNumberText();
    } else {
      std::string_view lit = c == 't' ? "true" : c == 'f' ? "false" : c == 'n' ? "null" : "";
      if (lit.empty()) {
        SyntaxError("looking for beginning of value");
        return {};
      }
      // p_ advances with each matching letter, so for "nulx" the error points at x and says that
      // 'l' was expected.
      for (size_t i = 0; i < lit.size(); ++i, ++p_) {
        if (p_ >= end_ || *p_ != lit[i]) {
          SyntaxError(Sprintf("in literal %s (expecting %s)", lit, QuoteChar(lit[i])));
          return {};
        }
      }
    }
    if (!ok()) return {};
    // After a value: close containers or move to the next member.
    for (;;) {
      if (stack.empty()) return std::string_view(start, static_cast<size_t>(p_ - start));
      // After a comma another value must follow. The ] in [1,] is therefore rejected at the top of
      // the outer loop, and the } in {"a":1,} by ReadKey.
      if (ConsumeIf(',')) {
        if (stack.back() == '{') ReadKey();
        break;
      }
      Expect(stack.back() == '{' ? '}' : ']', stack.back() == '{' ? "after object key:value pair" : "after array element");
      if (!ok()) return {};
      // The closed container is itself a finished value of the one around it, so the loop repeats;
      // this is how ]]} unwinds.
      stack.pop_back();
    }
    if (!ok()) return {};
  }
}

// Decodes the next four characters of s from *i, skipping line breaks. out needs room for three
// bytes even when padding makes fewer count; *n says how many do. True with *n at 0 means that the
// text is used up.
bool Reader::DecodeBase64Quad(std::string_view s, size_t* i, uint8_t* out, int* n) {
  int vals[4];
  int got = 0;
  int pad = 0;
  size_t last = *i;
  while (got < 4) {
    while (*i < s.size() && (s[*i] == '\r' || s[*i] == '\n')) ++*i;
    if (*i >= s.size()) break;
    const char c = s[*i];
    last = *i;
    if (c == '=') {
      // Padding only completes the last quad.
      if (got < 2) {
        Fail(Errorf("illegal base64 data at input byte %d", *i));
        return false;
      }
      ++pad;
      vals[got++] = 0;
      ++*i;
      continue;
    }
    const int v = Base64Value(c);
    if (v < 0 || pad > 0) {
      Fail(Errorf("illegal base64 data at input byte %d", last));
      return false;
    }
    vals[got++] = v;
    ++*i;
  }
  if (got == 0) {
    *n = 0;
    return true;
  }
  if (got < 4) {
    Fail(Errorf("illegal base64 data at input byte %d", got == 1 ? last : s.size()));
    return false;
  }
  // TQ== has the values 19, 16, 0, 0, which join to 0x4D0000. Two pads leave *n at 1, so only 4D
  // counts.
  const uint32_t v = (static_cast<uint32_t>(vals[0]) << 18) | (static_cast<uint32_t>(vals[1]) << 12) |
                     (static_cast<uint32_t>(vals[2]) << 6) | static_cast<uint32_t>(vals[3]);
  out[0] = static_cast<uint8_t>(v >> 16);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v);
  *n = 3 - pad;
  // A padded quad must be the last: only line breaks may follow it.
  if (pad > 0) {
    while (*i < s.size() && (s[*i] == '\r' || s[*i] == '\n')) ++*i;
    if (*i < s.size()) {
      Fail(Errorf("illegal base64 data at input byte %d", *i));
      return false;
    }
  }
  return true;
}

void Reader::UnknownField(std::string_view key) {
  // Expects p_ at the member's value, with the key and colon already read. When not strict, the
  // value is still checked as JSON while it is passed over.
  if (strict_) {
    Fail(Errorf("json: unknown field %q", key));
    return;
  }
  Skip();
}

Error Reader::Finish() {
  if (!ok()) return err_;
  SkipSpace();
  if (p_ < end_) SyntaxError("after top-level value");
  return err_;
}

std::string Indent(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    for (int i = 0; i < depth; ++i) out += indent;
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // Strings are copied whole, so brackets, commas and colons inside them do not affect the
        // layout. An escape counts as two characters, which keeps \" from ending the string; i
        // stops on the closing quote and the outer loop steps past it.
        const size_t start = i++;
        while (i < compact.size() && compact[i] != '"') i += compact[i] == '\\' ? 2 : 1;
        out.append(compact.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[':
        out += c;
        // Empty containers stay together as {} or [] and leave the depth unchanged.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool EqualFoldKey(std::string_view got, std::string_view want) {
  size_t i = 0;
  size_t j = 0;
  // Only ASCII letters change case, and together with the two characters below that is all the
  // folding done. A non-ASCII byte in want never matches.
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  while (i < got.size() && j < want.size()) {
    const char c = got[i];
    if (static_cast<uint8_t>(c) < 0x80) {
      if (upper(c) != upper(want[j])) return false;
      ++i;
      ++j;
      continue;
    }
    // U+212A KELVIN SIGN folds to K, U+017F LATIN SMALL LETTER LONG S to S.
    if (got.substr(i, 3) == "\xE2\x84\xAA" && upper(want[j]) == 'K') {
      // Three bytes of got stand for one letter of want, which is why the two indexes move
      // separately.
      i += 3;
      ++j;
    } else if (got.substr(i, 2) == "\xC5\xBF" && upper(want[j]) == 'S') {
      i += 2;
      ++j;
    } else {
      return false;
    }
  }
  // Both must be used up, or "name" would match "names".
  return i == got.size() && j == want.size();
}

}  // namespace halvern::wire
