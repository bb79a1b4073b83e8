#include "ipn/conffile/jsonc.h"

#include "base/sprintf.h"

namespace halvern::conffile {

namespace {

// Blanks out [from, to), keeping line breaks.
void Blank(std::string& s, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (s[i] != '\n' && s[i] != '\r') s[i] = ' ';
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<std::string> Standardize(std::string_view in) {
  std::string out(in);
  const size_t n = out.size();
  constexpr size_t kNone = std::string::npos;
  size_t comma = kNone;  // a comma that only white space and comments follow so far
  char before_comma = 0;  // the significant byte before it
  char last = 0;          // the last significant byte
  size_t i = 0;
  while (i < n) {
    const char c = out[i];
    if (IsSpace(c)) {
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && out[i + 1] == '/') {
      const size_t end = out.find('\n', i);
      Blank(out, i, end == kNone ? n : end);
      i = end == kNone ? n : end;
      continue;
    }
    if (c == '/' && i + 1 < n && out[i + 1] == '*') {
      const size_t end = out.find("*/", i + 2);
      if (end == kNone) return Errorf("unterminated block comment at offset %d", i);
      Blank(out, i, end + 2);
      i = end + 2;
      continue;
    }
    if ((c == '}' || c == ']') && comma != kNone && before_comma != '{' && before_comma != '[' &&
        before_comma != ',') {
      out[comma] = ' ';
    }
    comma = kNone;
    if (c == ',') {
      comma = i;
      before_comma = last;
    }
    last = c;
    if (c == '"') {
      const size_t start = i++;
      while (i < n && out[i] != '"') i += out[i] == '\\' ? 2 : 1;
      if (i >= n) return Errorf("unterminated string at offset %d", start);
    }
    ++i;
  }
  return out;
}

}  // namespace halvern::conffile
