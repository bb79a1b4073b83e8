/*
 * Checks that a text is exactly one well-formed JSON object and reports where its top-level
 * "logtail" member lies, without building a tree. ScanObject sets in_ and pos_, and the other
 * methods descend recursively over them: each starts at pos_, leaves it just past what it
 * accepted, and returns false to end the whole scan. names_ keeps the decoded member names per
 * depth, to find duplicates.
 */
#include "logtail/json_scan.h"

#include <algorithm>

#include "base/hex.h"
#include "base/utf8.h"

namespace halvern::logtail {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<ObjectScan> JSONScanner::ScanObject(std::string_view text) {
  in_ = text;
  pos_ = 0;
  logtail_.reset();
  SkipSpace();
  bool ok = pos_ < in_.size() && in_[pos_] == '{' && Object(0);
  if (ok) {
    SkipSpace();
    // Only white space may follow the object, so two objects in one text are refused.
    ok = pos_ == in_.size();
  }
  // Keep scratch for ordinary lines only; one huge line must not pin its names.
  for (auto& level : names_) {
    if (level.size() > kKeptNames) std::vector<std::string>().swap(level);
  }
  // Drops the view, so the scanner holds no reference to the caller's text between scans.
  in_ = {};
  if (!ok) return std::nullopt;
  return ObjectScan{logtail_};
}

void JSONScanner::SkipSpace() {
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool JSONScanner::Value(int depth) {
  SkipSpace();
  if (pos_ >= in_.size()) return false;
  switch (in_[pos_]) {
    case '{':
      return Object(depth + 1);
    case '[':
      return Array(depth + 1);
    case '"':
      return String(nullptr);
    case 't':
      return Literal("true");
    case 'f':
      return Literal("false");
    case 'n':
      return Literal("null");
    default:
      // Anything else must be a number; a stray character such as "]" fails there for want of a
      // digit.
      return Number();
  }
}

bool JSONScanner::Object(int depth) {
  if (depth > kMaxDepth) return false;
  if (names_.size() <= static_cast<size_t>(depth)) names_.resize(depth + 1);
  // Slots past `count` hold strings of earlier objects, reused for their
  // capacity; only the first `count` belong to this object.
  std::vector<std::string>& names = names_[depth];
  size_t count = 0;
  size_t prev_end = ++pos_;  // past "{"
  SkipSpace();
  if (pos_ < in_.size() && in_[pos_] == '}') {
    ++pos_;
    return true;
  }
  for (;;) {
    // A name is required here even after a comma, so {"a":1,} is refused.
    SkipSpace();
    if (pos_ >= in_.size() || in_[pos_] != '"') return false;
    if (names.size() <= count) names.emplace_back();
    std::string& name = names[count++];
    name.clear();
    if (!String(&name)) return false;
    const size_t name_end = pos_;
    SkipSpace();
    if (pos_ >= in_.size() || in_[pos_] != ':') return false;
    ++pos_;
    if (!Value(depth)) return false;
    // The span starts where the previous member ended, so it takes in the comma before the name.
    // In {"a":1,"logtail":{}} it is 6, 16, 19: after the 1, after the name's closing quote, and
    // after the value. For a first member it starts at 1, just past the brace.
    if (depth == 0 && name == "logtail") logtail_ = MemberSpan{prev_end, name_end, pos_};
    prev_end = pos_;
    SkipSpace();
    if (pos_ >= in_.size()) return false;
    if (in_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (in_[pos_] != '}') return false;
    ++pos_;
    break;
  }
  // Sorting keeps the duplicate check linear-logarithmic for wide objects.
  std::sort(names.begin(), names.begin() + count);
  // adjacent_find returns its end when no neighbours are equal. A repeated name makes the object
  // invalid, so the recorded span cannot be ambiguous.
  return std::adjacent_find(names.begin(), names.begin() + count) == names.begin() + count;
}

bool JSONScanner::Array(int depth) {
  if (depth > kMaxDepth) return false;
  ++pos_;  // past "["
  SkipSpace();
  if (pos_ < in_.size() && in_[pos_] == ']') {
    ++pos_;
    return true;
  }
  for (;;) {
    if (!Value(depth)) return false;
    SkipSpace();
    if (pos_ >= in_.size()) return false;
    if (in_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (in_[pos_] != ']') return false;
    ++pos_;
    return true;
  }
}

// With a null decoded the string is only validated, as for values; names pass a target to receive
// the text.
bool JSONScanner::String(std::string* decoded) {
  ++pos_;  // past the opening quote
  auto read_hex4 = [this](uint32_t* out) {
    if (in_.size() - pos_ < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = HexValue(in_[pos_ + i]);
      if (h < 0) return false;
      v = v << 4 | static_cast<uint32_t>(h);
    }
    pos_ += 4;
    *out = v;
    return true;
  };
  while (pos_ < in_.size()) {
    const unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    // Control characters must be escaped, so a raw line feed inside a string is refused.
    if (c < 0x20) return false;
    if (c >= 0x80) {
      const utf8::Decoded d = utf8::DecodeRune(in_.substr(pos_));
      if (!d.valid) return false;
      if (decoded != nullptr) decoded->append(in_.substr(pos_, d.size));
      pos_ += d.size;
      continue;
    }
    if (c != '\\') {
      if (decoded != nullptr) decoded->push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    if (++pos_ >= in_.size()) return false;
    const char e = in_[pos_++];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return false;
    }
    // Zero is left only by "u", whose four digits follow.
    if (simple != 0) {
      if (decoded != nullptr) decoded->push_back(simple);
      continue;
    }
    uint32_t r;
    if (!read_hex4(&r)) return false;
    if (r >= 0xDC00 && r <= 0xDFFF) return false;  // a low surrogate alone
    if (r >= 0xD800 && r <= 0xDBFF) {
      uint32_t lo;
      if (in_.size() - pos_ < 2 || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') return false;
      pos_ += 2;
      if (!read_hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
      // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
    }
    if (decoded != nullptr) utf8::AppendRune(*decoded, r);
  }
  return false;
}

bool JSONScanner::Number() {
  const size_t n = in_.size();
  if (pos_ < n && in_[pos_] == '-') ++pos_;
  if (pos_ >= n || !IsDigit(in_[pos_])) return false;
  // A leading zero stands alone. For 01 the scan stops after the 0, and the caller refuses the 1
  // because it expects a comma or a closing bracket.
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < n && IsDigit(in_[pos_])) ++pos_;
  }
  if (pos_ < n && in_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n || !IsDigit(in_[pos_])) return false;
    while (pos_ < n && IsDigit(in_[pos_])) ++pos_;
  }
  if (pos_ < n && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (pos_ >= n || !IsDigit(in_[pos_])) return false;
    while (pos_ < n && IsDigit(in_[pos_])) ++pos_;
  }
  return true;
}

bool JSONScanner::Literal(std::string_view word) {
  // Only the word itself is matched; for "truex" the caller fails on the x.
  if (in_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

}  // namespace halvern::logtail
