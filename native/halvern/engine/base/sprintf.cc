#include "base/sprintf.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/utf8.h"

namespace halvern {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    i += utf8::DecodeRune(s.substr(i)).size;
    ++n;
  }
  return n;
}

// Go's strconv.IsPrint, approximated without Unicode tables: everything is
// printable except controls, separators other than ASCII space, format
// characters, private use and non-characters.
bool IsPrintable(uint32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r >= 0x80 && r <= 0xa0) return false;
  if (r == 0xad) return false;
  if (r == 0x1680 || r == 0x180e) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;
  if (r >= 0x2028 && r <= 0x202f) return false;
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0xd800 && r <= 0xdfff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;
  if (r >= 0xfdd0 && r <= 0xfdef) return false;
  if ((r & 0xfffe) == 0xfffe) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if (r >= 0xe0000 && r <= 0xe007f) return false;
  if (r >= 0xf0000) return false;
  return true;
}

void AppendEscapedRune(std::string& out, uint32_t r, char quote) {
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrintable(r)) {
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
    out += kLowerHex[r >> 4];
    out += kLowerHex[r & 0xf];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xf];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xf];
  }
}

std::string Hex(std::string_view s, bool upper, bool sharp, bool space) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (space && i > 0) out += ' ';
    if (sharp && (space || i == 0)) out += upper ? "0X" : "0x";
    const auto b = static_cast<unsigned char>(s[i]);
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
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

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (!d.valid) {
      out += "\\x";
      out += kLowerHex[static_cast<unsigned char>(s[i]) >> 4];
      out += kLowerHex[static_cast<unsigned char>(s[i]) & 0xf];
      i += 1;
      continue;
    }
    AppendEscapedRune(out, d.rune, '"');
    i += d.size;
  }
  out += '"';
  return out;
}

std::string QuoteRune(uint32_t r) {
  std::string out = "'";
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = 0xfffd;
  AppendEscapedRune(out, r, '\'');
  out += '\'';
  return out;
}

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
  out += spec.verb;
  out += '(';
  out += type_name;
  out += '=';
  out += value_text;
  out += ')';
}

void FormatText(std::string& out, std::string_view s, const FormatSpec& spec) {
  if (spec.prec >= 0 && spec.verb != 'x' && spec.verb != 'X') {
    // Precision truncates to that many runes.
    size_t i = 0;
    for (int n = 0; n < spec.prec && i < s.size(); ++n) i += utf8::DecodeRune(s.substr(i)).size;
    s = s.substr(0, i);
  }
  FormatSpec pad = spec;
  pad.zero = false;
  switch (spec.verb) {
    case 'v':
      if (spec.sharp) {
        Pad(out, Quote(s), pad);
        return;
      }
      [[fallthrough]];
    case 's':
      Pad(out, s, pad);
      return;
    case 'q':
      Pad(out, Quote(s), pad);
      return;
    case 'x':
    case 'X':
      Pad(out, Hex(s, spec.verb == 'X', spec.sharp, spec.space), pad);
      return;
    default:
      FormatBadVerb(out, spec, "string", s);
  }
}

void FormatBool(std::string& out, bool v, const FormatSpec& spec) {
  if (spec.verb != 'v' && spec.verb != 't') {
    FormatBadVerb(out, spec, "bool", v ? "true" : "false");
    return;
  }
  FormatSpec pad = spec;
  pad.zero = false;
  Pad(out, v ? "true" : "false", pad);
}

void FormatInteger(std::string& out, uint64_t mag, bool negative, const FormatSpec& spec) {
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (spec.verb) {
    case 'v':
    case 'd':
      break;
    case 'x':
      base = 16;
      if (spec.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      upper = true;
      if (spec.sharp) prefix = "0X";
      break;
    case 'o':
      base = 8;
      if (spec.sharp) prefix = "0";
      break;
    case 'b':
      base = 2;
      break;
    case 'c': {
      std::string s;
      utf8::AppendRune(s, static_cast<uint32_t>(mag));
      Pad(out, s, spec);
      return;
    }
    case 'q':
      Pad(out, QuoteRune(static_cast<uint32_t>(mag)), spec);
      return;
    default: {
      std::string v = negative ? "-" : "";
      v += std::to_string(mag);
      FormatBadVerb(out, spec, "int", v);
      return;
    }
  }
  char buf[72];
  char* end = buf + sizeof(buf);
  char* p = end;
  const char* digits = upper ? kUpperHex : kLowerHex;
  do {
    *--p = digits[mag % static_cast<uint64_t>(base)];
    mag /= static_cast<uint64_t>(base);
  } while (mag != 0);
  std::string num(p, end);
  if (spec.prec >= 0 && num.size() < static_cast<size_t>(spec.prec)) {
    num.insert(0, static_cast<size_t>(spec.prec) - num.size(), '0');
  }
  std::string sign = negative ? "-" : (spec.plus ? "+" : (spec.space ? " " : ""));
  std::string head = sign + prefix;
  // Zero padding goes between the sign and the digits.
  if (spec.zero && !spec.minus && spec.prec < 0 && spec.width > 0) {
    const size_t total = head.size() + num.size();
    if (total < static_cast<size_t>(spec.width)) num.insert(0, static_cast<size_t>(spec.width) - total, '0');
  }
  FormatSpec pad = spec;
  pad.zero = false;
  Pad(out, head + num, pad);
}

std::string FormatReal(double v) {
  FormatSpec spec;
  std::string out;
  FormatFloat(out, v, spec);
  return out;
}

void FormatFloat(std::string& out, double v, const FormatSpec& spec) {
  std::string body;
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    body = v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[512];
    char verb = spec.verb;
    int prec = spec.prec;
    if (verb == 'v') verb = 'g';
    std::to_chars_result r;
    switch (verb) {
      case 'f':
      case 'F':
        r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, prec < 0 ? 6 : prec);
        body.assign(buf, r.ptr);
        break;
      case 'e':
      case 'E':
        r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific, prec < 0 ? 6 : prec);
        body.assign(buf, r.ptr);
        if (verb == 'E') {
          for (char& c : body) c = c == 'e' ? 'E' : c;
        }
        break;
      case 'g':
      case 'G': {
        // Shortest digits first; then choose plain or exponent form as Go's %g.
        int eprec = 6;
        if (prec >= 0) {
          r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific, prec == 0 ? 0 : prec - 1);
          eprec = prec == 0 ? 1 : prec;
        } else {
          r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
        }
        std::string sci(buf, r.ptr);
        const size_t epos = sci.find('e');
        std::string mant = sci.substr(0, epos);
        const int exp = std::atoi(sci.c_str() + epos + 1);
        std::string digits;
        bool neg = false;
        for (char c : mant) {
          if (c == '-') neg = true;
          if (c >= '0' && c <= '9') digits += c;
        }
        if (prec >= 0) {
          while (digits.size() > 1 && digits.back() == '0') digits.pop_back();  // %g drops trailing zeros
        }
        if (exp < -4 || exp >= eprec) {
          body = neg ? "-" : "";
          body += digits[0];
          if (digits.size() > 1) {
            body += '.';
            body += digits.substr(1);
          }
          body += verb == 'G' ? 'E' : 'e';
          body += exp < 0 ? '-' : '+';
          const int ax = std::abs(exp);
          if (ax < 10) body += '0';
          body += std::to_string(ax);
        } else {
          body = neg ? "-" : "";
          if (exp < 0) {
            body += "0.";
            body.append(static_cast<size_t>(-exp - 1), '0');
            body += digits;
          } else {
            const size_t intlen = static_cast<size_t>(exp) + 1;
            if (digits.size() <= intlen) {
              body += digits;
              body.append(intlen - digits.size(), '0');
            } else {
              body += digits.substr(0, intlen);
              body += '.';
              body += digits.substr(intlen);
            }
          }
        }
        break;
      }
      default: {
        FormatBadVerb(out, spec, "float64", FormatReal(v));
        return;
      }
    }
    if (spec.plus && body[0] != '-') body.insert(0, "+");
    else if (spec.space && body[0] != '-') body.insert(0, " ");
  }
  if (spec.zero && !spec.minus && spec.width > 0 && std::isfinite(v) &&
      body.size() < static_cast<size_t>(spec.width)) {
    const size_t at = (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    body.insert(at, static_cast<size_t>(spec.width) - body.size(), '0');
  }
  FormatSpec pad = spec;
  pad.zero = false;
  Pad(out, body, pad);
}

void FormatPointer(std::string& out, const void* p, const FormatSpec& spec) {
  if (p == nullptr && spec.verb == 'v') {
    Pad(out, "<nil>", spec);
    return;
  }
  FormatSpec s = spec;
  s.verb = 'x';
  s.sharp = true;
  FormatInteger(out, reinterpret_cast<uintptr_t>(p), false, s);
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
  if (spec.verb == 'd' || spec.verb == 'x' || spec.verb == 'X') {
    const int64_t n = d.count();
    FormatInteger(out, n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n), n < 0, spec);
    return;
  }
  FormatText(out, FormatDuration(d), spec);
}

namespace fmt_internal {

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
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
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
    auto read_number = [&](int* dst) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        int v = 0;
        if (argi < args.size() && args[argi].as_int(args[argi].value, &v)) {
          *dst = v;
        } else {
          out += "%!(BADWIDTH)";
        }
        ++argi;
        return;
      }
      if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        int v = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') v = v * 10 + (f[i++] - '0');
        *dst = v;
      }
    };
    read_number(&spec.width);
    if (spec.width < 0 && spec.width != -1) {
      spec.minus = true;
      spec.width = -spec.width;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      spec.prec = 0;
      read_number(&spec.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb is one UTF-8 character.
    const utf8::Decoded vd = utf8::DecodeRune(f.substr(i));
    spec.verb = vd.rune < 0x80 ? static_cast<char>(vd.rune) : '?';
    const std::string_view verb_text = f.substr(i, vd.size);
    i += vd.size;
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += verb_text;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    if (spec.verb == 'T') {
      FormatText(out, a.type_name(), FormatSpec{.verb = 's', .minus = spec.minus, .width = spec.width});
      continue;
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
