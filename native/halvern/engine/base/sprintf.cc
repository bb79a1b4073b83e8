#include "base/sprintf.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "base/float_text.h"
#include "base/hex.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace halvern {
namespace {

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    i += utf8::DecodeRune(s.substr(i)).size;
    ++n;
  }
  return n;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kLowerHexDigits[(v >> s) & 0xf];
}

// One code point inside quotes; ascii_only escapes everything beyond ASCII.
void AppendEscapedRune(std::string& out, uint32_t r, char quote, bool ascii_only) {
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? r < 0x80 && unicode::IsPrint(r) : unicode::IsPrint(r)) {
    utf8::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7f) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

std::string QuoteWith(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (!d.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    AppendEscapedRune(out, d.rune, '"', ascii_only);
    i += d.size;
  }
  out += '"';
  return out;
}

std::string QuoteRuneWith(uint64_t r, bool ascii_only) {
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = utf8::kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, static_cast<uint32_t>(r), '\'', ascii_only);
  out += '\'';
  return out;
}

// Whether `s` reads the same inside backquotes: no controls but tab, no
// backquote, no invalid UTF-8 and no byte order mark.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    i += d.size;
    if (d.size > 1) {
      if (d.rune == 0xfeff) return false;
      continue;
    }
    if (!d.valid) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7f) return false;
  }
  return true;
}

// %x and %X of a text: two digits a byte, at most spec.prec bytes; "% x"
// separates bytes, "%#x" adds 0x (to each byte with the space flag).
void FormatHexText(std::string& out, std::string_view s, const FormatSpec& spec) {
  const char* digits = spec.verb == 'X' ? kUpperHexDigits : kLowerHexDigits;
  const char* prefix = spec.verb == 'X' ? "0X" : "0x";
  if (spec.prec >= 0 && static_cast<size_t>(spec.prec) < s.size()) s = s.substr(0, static_cast<size_t>(spec.prec));
  std::string body;
  for (size_t i = 0; i < s.size(); ++i) {
    if (spec.space && i > 0) body += ' ';
    if (spec.sharp && (spec.space || i == 0)) body += prefix;
    const auto b = static_cast<unsigned char>(s[i]);
    body += digits[b >> 4];
    body += digits[b & 0xf];
  }
  Pad(out, body, spec);
}

// %U: U+0041, at least four digits (more with a precision); %#U adds the
// character when it is printable: U+0041 'A'.
void FormatUnicode(std::string& out, uint64_t u, const FormatSpec& spec) {
  std::string digits;
  for (uint64_t v = u; v != 0 || digits.empty(); v >>= 4) digits.insert(digits.begin(), kUpperHexDigits[v & 0xf]);
  const size_t want = spec.prec > 4 ? static_cast<size_t>(spec.prec) : 4;
  if (digits.size() < want) digits.insert(0, want - digits.size(), '0');
  std::string body = "U+" + digits;
  if (spec.sharp && u <= 0x10ffff && unicode::IsPrint(static_cast<uint32_t>(u))) {
    body += " '";
    utf8::AppendRune(body, static_cast<uint32_t>(u));
    body += '\'';
  }
  FormatSpec pad = spec;
  pad.zero = false;
  Pad(out, body, pad);
}

}  // namespace

namespace fmt_internal {

std::string DemangledName(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

}  // namespace fmt_internal

std::string Quote(std::string_view s) { return QuoteWith(s, false); }

std::string QuoteRune(uint32_t r) { return QuoteRuneWith(r, false); }

void Pad(std::string& out, std::string_view body, const FormatSpec& spec) {
  const size_t n = spec.width > 0 ? RuneCount(body) : 0;
  if (spec.width <= 0 || n >= static_cast<size_t>(spec.width)) {
    out += body;
    return;
  }
  const size_t fill = static_cast<size_t>(spec.width) - n;
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else {
    out.append(fill, spec.zero ? '0' : ' ');
    out += body;
  }
}

void FormatBadVerb(std::string& out, const FormatSpec& spec, std::string_view type_name,
                   std::string_view value_text) {
  out += "%!";
  if (spec.wide_verb != 0) {
    utf8::AppendRune(out, spec.wide_verb);
  } else {
    out += spec.verb;
  }
  out += '(';
  out += type_name;
  out += '=';
  out += value_text;
  out += ')';
}

bool IsIntegerVerb(char verb) { return std::strchr("vdboOxXcqU", verb) != nullptr && verb != '\0'; }

bool IsFloatVerb(char verb) { return std::strchr("vbxXfFeEgG", verb) != nullptr && verb != '\0'; }

void FormatText(std::string& out, std::string_view s, const FormatSpec& spec) {
  if (spec.verb == 'x' || spec.verb == 'X') return FormatHexText(out, s, spec);
  if (spec.verb != 'v' && spec.verb != 's' && spec.verb != 'q') {
    FormatSpec as_v = spec;
    as_v.verb = 'v';
    std::string text;
    FormatText(text, s, as_v);
    return FormatBadVerb(out, spec, "string", text);
  }
  if (spec.prec >= 0) {
    // Precision truncates to that many runes.
    size_t i = 0;
    for (int n = 0; n < spec.prec && i < s.size(); ++n) i += utf8::DecodeRune(s.substr(i)).size;
    s = s.substr(0, i);
  }
  if (spec.verb == 'q' || (spec.verb == 'v' && spec.sharp_v)) {
    if (spec.sharp && CanBackquote(s)) return Pad(out, "`" + std::string(s) + "`", spec);
    return Pad(out, QuoteWith(s, spec.plus), spec);
  }
  Pad(out, s, spec);
}

void FormatBool(std::string& out, bool v, const FormatSpec& spec) {
  if (spec.verb != 'v' && spec.verb != 't') {
    FormatBadVerb(out, spec, "bool", v ? "true" : "false");
    return;
  }
  Pad(out, v ? "true" : "false", spec);
}

void FormatInteger(std::string& out, uint64_t mag, bool negative, const FormatSpec& spec) {
  // The code point a negative number or one beyond Unicode stands for.
  const uint64_t code = negative ? ~uint64_t(0) : mag;
  int base = 10;
  switch (spec.verb) {
    case 'v':
    case 'd': break;
    case 'x':
    case 'X': base = 16; break;
    case 'o':
    case 'O': base = 8; break;
    case 'b': base = 2; break;
    case 'c': {
      std::string s;
      utf8::AppendRune(s, code > 0x10ffff ? utf8::kRuneError : static_cast<uint32_t>(code));
      return Pad(out, s, spec);
    }
    case 'q': return Pad(out, QuoteRuneWith(code, spec.plus), spec);
    case 'U': return FormatUnicode(out, negative ? uint64_t(0) - mag : mag, spec);
    default: {
      std::string v = negative ? "-" : "";
      v += std::to_string(mag);
      return FormatBadVerb(out, spec, "int", v);
    }
  }
  // Precision 0 prints nothing for zero but still pads.
  if (spec.prec == 0 && mag == 0) {
    FormatSpec pad = spec;
    pad.zero = false;
    return Pad(out, "", pad);
  }
  const char* digits = spec.verb == 'X' ? kUpperHexDigits : kLowerHexDigits;
  std::string num;
  do {
    num += digits[mag % static_cast<uint64_t>(base)];
    mag /= static_cast<uint64_t>(base);
  } while (mag != 0);
  // Leading zeros come from the precision or, without one, from the '0'
  // flag filling the width (less a sign, but not less a 0x prefix).
  size_t min_digits = 0;
  if (spec.prec >= 0) {
    min_digits = static_cast<size_t>(spec.prec);
  } else if (spec.zero && !spec.minus && spec.width > 0) {
    min_digits = static_cast<size_t>(spec.width) - ((negative || spec.plus || spec.space) ? 1 : 0);
  }
  if (num.size() < min_digits) num.append(min_digits - num.size(), '0');
  if (spec.sharp) {
    if (base == 2) num += "b0";
    if (base == 8 && num.back() != '0') num += '0';
    if (base == 16) num += spec.verb == 'X' ? "X0" : "x0";
  }
  if (spec.verb == 'O') num += "o0";
  if (negative) num += '-';
  else if (spec.plus) num += '+';
  else if (spec.space) num += ' ';
  std::reverse(num.begin(), num.end());
  FormatSpec pad = spec;
  pad.zero = false;
  Pad(out, num, pad);
}

std::string FormatReal(double v) { return FloatText(v, 'g', -1); }

namespace {

// '#' keeps the point and, for %g and %x, pads with zeros to the precision
// (six by default) counting from the first digit that is not zero. As in Go,
// the 'x' of a hexadecimal number counts as such a digit and %#X pads not.
void KeepPointAndZeros(std::string& num, char verb, int prec) {
  int digits = 0;
  if (verb == 'g' || verb == 'G' || verb == 'x') digits = prec < 0 ? 6 : prec;
  const bool hex = verb == 'x' || verb == 'X';
  std::string tail;
  bool seen_point = false, seen_nonzero = false;
  for (size_t i = 1; i < num.size(); ++i) {
    const char c = num[i];
    if (c == '.') {
      seen_point = true;
    } else if (c == 'p' || c == 'P' || (!hex && (c == 'e' || c == 'E'))) {
      tail = num.substr(i);
      num.resize(i);
    } else {
      if (c != '0') seen_nonzero = true;
      if (seen_nonzero) --digits;
    }
  }
  if (!seen_point) {
    if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 counts once
    num += '.';
  }
  if (digits > 0) num.append(static_cast<size_t>(digits), '0');
  num += tail;
}

}  // namespace

void FormatFloat(std::string& out, double v, const FormatSpec& spec, int bit_size) {
  char verb = spec.verb;
  int prec = spec.prec;
  switch (verb) {
    case 'v': verb = 'g'; break;
    case 'F': verb = 'f'; [[fallthrough]];
    case 'f':
    case 'e':
    case 'E':
      if (prec < 0) prec = 6;
      break;
    case 'g':
    case 'G':
    case 'b':
    case 'x':
    case 'X': break;
    default: return FormatBadVerb(out, spec, bit_size == 32 ? "float32" : "float64", FloatText(v, 'g', -1, bit_size));
  }
  // num always starts with a sign; it is dropped again below when not wanted.
  std::string num = FloatText(v, verb, prec, bit_size);
  if (num[0] != '-' && num[0] != '+') num.insert(0, "+");
  if (spec.space && num[0] == '+' && !spec.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinities and NaN are not numbers to pad with zeros; NaN shows a
    // sign only when asked.
    if (num[1] == 'N' && !spec.space && !spec.plus) num.erase(0, 1);
    FormatSpec pad = spec;
    pad.zero = false;
    return Pad(out, num, pad);
  }
  if (spec.sharp && verb != 'b') KeepPointAndZeros(num, verb, prec);
  if (spec.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (spec.zero && !spec.minus && spec.width > 0 && static_cast<size_t>(spec.width) > num.size()) {
      num.insert(1, static_cast<size_t>(spec.width) - num.size(), '0');
      out += num;
      return;
    }
    return Pad(out, num, spec);
  }
  Pad(out, std::string_view(num).substr(1), spec);
}

void FormatPointer(std::string& out, const void* p, const FormatSpec& spec) {
  const auto u = reinterpret_cast<uintptr_t>(p);
  FormatSpec s = spec;
  switch (spec.verb) {
    case 'v':
      if (u == 0) return Pad(out, "<nil>", spec);
      [[fallthrough]];
    case 'p':
      s.verb = 'x';
      s.sharp = !spec.sharp;
      return FormatInteger(out, u, false, s);
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X': return FormatInteger(out, u, false, s);
    default: {
      std::string text;
      FormatInteger(text, u, false, FormatSpec{.verb = 'x', .sharp = true});
      return FormatBadVerb(out, spec, "pointer", text);
    }
  }
}

std::string FormatDuration(Duration d) {
  // Largest magnitude: hours, minutes, seconds with fraction; below a second,
  // the largest of ms, µs, ns that keeps an integer part.
  int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  auto frac = [](uint64_t v, int digits) {
    // v as an integer with `digits` fractional digits, trailing zeros cut.
    std::string s = std::to_string(v);
    if (s.size() <= static_cast<size_t>(digits)) s.insert(0, static_cast<size_t>(digits) + 1 - s.size(), '0');
    std::string ip = s.substr(0, s.size() - static_cast<size_t>(digits));
    std::string fp = s.substr(s.size() - static_cast<size_t>(digits));
    while (!fp.empty() && fp.back() == '0') fp.pop_back();
    return fp.empty() ? ip : ip + "." + fp;
  };
  std::string out;
  if (u == 0) return "0s";
  if (u < 1000ULL) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000ULL) {
    out = frac(u, 3) + "\xC2\xB5s";
  } else if (u < 1000000000ULL) {
    out = frac(u, 6) + "ms";
  } else {
    const uint64_t hours = u / 3600000000000ULL;
    u -= hours * 3600000000000ULL;
    const uint64_t mins = u / 60000000000ULL;
    u -= mins * 60000000000ULL;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
    out += frac(u, 9) + "s";
  }
  return neg ? "-" + out : out;
}

void FormatDurationValue(std::string& out, Duration d, const FormatSpec& spec) {
  // A duration is a number with a String method: the text for the verbs
  // that take texts, the number for the rest.
  if (std::strchr("vsqxX", spec.verb) != nullptr) return FormatText(out, FormatDuration(d), spec);
  if (!IsIntegerVerb(spec.verb)) {
    return FormatBadVerb(out, spec, "time.Duration", FormatDuration(d));
  }
  const int64_t n = d.count();
  FormatInteger(out, n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n), n < 0, spec);
}

namespace fmt_internal {
namespace {

// Widths and precisions beyond this are format errors, as in Go.
constexpr int64_t kMaxNumber = 1000000;

bool TooLarge(int64_t n) { return n > kMaxNumber || n < -kMaxNumber; }

// A decimal width or precision at f[*i]. Too many digits end the format:
// the rest is taken as part of the number, as Go does.
bool ParseNumber(std::string_view f, size_t* i, int* out) {
  int64_t n = 0;
  bool present = false;
  for (; *i < f.size() && f[*i] >= '0' && f[*i] <= '9'; ++*i) {
    if (TooLarge(n)) {
      *i = f.size();
      return false;
    }
    n = n * 10 + (f[*i] - '0');
    present = true;
  }
  *out = static_cast<int>(n);
  return present;
}

// A '*' operand; false when it is missing, not an integer or too large.
bool NumberArg(std::span<const Arg> args, size_t* argi, int* out) {
  if (*argi >= args.size()) return false;
  int64_t n = 0;
  const bool ok = args[*argi].as_int(args[*argi].value, &n) && !TooLarge(n);
  ++*argi;
  if (ok) *out = static_cast<int>(n);
  return ok;
}

}  // namespace

void Format(std::string& out, std::string_view f, std::span<const Arg> args, std::vector<Error>* wrapped) {
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    const size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    FormatSpec spec;
    for (; i < f.size(); ++i) {
      const char c = f[i];
      if (c == '-') spec.minus = true;
      else if (c == '+') spec.plus = true;
      else if (c == '#') spec.sharp = true;
      else if (c == ' ') spec.space = true;
      else if (c == '0') spec.zero = true;
      else break;
    }
    if (i < f.size() && f[i] == '*') {
      ++i;
      int w = 0;
      if (NumberArg(args, &argi, &w)) {
        // A negative width pads on the right.
        if (w < 0) spec.minus = true;
        spec.width = std::abs(w);
      } else {
        out += "%!(BADWIDTH)";
      }
    } else {
      int w = 0;
      if (ParseNumber(f, &i, &w)) spec.width = w;
    }
    if (i + 1 < f.size() && f[i] == '.') {
      ++i;
      int p = 0;
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (NumberArg(args, &argi, &p) && p >= 0) {
          spec.prec = p;
        } else {
          out += "%!(BADPREC)";
        }
      } else {
        ParseNumber(f, &i, &p);
        spec.prec = p;
      }
    }
    // Zero padding only ever goes on the left.
    if (spec.minus) spec.zero = false;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb is one UTF-8 character; an invalid byte reads as U+FFFD.
    const utf8::Decoded vd = utf8::DecodeRune(f.substr(i));
    i += vd.size;
    if (vd.rune < 0x80) {
      spec.verb = static_cast<char>(vd.rune);
    } else {
      spec.verb = '?';
      spec.wide_verb = vd.rune;
    }
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      utf8::AppendRune(out, vd.rune);
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    if (spec.verb == 'T') {
      spec.verb = 's';
      FormatText(out, a.type_name(), spec);
      continue;
    }
    if (spec.verb == 'v') {
      spec.plus_v = std::exchange(spec.plus, false);
      spec.sharp_v = std::exchange(spec.sharp, false);
    }
    if (spec.verb == 'w') {
      if (a.error == nullptr || wrapped == nullptr) {
        std::string v;
        a.format(v, a.value, FormatSpec{});
        out += "%!w(" + a.type_name() + "=" + v + ")";
        continue;
      }
      if (*a.error) wrapped->push_back(*a.error);
    }
    a.format(out, a.value, spec);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].type_name();
      out += '=';
      args[k].format(out, args[k].value, FormatSpec{});
    }
    out += ')';
  }
}

}  // namespace fmt_internal

std::string SprintJoin(std::span<const fmt_internal::Arg> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0 && !args[k].is_text && !args[k - 1].is_text) out += ' ';
    args[k].format(out, args[k].value, FormatSpec{});
  }
  return out;
}

namespace {

class FormattedError final : public ErrorImpl {
 public:
  FormattedError(std::string m, std::vector<Error> w) : message_(std::move(m)), wrapped_(std::move(w)) {}
  std::string Message() const override { return message_; }
  std::vector<Error> Unwrap() const override { return wrapped_; }

 private:
  std::string message_;
  std::vector<Error> wrapped_;
};

}  // namespace

Error MakeFormattedError(std::string message, std::vector<Error> wrapped) {
  return MakeError<FormattedError>(std::move(message), std::move(wrapped));
}

}  // namespace halvern
