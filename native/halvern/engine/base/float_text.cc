#include "base/float_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace halvern {
namespace {

// |v| = 0.digits × 10^point; digits carry no trailing zeros except a lone
// "0" for zero.
struct Decimal {
  std::string digits;
  int point = 0;
  bool negative = false;
};

// From to_chars' scientific form "-d.ddde±xx".
Decimal FromScientific(std::string_view sci) {
  Decimal d;
  const size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c == '-') d.negative = true;
    if (c >= '0' && c <= '9') d.digits += c;
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  std::string_view exp = sci.substr(e + 1);
  if (exp[0] == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), d.point);
  d.point += 1;
  return d;
}

// The fewest digits that read back as v at its bit size, or v rounded to
// `significant` digits when that is positive.
Decimal Digits(double v, int significant, int bit_size) {
  char buf[64];
  std::to_chars_result r;
  if (significant > 0) {
    // Rounding the exact value: a float widens to double without change.
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, significant - 1);
  } else if (bit_size == 32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }
  return FromScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// d.ddd e±dd with `prec` digits after the point.
std::string LayoutE(const Decimal& d, int prec, char e) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) out += i < static_cast<int>(d.digits.size()) ? d.digits[static_cast<size_t>(i)] : '0';
  }
  const int exp = d.point - 1;
  out += e;
  out += exp < 0 ? '-' : '+';
  const int ax = std::abs(exp);
  if (ax < 10) out += '0';
  out += std::to_string(ax);
  return out;
}

// ddd.ddd with `prec` digits after the point.
std::string LayoutF(const Decimal& d, int prec) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  auto digit = [&](int i) { return i >= 0 && i < n ? d.digits[static_cast<size_t>(i)] : '0'; };
  if (d.point > 0) {
    for (int i = 0; i < d.point; ++i) out += digit(i);
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) out += digit(d.point + i);
  }
  return out;
}

std::string Fixed(double v, std::chars_format form, int prec) {
  // Big enough for every finite double with the widest precision Sprintf lets through.
  std::string out(static_cast<size_t>(prec) + 400, '\0');
  const auto r = std::to_chars(out.data(), out.data() + out.size(), v, form, prec);
  out.resize(static_cast<size_t>(r.ptr - out.data()));
  return out;
}

// The sign, the integer mantissa (implicit bit included) and the binary
// exponent of its lowest bit, of a finite float of bit_size bits.
struct Binary {
  bool negative;
  uint64_t mant;
  int exp;
  int mant_bits;
};

Binary Decompose(double v, int bit_size) {
  uint64_t bits;
  int mant_bits, exp_bits, bias;
  if (bit_size == 32) {
    bits = std::bit_cast<uint32_t>(static_cast<float>(v));
    mant_bits = 23, exp_bits = 8, bias = -127;
  } else {
    bits = std::bit_cast<uint64_t>(v);
    mant_bits = 52, exp_bits = 11, bias = -1023;
  }
  Binary b{(bits >> (mant_bits + exp_bits)) != 0, bits & ((uint64_t{1} << mant_bits) - 1), 0, mant_bits};
  const int biased = static_cast<int>((bits >> mant_bits) & ((uint64_t{1} << exp_bits) - 1));
  if (biased == 0) {
    b.exp = 1 + bias;  // subnormal: no implicit bit
  } else {
    b.mant |= uint64_t{1} << mant_bits;
    b.exp = biased + bias;
  }
  b.exp -= mant_bits;
  return b;
}

// -ddddp±ddd: the integer mantissa and the power of two it is scaled by.
std::string LayoutB(const Binary& b) {
  std::string out = b.negative ? "-" : "";
  out += std::to_string(b.mant);
  out += 'p';
  if (b.exp >= 0) out += '+';
  out += std::to_string(b.exp);
  return out;
}

// -0x1.hhhp±dd: one binary digit before the point, hexadecimal digits after
// it (the fewest exact ones, or `prec` rounded half to even), an exponent of
// at least two decimal digits.
std::string LayoutX(const Binary& b, int prec, char fmt) {
  uint64_t mant = b.mant;
  int exp = mant == 0 ? 0 : b.exp + b.mant_bits;
  // The leading 1 goes to bit 60, leaving 15 hexadecimal digits below it.
  mant <<= 60 - b.mant_bits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec) * 4;
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) mant++;
    mant <<= 60 - shift;
    if (mant & (uint64_t{1} << 61)) {  // rounded up to 2
      mant >>= 1;
      exp++;
    }
  }
  const char* hex = fmt == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out = b.negative ? "-" : "";
  out += '0';
  out += fmt;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  mant <<= 4;
  if ((prec < 0 && mant != 0) || prec > 0) {
    out += '.';
    for (int i = 0; prec < 0 ? mant != 0 : i < prec; i++) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  out += fmt == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  const std::string digits = std::to_string(std::abs(exp));
  if (digits.size() < 2) out += '0';
  out += digits;
  return out;
}

}  // namespace

std::string FloatText(double v, char fmt, int prec, int bit_size) {
  if (bit_size == 32 && !std::isnan(v)) {
    // Beyond the float range a narrowing cast is undefined; the float is infinite.
    v = std::fabs(v) <= std::numeric_limits<float>::max() ? static_cast<float>(v)
                                                          : std::copysign(std::numeric_limits<double>::infinity(), v);
  }
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  switch (fmt) {
    case 'b': return LayoutB(Decompose(v, bit_size));
    case 'x':
    case 'X': return LayoutX(Decompose(v, bit_size), prec, fmt);
    case 'e':
    case 'E':
      if (prec >= 0) {
        std::string out = Fixed(v, std::chars_format::scientific, prec);
        if (fmt == 'E') out[out.find('e')] = 'E';
        return out;
      } else {
        const Decimal d = Digits(v, 0, bit_size);
        return LayoutE(d, static_cast<int>(d.digits.size()) - 1, fmt);
      }
    case 'f':
      if (prec >= 0) return Fixed(v, std::chars_format::fixed, prec);
      {
        const Decimal d = Digits(v, 0, bit_size);
        return LayoutF(d, std::max(static_cast<int>(d.digits.size()) - d.point, 0));
      }
    case 'g':
    case 'G': {
      const bool shortest = prec < 0;
      if (prec == 0) prec = 1;
      const Decimal d = Digits(v, shortest ? 0 : prec, bit_size);
      const int nd = d.digits == "0" ? 0 : static_cast<int>(d.digits.size());
      const int point = nd == 0 ? 0 : d.point;
      if (shortest) prec = nd;
      // The exponent form below 1e-4 and from 10^precision; the shortest
      // form decides as if the precision were 6.
      const int eprec = shortest ? 6 : prec;
      const int exp = point - 1;
      if (exp < -4 || exp >= eprec) return LayoutE(d, std::max(std::min(prec, nd) - 1, 0), fmt == 'G' ? 'E' : 'e');
      return LayoutF(d, std::max((prec > point ? nd : prec) - point, 0));
    }
    default:
      return std::string("%") + fmt;
  }
}

}  // namespace halvern
