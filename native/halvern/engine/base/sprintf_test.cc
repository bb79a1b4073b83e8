/*
 * Checks the formatter by building texts with Sprintf, Errorf, FormatReal and FormatDuration and
 * comparing them with literal expected strings, then covers the error and time helpers that those
 * texts rely on. The formatting tests are tables: a row pairs a result or an input value with its
 * expected text, and a loop compares them. The error tests follow a cause from Errorf's %w operand
 * through to Is and As, so they depend on the identity of error values as well as on their text.
 * The tests keep their data in locals and can run in any order.
 */
#include "base/sprintf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/time.h"

namespace halvern {
namespace {

// Takes the String() branch of Formatter for %v, %s and %q, while %T reads kTypeName through
// TypeName. Both members are found by compile-time checks, so renaming either one would silently
// select another branch or stop the build.
struct Named {
  static constexpr std::string_view kTypeName = "setting.Origin";
  std::string String() const { return "origin"; }
};

// Has no String(), so Formatter casts it to its underlying int and formats that: kRed prints as 2,
// not as a name.
enum class Color { kRed = 2 };

TEST(SprintfTest, Table) {
  struct Case {
    std::string got, want;
  };
  // The byte 0xff can't occur in valid UTF-8, so %q has to escape it as \xff, whereas the valid
  // two-byte é in a later row is kept as it is.
  const std::string bad = "a\xff";
  // The Sprintf calls run while this array is initialised, before the first comparison, so a crash
  // in one row stops the test with no row reported. The table mixes plain use with misuse: "%d"
  // without an operand must give %!d(MISSING), and an unused operand must be appended as %!(EXTRA
  // int=1).
  const Case cases[] = {
      {Sprintf("%s|%d|%v", "x", -12, true), "x|-12|true"},
      {Sprintf("%5d|%-5d|%05d|%x|%X|%#x", 42, 42, -42, 255, 255, 255), "   42|42   |-0042|ff|FF|0xff"},
      {Sprintf("%-2v|%21v|", "a", "b"), "a |                    b|"},
      {Sprintf("%q", "he said \"hi\"\n"), "\"he said \\\"hi\\\"\\n\""},
      {Sprintf("%q", "\a\b\f\r\t\v\\"), "\"\\a\\b\\f\\r\\t\\v\\\\\""},
      {Sprintf("%q", std::string("\x01\x7f")), "\"\\x01\\x7f\""},
      {Sprintf("%q", bad), "\"a\\xff\""},
      {Sprintf("%q", "caf\xc3\xa9 \xe2\x80\x8b"), "\"caf\xc3\xa9 \\u200b\""},
      {Sprintf("%q", "\xf3\xa0\x80\x81"), "\"\\U000e0001\""},
      {Sprintf("%#v", "a\"b"), "\"a\\\"b\""},
      {Sprintf("%x|% x|%X", "hi", "hi", std::string("\x01\xab")), "6869|68 69|01AB"},
      {Sprintf("%T|%T|%T|%T", 1, int64_t{1}, "s", Named{}), "int|int64|string|setting.Origin"},
      {Sprintf("%v|%s|%q", Named{}, Named{}, Named{}), "origin|origin|\"origin\""},
      {Sprintf("%v", Color::kRed), "2"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%.2f|%6.1f|%e", 3.14159, 2.0, 1234.5), "3.14|   2.0|1.234500e+03"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", std::map<std::string, int>{{"a", 1}, {"b", 2}}), "map[a:1 b:2]"},
      {Sprintf("%v|%v", Error(), Error::New("boom")), "<nil>|boom"},
      {Sprintf("%v|%v|%v", kSecond * 90, 1500 * kMillisecond, Duration(0)), "1m30s|1.5s|0s"},
      {Sprintf("%*d", 4, 7), "   7"},
      {Sprintf("%.3s", "abcdef"), "abc"},
  };
  // EXPECT_EQ doesn't end the test on a mismatch, so one run reports all failing rows.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Expected texts are Go's fmt output for the same format and operands.
TEST(SprintfTest, MatchesGo) {
  struct Case {
    std::string got, want;
  };
  // Under %x a uint8_t vector is formatted as one byte text, not element by element, so precision
  // and padding apply to the whole: two with %.1x gives ab, and the empty none with a zero-padded
  // width of 2 gives 00. A vector<int> under the same verb prints as a list, [a b].
  const std::vector<uint8_t> one = {0xab}, two = {0xab, 0xcd}, none;
  // Infinity carries a sign even without a flag, a space flag replaces the plus, and the '0' flag
  // pads it with spaces: %010v gives six spaces and +Inf.
  const double inf = std::numeric_limits<double>::infinity();
  // The less obvious rows work out as follows. uint64_t{1} << 63 as a '*' width exceeds INT64_MAX,
  // so as_int refuses it; the text is %!(BADWIDTH) and 5 follows unpadded. kSecond under %x is its
  // text 1s in hex, 0x31 0x73, hence 3173, while %d prints the nanosecond count. 1.0 under %b is
  // 2^52 with exponent -52, but 1.0f is 2^23 with exponent -23, because floats are passed with bit
  // size 32. 1.96875 is 1.f8 in hex, a tie at one digit; rounding to even carries into 0x1.0p+01.
  const Case cases[] = {
      // Widths and precisions: limits, '*' operands, overflow.
      {Sprintf("%184467440737095516170v", 5), "%!(NOVERB)%!(EXTRA int=5)"},
      {Sprintf("%*d", 1000001, 5), "%!(BADWIDTH)5"},
      {Sprintf("%*d", uint64_t{1} << 63, 5), "%!(BADWIDTH)5"},
      {Sprintf("%*d", "x", 5), "%!(BADWIDTH)5"},
      {Sprintf("%*d"), "%!(BADWIDTH)%!d(MISSING)"},
      {Sprintf("%*d|", -3, 5), "5  |"},
      {Sprintf("%.*d", -3, 5), "%!(BADPREC)5"},
      {Sprintf("%.*d", 2000000, 5), "%!(BADPREC)5"},
      {Sprintf("%.", 1), "%!.(int=1)"},
      {Sprintf("%!|%z", 1), "%!!(int=1)|%!z(MISSING)"},
      // '+' and '#' with %v ask for field names and Go syntax, not signs.
      {Sprintf("%+v|%+d|%+v", 5, 5, std::vector<int>{5}), "5|+5|[5]"},
      {Sprintf("%#v|%#v", uint8_t{5}, "a"), "0x5|\"a\""},
      // Integers.
      {Sprintf("%#08x|%#o|%#o|%O|%#b", 255, 8, 0, 8, 5), "0x000000ff|010|0|0o10|0b101"},
      {Sprintf("%.0d|%5.0d|%010.3d|%-5x|%x", 0, 0, -5, 255, -255), "|     |      -005|ff   |-ff"},
      {Sprintf("%c|%q|%+q|%U|%#U|%q", 'x', 0x1F600, 0x1F600, 0x1F600, 'x', -1),
       "x|'\xF0\x9F\x98\x80'|'\\U0001f600'|U+1F600|U+0078 'x'|'\xEF\xBF\xBD'"},
      {Sprintf("%5t|%5d", 1, "x"), "%!t(int=    1)|%!d(string=    x)"},
      // Byte texts in hexadecimal: precision counts bytes, '0' pads.
      {Sprintf("%08x|% 02x|%.1x", one, none, two), "000000ab|00|ab"},
      {Sprintf("%x|%X|% X|%#x|%# x", "hi", "hi", "hi", "hi", "hi"), "6869|6869|68 69|0x6869|0x68 0x69"},
      {Sprintf("%d|%x", std::vector<uint8_t>{1, 2}, std::vector<int>{10, 11}), "[1 2]|[a b]"},
      // Texts: quoting forms, '0' pads texts too.
      {Sprintf("%+q", "h\xC3\xA9llo\xE2\x80\x8B"), "\"h\\u00e9llo\\u200b\""},
      {Sprintf("%#q|%#q|%#q|%#+q", "abc", "a`b", "a\tb", "\xC3\xA9"),
       "`abc`|\"a`b\"|`a\tb`|`\xC3\xA9`"},
      {Sprintf("%q", "\xCD\xB8x\xEE\x80\x80"), "\"\\u0378x\\ue000\""},  // unassigned, private use
      {Sprintf("%05s|%-05s|%05t|%5.2s|", "ab", "ab", true, "abc"), "000ab|ab   |0true|   ab|"},
      {Sprintf("%T|%10T|%.3T", 1, "s", 1.0), "int|    string|flo"},
      {Sprintf("%x|%d", kSecond, kSecond), "3173|1000000000"},
      // Floats.
      {Sprintf("%v|%v|%v|%v", 1.2345678f, 1e6f, 0.1f, 16777216.0f), "1.2345678|1e+06|0.1|1.6777216e+07"},
      {Sprintf("%+.3e|% f|%08.3f|%-8.3f|%+08d", 1234.5, 3.0, -3.14159, 2.5, 42),
       "+1.234e+03| 3.000000|-003.142|2.500   |+0000042"},
      {Sprintf("%#g|%#.3g|%#e|%#.0f", 1.0, 2.0, 3.0, 4.0), "1.00000|2.00|3.000000e+00|4."},
      {Sprintf("%g|%.3g|%.3g|%.10g|%G", 1e8, 1234.0, 1000.0, 123.456, 1e-7), "1e+08|1.23e+03|1e+03|123.456|1E-07"},
      {Sprintf("%e|%.0e|%E|%.3v|%6.2v", 0.0, 5.5, 1e100, 3.14159, 3.14159), "0.000000e+00|6e+00|1.000000E+100|3.14|   3.1"},
      {Sprintf("%v|%+v|% v|%010v", inf, inf, inf, inf), "+Inf|+Inf| Inf|      +Inf"},
      {Sprintf("%v|%+v|% f|%010v", std::nan(""), std::nan(""), std::nan(""), std::nan("")), "NaN|NaN| NaN|       NaN"},
      {Sprintf("%p|%d", static_cast<int*>(nullptr), 1.5), "0x0|%!d(float64=1.5)"},
      // Floats as a power of two: the integer mantissa (%b), or one binary
      // digit and hexadecimal ones, rounded half to even (%x, %X).
      {Sprintf("%b|%b|%b|%b", 1.0, -0.5, 0.0, 1.0f), "4503599627370496p-52|-4503599627370496p-53|0p-1074|8388608p-23"},
      {Sprintf("%b|%b", 5e-324, std::numeric_limits<double>::max()), "1p-1074|9007199254740991p+971"},
      {Sprintf("%25b|%-25b|%025b|%+b|% b|%#b", 1.0, 1.0, -1.0, 1.0, 1.0, 1.0),
       "     4503599627370496p-52|4503599627370496p-52     |-00004503599627370496p-52|+4503599627370496p-52|"
       " 4503599627370496p-52|4503599627370496p-52"},
      {Sprintf("%.3b|%b|%b", 1.0, inf, std::nan("")), "4503599627370496p-52|+Inf|NaN"},
      {Sprintf("%x|%x|%x|%X|%x", 1.0, 1.5, -1.5, 1.5, 0.0), "0x1p+00|0x1.8p+00|-0x1.8p+00|0X1.8P+00|0x0p+00"},
      {Sprintf("%x|%x|%x|%X", 1e300, std::numeric_limits<double>::max(), 5e-324, 1e-300),
       "0x1.7e43c8800759cp+996|0x1.fffffffffffffp+1023|0x1p-1074|0X1.56E1FC2F8F359P-997"},
      {Sprintf("%x|%x", 0.1f, 0.1), "0x1.99999ap-04|0x1.999999999999ap-04"},
      {Sprintf("%.0x|%.0x|%.0x|%.1x|%.3x|%.20x", 1.5, 2.5, 3.5, 1.0 / 3, 1.0 / 3, 1.0 / 3),
       "0x1p+01|0x1p+01|0x1p+02|0x1.5p-02|0x1.555p-02|0x1.55555555555550000000p-02"},
      {Sprintf("%.1x|%.0x", 1.96875, 1.9), "0x1.0p+01|0x1p+01"},
      {Sprintf("%#x|%#.0x|%#x|%#X|%#.2x|%#x", 1.0, 1.0, 1.5, 1.5, 1.0, 0.0),
       "0x1.0000p+00|0x1.p+00|0x1.8000p+00|0X1.8P+00|0x1.00p+00|0x0.0000p+00"},
      {Sprintf("%#X|%#.0X", 0.0, 3.0), "0X0.P+00|0X1.P+02"},
      {Sprintf("%12x|%-12x|%012x|%012x|%+x|% x", 1.0, 1.0, -1.0, 1.0, 1.0, 1.0),
       "     0x1p+00|0x1p+00     |-00000x1p+00|000000x1p+00|+0x1p+00| 0x1p+00"},
      {Sprintf("%x|%+X|%08x|%x", -inf, inf, std::nan(""), static_cast<float>(inf)), "-Inf|+Inf|     NaN|+Inf"},
      // Go syntax of lists: the type, then the elements between braces.
      {Sprintf("%#v|%#v|%#v|%#v", std::vector<int>{1, 2}, std::vector<int>{}, std::array<int, 2>{1, 2},
               std::optional<std::vector<int>>()),
       "[]int{1, 2}|[]int{}|[2]int{1, 2}|[]int(nil)"},
      {Sprintf("%#v|%#v|%#v", std::vector<std::string>{"a", "b"}, std::vector<uint8_t>{1, 255},
               std::array<uint8_t, 2>{1, 2}),
       "[]string{\"a\", \"b\"}|[]byte{0x1, 0xff}|[2]uint8{0x1, 0x2}"},
      {Sprintf("%#v|%#v|%#v", std::vector<std::vector<int>>{{1}, {}}, std::vector<double>{1, 2.5, 1e6},
               std::vector<uint64_t>{1, 17}),
       "[][]int{[]int{1}, []int{}}|[]float64{1, 2.5, 1e+06}|[]uint64{0x1, 0x11}"},
      {Sprintf("%#3v|%T|%T|%#v|%#v", std::vector<int>{1}, std::array<int, 2>{}, std::vector<int>{}, none,
               std::vector<int64_t>{-1}),
       "[]int{  1}|[2]int|[]int|[]byte{}|[]int64{-1}"},
      // A verb beyond ASCII fits no operand and is printed as written; an
      // invalid byte as U+FFFD.
      {Sprintf("%\xC3\xA4|%\xC3\xA4", 1), "%!\xC3\xA4(int=1)|%!\xC3\xA4(MISSING)"},
      {Sprintf("%\xff", "s"), "%!\xEF\xBF\xBD(string=s)"},
      {Sprintf("%\xff"), "%!\xEF\xBF\xBD(MISSING)"},
      {Sprintf("%\xC3\xA4|%5\xC3\xA4", std::vector<int>{1, 2}, "x"), "[%!\xC3\xA4(int=1) %!\xC3\xA4(int=2)]|%!\xC3\xA4(string=    x)"},
      {Sprintf("%\xC3\xA4|%\xC3\xA4", 1.5, true), "%!\xC3\xA4(float64=1.5)|%!\xC3\xA4(bool=true)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Runs the same values through FormatReal and through %v, which must agree. Comparing texts rather
// than numbers lets the NaN row pass, since NaN is not equal to itself.
TEST(SprintfTest, RealNumberForm) {
  struct Case {
    double v;
    const char* want;
  };
  // Rows sit on both sides of the switch to exponent form: 123456 has decimal exponent 5 and stays
  // plain, 1e6 has 6 and becomes 1e+06; 0.0001 has -4 and stays plain, 0.00001 has -5 and becomes
  // 1e-05. 5e-324 is the smallest positive double.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e21, "1e+21"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    // The expected text is added to the failure message to identify the row.
    EXPECT_EQ(FormatReal(c.v), c.want) << c.want;
    EXPECT_EQ(Sprintf("%v", c.v), c.want);
  }
}

TEST(SprintfTest, DurationForm) {
  struct Case {
    Duration d;
    const char* want;
  };
  // The last row is the lowest int64 count, whose magnitude, 9223372036854775808 ns, doesn't fit
  // in a positive int64. The formatter therefore can't simply negate the value; it must take the
  // magnitude as unsigned. Zero prints as 0s, and the micro sign is written as its two UTF-8
  // bytes.
  const Case cases[] = {
      {Duration(0), "0s"},
      {Duration(5), "5ns"},
      {Duration(1500), "1.5\xC2\xB5s"},
      {300 * kMillisecond, "300ms"},
      {1500 * kMillisecond, "1.5s"},
      {90 * kSecond, "1m30s"},
      {kHour, "1h0m0s"},
      {-90 * kSecond, "-1m30s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// Errorf collects the Error operands consumed by %w and hands them to MakeFormattedError together
// with the finished text. Only that list makes a cause reachable; the text alone doesn't.
TEST(ErrorfTest, WrapKeepsCauseReachable) {
  const Error base = Error::New("disk full");
  const Error e = Errorf("writing %s: %w", "f", base);
  EXPECT_EQ(e.Message(), "writing f: disk full");
  EXPECT_TRUE(Is(e, base));
  EXPECT_FALSE(Is(e, Error::New("disk full")));  // identity, not text
  // Wraps an error that already wraps base, so Is has to search through two levels.
  const Error outer = Errorf("save: %w", e);
  EXPECT_TRUE(Is(outer, base));
  // %v copies the cause's text into the message but doesn't add it to the wrapped list, so Is
  // can't find base.
  const Error plain = Errorf("no wrap %v", base);
  EXPECT_FALSE(Is(plain, base));
  // Sprintf passes no list for wrapped errors, so %w is reported as a bad verb here.
  EXPECT_EQ(Sprintf("%w", base), "%!w(error=disk full)");
}

// A typed cause with a payload, which lets the test check that As returns the concrete object and
// not merely some error.
struct CodeError : ErrorImpl {
  explicit CodeError(int c) : code(c) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(ErrorTest, AsFindsTypedCauseAndJoinDropsNil) {
  const Error typed = MakeError<CodeError>(404);
  const Error e = Errorf("fetch: %w", typed);
  // ASSERT, unlike EXPECT, leaves the test on failure; the next line dereferences the result and
  // would crash on null.
  ASSERT_NE(As<CodeError>(e), nullptr);
  EXPECT_EQ(As<CodeError>(e)->code, 404);
  EXPECT_EQ(As<CodeError>(Error::New("x")), nullptr);
  // Joining nothing but nil errors must give a nil error, so callers can join optional results and
  // test the outcome as a bool.
  EXPECT_FALSE(Error::Join({Error(), Error()}));
  // The nil in the middle leaves no blank line: the message is "a", one newline, then "code 404".
  // The typed member stays reachable through Is.
  const Error j = Error::Join({Error::New("a"), Error(), typed});
  EXPECT_EQ(j.Message(), "a\ncode 404");
  EXPECT_TRUE(Is(j, typed));
}

// A default Time is the first instant of year 1, not the Unix epoch, so IsZero() is not the same
// as Unix() == 0.
TEST(TimeTest, ZeroTimeIsYearOneAndUnixRoundTrips) {
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().String(), "0001-01-01 00:00:00 +0000 UTC");
  // The 5 is nanoseconds, so the text needs all nine fraction digits: 20.000000005.
  const Time t = Time::Unix(1700000000, 5);
  EXPECT_EQ(t.Unix(), 1700000000);
  EXPECT_EQ(t.String(), "2023-11-14 22:13:20.000000005 +0000 UTC");
  EXPECT_EQ(t.Add(kSecond).Sub(t), kSecond);
  // Negative seconds are valid and sort before the epoch.
  EXPECT_TRUE(Time::Unix(-1, 0).Before(Time::Unix(0, 0)));
}

}  // namespace
}  // namespace halvern
