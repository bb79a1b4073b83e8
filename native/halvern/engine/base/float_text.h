// File: base/float_text.h
//
// The text forms of floating-point numbers, digit for digit as Go's
// strconv.FormatFloat writes them.
#pragma once

#include <string>

namespace halvern {

// fmt is 'e', 'E', 'f', 'g' or 'G'; prec is the number of digits after the
// point ('e', 'f') or of significant digits ('g'), or -1 for the fewest
// digits that read back as the same float of bit_size bits (32 or 64).
// 'b' is the integer mantissa and its power of two (4503599627370496p-52,
// prec unused); 'x' and 'X' the hexadecimal mantissa and power of two
// (0x1.8p+00), prec counting hexadecimal digits after the point.
// Infinities are "+Inf" and "-Inf", NaN is "NaN"; other formats fail as
// "%<fmt>".
std::string FloatText(double v, char fmt, int prec, int bit_size = 64);

}  // namespace halvern
