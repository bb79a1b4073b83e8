/*
 * Runs FloatText over a table of value, format, precision and bit size, comparing each result with
 * a literal text.
 */
#include "base/float_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace halvern {
namespace {

// Expected texts are Go's strconv.FormatFloat output.
TEST(FloatTextTest, MatchesGo) {
  struct Case {
    double v;
    char fmt;
    // A prec of -1 asks for the shortest text; 32 bits narrows v first, so 1e300 becomes infinite.
    int prec, bits;
    const char* want;
  };
  // With 'g' at precision 3, 1000 has exponent 3, which reaches the precision and gives 1e+03,
  // while 'G' leaves 100, with exponent 2, in plain form.
  const Case cases[] = {
      {9223372036854775808.0, 'f', -1, 64, "9223372036854776000"},  // shortest digits, then zeros
      {9223372036854775808.0, 'f', 0, 64, "9223372036854775808"},   // exact when a precision is given
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {1.2345678f, 'g', -1, 32, "1.2345678"},
      {1.2345678f, 'g', -1, 64, "1.2345677614212036"},
      {1e300, 'g', -1, 32, "+Inf"},
      {-1e300, 'e', 3, 32, "-Inf"},
      {0.0, 'e', -1, 64, "0e+00"},
      {-0.0, 'g', -1, 64, "-0"},
      {1e-7, 'e', -1, 64, "1e-07"},
      {123456789.0, 'e', 2, 64, "1.23e+08"},
      {2.5, 'f', 0, 64, "2"},  // ties go to even
      {1000.0, 'g', 3, 64, "1e+03"},
      {100.0, 'G', 3, 64, "100"},
      {1e-5, 'G', -1, 64, "1E-05"},
      {0.0001, 'g', -1, 64, "0.0001"},
      {std::nan(""), 'f', 2, 64, "NaN"},
      {1.0, 'z', -1, 64, "%z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloatText(c.v, c.fmt, c.prec, c.bits), c.want) << c.v << " " << c.fmt << c.prec << "/" << c.bits;
  }
}

}  // namespace
}  // namespace halvern
