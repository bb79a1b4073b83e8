/*
 * Checks the JSON scanner and the record builder against exact expected output. The scanner tests
 * come first, because the builder relies on the scanner's verdict and on the offsets it reports
 * for a top-level "logtail" member. The record tests then compare whole lines byte for byte, so a
 * change in member order, commas, spacing or the final line feed fails them.
 */
#include "logtail/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logtail/json_scan.h"

namespace halvern::logtail {
namespace {

// Uses a fresh scanner and buffer for each call, so no case depends on another. A `max` of 0
// selects the default size limit, and no metrics callback is passed.
std::string Build(std::string_view text, const Metadata& m, size_t max = 0) {
  JSONScanner scanner;
  std::string out;
  AppendTextOrJSON(out, scanner, text, m, max);
  return out;
}

TEST(JSONScanTest, StrictTable) {
  struct Case {
    std::string in;
    bool ok;
  };
  // One scanner serves the whole table, so state left behind by one case, such as remembered
  // names, would show up as a wrong verdict in a later one.
  JSONScanner s;
  for (const Case& c : std::vector<Case>{
           {R"({})", true},
           {" {\"a\":[1,-2.5e+3,true,false,null,{\"b\":\"\\u00e9\\ud83d\\ude00\"}]} \n", true},
           {R"({"a":1,"a":2})", false},                 // repeated name
           {R"({"a":1,"\u0061":2})", false},            // repeated after unescaping
           {R"({"a":{"x":1},"b":{"x":1}})", true},      // same name in sibling objects
           {R"({"a":1,"b":2,"c":3})", true},
           {R"({"c":1})", true},  // names of the object before are not this one's
           {R"({"a":1} trailing)", false},
           {R"({"a":1}{})", false},
           {R"([1])", false},
           {R"({"a":01})", false},
           {R"({"a":1.})", false},
           {R"({"a":"\ud800"})", false},  // lone surrogate
           {R"({"a":"\x"})", false},
           {"{\"a\":\"\xff\"}", false},  // invalid UTF-8
           {"{\"a\":\"\x01\"}", false},  // raw control character
           {R"({"a":1,})", false},
           {R"({"a" 1})", false},
           {R"({"a":tru})", false},
           {std::string(2000, '[') + std::string(2000, ']'), false},
       }) {
    EXPECT_EQ(s.ScanObject(c.in).has_value(), c.ok) << c.in;
  }
  EXPECT_FALSE(s.ScanObject("{" + std::string(600, '[') + std::string(600, ']') + "}").has_value());
}

TEST(JSONScanTest, LogtailMemberOffsets) {
  JSONScanner s;
  const std::string in = R"({"a":1, "logtail" : {"x":[1]} ,"b":2})";
  auto scan = s.ScanObject(in);
  ASSERT_TRUE(scan && scan->logtail);
  // The three offsets mark the end of the previous value, before its comma; the end of the quoted
  // name, before the colon; and the end of the member's value, before any white space. Cutting a
  // member out of a line depends on exactly these positions.
  EXPECT_EQ(in.substr(0, scan->logtail->prev_end), R"({"a":1)");
  EXPECT_EQ(in.substr(0, scan->logtail->name_end), R"({"a":1, "logtail")");
  EXPECT_EQ(in.substr(scan->logtail->value_end), R"( ,"b":2})");
  // Only the top level counts.
  scan = s.ScanObject(R"({"o":{"logtail":1}})");
  ASSERT_TRUE(scan);
  EXPECT_FALSE(scan->logtail);
}

TEST(RecordTest, Golden) {
  // 120000000 nanoseconds print as ".12", so the expected times also pin the removal of trailing
  // zeros.
  const Time t = Time::Unix(1700000000, 120000000);
  struct Case {
    std::string name;
    std::string text;
    Metadata m;
    std::string want;
  };
  // Sets every kind of metadata except the error fields and metrics, which other cases cover.
  Metadata full{.client_time = t, .proc_id = 42, .proc_seq = 3, .level = 2};
  for (const Case& c : std::vector<Case>{
           {"text", "hello \"x\"\n", full,
            R"({"logtail":{"client_time":"2023-11-14T22:13:20.12Z","proc_id":42,"proc_seq":3},"v":2,"text":"hello \"x\"\n"})"
            "\n"},
           {"no metadata", "a\tb\x01", {}, "{\"text\":\"a\\tb\\u0001\"}\n"},
           {"empty text", "", {.level = 1}, "{\"v\":1}\n"},
           {"metrics", "m", {.metrics = "d1", .level = 0}, "{\"metrics\":\"d1\",\"text\":\"m\"}\n"},
           {"invalid utf8", "a\xff", {}, "{\"text\":\"a\xEF\xBF\xBD\"}\n"},
           {"json", R"({"a":1, "b":[2]} )", {.client_time = t}, R"({"logtail":{"client_time":"2023-11-14T22:13:20.12Z"},"a":1, "b":[2]})" "\n"},
           {"json no metadata", R"({"a":1})", {}, "{\"a\":1}\n"},
           {"json empty", R"({})", {.level = 3}, "{\"v\":3}\n"},
           {"json metrics ignored", R"({"a":1})", {.metrics = "d"}, "{\"a\":1}\n"},
           {"json with trailing text", R"({"a":1} x)", {}, "{\"text\":\"{\\\"a\\\":1} x\"}\n"},
           {"json repeated name", R"({"a":1,"a":2})", {}, "{\"text\":\"{\\\"a\\\":1,\\\"a\\\":2}\"}\n"},
           {"logtail member middle", R"({"a":1, "logtail": {"k":"v"} ,"b":2})", {.proc_seq = 9},
            R"({"logtail":{"proc_seq":9,"error":{"detail":"duplicate logtail member","bad_data":{"k":"v"}}},"a":1,"b":2})"
            "\n"},
           {"logtail member first", R"({"logtail":5,"b":2})", {},
            R"({"logtail":{"error":{"detail":"duplicate logtail member","bad_data":5}},"b":2})" "\n"},
           {"logtail member only", R"({"logtail":[1]})", {.level = 1},
            R"({"logtail":{"error":{"detail":"duplicate logtail member","bad_data":[1]}},"v":1})" "\n"},
       }) {
    // The JSON cases keep the inner spacing of the line, as in `"a":1, "b":[2]`, since members are
    // copied and not written anew. Lines that start with a brace but fail the scan come out whole,
    // escaped inside "text".
    EXPECT_EQ(Build(c.text, c.m), c.want) << c.name;
  }
}

TEST(RecordTest, MetricsAskedOnlyForTextRecords) {
  JSONScanner scanner;
  int calls = 0;
  auto metrics = [&calls] {
    ++calls;
    return std::string("d");
  };
  std::string out;
  AppendTextOrJSON(out, scanner, R"({"a":1})", {}, 0, metrics);
  EXPECT_EQ(calls, 0);
  // This line starts with a brace but is no object, so it falls back to a text record and the
  // callback runs once.
  AppendTextOrJSON(out, scanner, "{bad", {}, 0, metrics);
  EXPECT_EQ(calls, 1);
  // Both records are in the buffer, which shows that the second call appended and did not
  // overwrite.
  EXPECT_EQ(out, "{\"a\":1}\n{\"metrics\":\"d\",\"text\":\"{bad\"}\n");
}

// The limits count bytes of the input and not of the output: three quotation marks cut at 1 give
// an escaped quote of two bytes, then the mark with +2.
TEST(RecordTest, TruncatedStrings) {
  const std::string e = "\xC3\xA9";  // two bytes
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"abc", 3, "\"abc\""},
           {"abcd", 3, "\"abc\xE2\x80\xA6+1\""},
           {"a" + e + "b", 2, "\"a\xE2\x80\xA6+3\""},  // cut inside the character
           {"a" + e + "b", 3, "\"a\xE2\x80\xA6+3\""},  // a character ending at the cut goes too
           {"ab" + e, 3, "\"ab\xE2\x80\xA6+2\""},       // a lead byte before the cut goes
           {"\"\"\"", 1, "\"\\\"\xE2\x80\xA6+2\""},
       }) {
    std::string out;
    AppendTruncatedString(out, c.in, c.n);
    EXPECT_EQ(out, c.want) << c.in << " " << c.n;
  }
}

TEST(RecordTest, LongTextIsCut) {
  // The text limit is 16384 bytes, so 20000 - 16384 = 3616 bytes are reported as left out.
  const std::string out = Build(std::string(20000, 'x'), {});
  EXPECT_EQ(out, "{\"text\":\"" + std::string(16384, 'x') + "\xE2\x80\xA6+3616\"}\n");
}

TEST(RecordTest, OversizedJSONIsReplacedByAnError) {
  // The opening `{"k":"` takes 6 bytes and the closing `"}` takes 2, hence the 8 subtracted to
  // reach 300000.
  const std::string big = R"({"k":")" + std::string(300000 - 8, 'y') + R"("})";
  ASSERT_EQ(big.size(), 300000u);
  const std::string out = Build(big, {.level = 1});
  const std::string prefix = R"({"logtail":{"error":{"detail":"entry too large: 300000 bytes","bad_data":")";
  // Stops here on a mismatch, as the comparison below only makes sense past the right prefix.
  ASSERT_EQ(out.substr(0, prefix.size()), prefix);
  // The first 43690 bytes of the line, escaped.
  const std::string want_bad = R"({\"k\":\")" + std::string(43690 - 6, 'y');
  // 300000 - 43690 = 256310 bytes are left out. The level is still written after the error, so an
  // oversized line keeps its metadata.
  EXPECT_EQ(out.substr(prefix.size()), want_bad + "\xE2\x80\xA6+256310\"}},\"v\":1}\n");
}

}  // namespace
}  // namespace halvern::logtail
