/*
 * Drives the JSON writer, the pull reader and the record codec with small tables of input and
 * compares exact output or exact error text. Syntax and strictness cases work on a Reader or
 * Writer directly, while most others go through Unmarshal and Marshal, which use the same reader
 * and writer underneath. nlohmann::json stands in as an independent judge of what is valid JSON
 * and of whether two texts mean the same. The record cases share Inner and Outer, whose fields
 * carry different omission flags, so a change to the field tables shifts the expected texts of
 * several tests at once.
 */
#include "types/wire/json.h"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "types/wire/codec.h"
#include "types/wire/record.h"

namespace halvern::wire {
namespace {

// Does not look at ok(), since the string cases expect bad bytes to come out replaced instead of
// failing the writer.
std::string WriteString(std::string_view s) {
  Writer w;
  w.String(s);
  return w.Take();
}

// For finite values only: the ok() check fails the test on NaN or an infinity, so those cases use
// a Writer of their own. The check is not fatal, so the caller still compares the text.
std::string WriteReal(double v) {
  Writer w;
  w.Real(v);
  EXPECT_TRUE(w.ok()) << v;
  return w.Take();
}

TEST(WriterTest, Strings) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"é€😀", "\"é€😀\""},
      // Bad bytes are replaced, never an abort.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    const std::string got = WriteString(c.in);
    EXPECT_EQ(got, c.want);
    // Whatever we write, a standard parser reads.
    EXPECT_TRUE(nlohmann::json::accept(got)) << got;
  }
}

TEST(WriterTest, RealsInShortestForm) {
  // The cases sit on both sides of the switch to exponent form: 1e20 is still written out in full
  // and 1e21 is not; 0.000001 is plain while 9.9e-7, just below it, has an exponent.
  // 9007199254740994 is 2^53 + 2, which a double holds exactly, and 99999999999999999999.0 already
  // rounds to 1e20 as a double.
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {2.0, "2"},          {0.5, "0.5"},         {-0.0, "-0"},   {0.1, "0.1"},
      {1e6, "1000000"},    {123456789.125, "123456789.125"},   {1e20, "100000000000000000000"},
      {1e21, "1e+21"},     {1e-6, "0.000001"},   {1e-7, "1e-7"}, {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},  {1.7976931348623157e308, "1.7976931348623157e+308"},
      // Whole numbers past 2^53 keep only the digits that read back.
      {9223372036854775808.0, "9223372036854776000"}, {123456789012345678.0, "123456789012345680"},
      {9007199254740994.0, "9007199254740994"},       {99999999999999999999.0, "100000000000000000000"},
      {9.9e-7, "9.9e-7"},  {-1e-7, "-1e-7"},      {1e100, "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteReal(c.v), c.want) << c.v;
  Writer w;
  w.Real(std::nan(""));
  EXPECT_EQ(w.error().Message(), "json: unsupported value: NaN");
  // A second Writer is needed because the first error sticks: w would go on reporting NaN.
  Writer w2;
  w2.Real(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(w2.error().Message(), "json: unsupported value: -Inf");
}

TEST(WriterTest, BytesAsPaddedBase64) {
  // Lengths 0 to 4 cover each padding form: one byte gives two '=', two give one, three give none,
  // and four start over with two. The last input also yields '/', which tells the standard
  // alphabet from the URL-safe one.
  const struct {
    std::string in;
    const char* want;
  } cases[] = {{"", R"("")"}, {"f", R"("Zg==")"}, {"fo", R"("Zm8=")"}, {"foo", R"("Zm9v")"},
               {"\xff\xfe\xfd\xfc", R"("//79/A==")"}};
  for (const auto& c : cases) {
    Writer w;
    w.Bytes(c.in.data(), c.in.size());
    EXPECT_EQ(w.Take(), c.want);
    Bytes back;
    // An Error tests true when something went wrong, so EXPECT_FALSE and ASSERT_FALSE around
    // Unmarshal mean success throughout these tests.
    ASSERT_FALSE(Unmarshal(c.want, &back)) << c.want;
    EXPECT_EQ(std::string(back.begin(), back.end()), c.in);
  }
  Bytes b;
  // The JSON text holds the two characters \n, not a raw newline, which would be a syntax error
  // inside a string. Unescaping turns them into a line break before the base64 decoder sees the
  // contents.
  EXPECT_FALSE(Unmarshal("\"Zm9v\\nYmFy\"", &b));  // line breaks are ignored
  EXPECT_EQ(std::string(b.begin(), b.end()), "foobar");
  // In order: padding missing, padding too short, too much padding, padding alone, data after the
  // padding, and a character outside the alphabet.
  for (const char* bad : {R"("Zg")", R"("Zg=")", R"("Z===")", R"("=")", R"("Zg==Zg==")", R"("Zm9*")"}) {
    EXPECT_TRUE(Unmarshal(bad, &b)) << bad;
  }
  // The position counts from the start of the string's contents, not of the JSON text: Z, m and 9
  // are bytes 0 to 2, so '*' is byte 3.
  EXPECT_EQ(Unmarshal(R"("Zm9*")", &b).Message(), "illegal base64 data at input byte 3");
}

TEST(WriterTest, RawValuesAreCheckedAndCompacted) {
  Writer w;
  w.BeginArray();
  // Whitespace between tokens goes, but the space inside "x y" is data and must stay.
  w.RawChecked(" { \"a\" : [1, \"x y\"] } ");
  w.EndArray();
  EXPECT_EQ(w.Take(), R"([{"a":[1,"x y"]}])");
  Writer bad;
  bad.RawChecked("{\"a\":}");
  EXPECT_FALSE(bad.ok());
}

TEST(ReaderTest, StringsUnescaped) {
  const struct {
    const char* in;
    std::string want;
  } cases[] = {
      {R"("abc")", "abc"},
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "é€"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\ud83d")", "\uFFFD"},          // lone high surrogate
      {R"("\ude00x")", "\uFFFDx"},        // lone low surrogate
      {R"("\ud83d\u0041")", "\uFFFDA"},  // high surrogate and a plain escape
      {"\"a\xff\"", "a\uFFFD"},           // invalid UTF-8 in input
  };
  for (const auto& c : cases) {
    std::string s;
    ASSERT_FALSE(Unmarshal(c.in, &s)) << c.in;
    EXPECT_EQ(s, c.want) << c.in;
  }
}

TEST(ReaderTest, SyntaxErrors) {
  // Offsets are zero-based and point at the offending byte, so in [1 2] the 2 is at 3. Input that
  // simply stops has no such byte and gets no offset. In [01] the 0 is already a complete number,
  // which is why the 1 is reported as following an element and not as a bad number.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"[1 2]", "invalid character '2' after array element (offset 3)"},
      {"{\"a\" 1}", "invalid character '1' after object key (offset 5)"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair (offset 7)"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string (offset 1)"},
      {"[01]", "invalid character '1' after array element (offset 2)"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal (offset 3)"},
      {"[-]", "invalid character ']' in numeric literal (offset 2)"},
      {"[1e]", "invalid character ']' in exponent of numeric literal (offset 3)"},
      {"[tru]", "invalid character ']' in literal true (expecting 'e') (offset 4)"},
      {"[x]", "invalid character 'x' looking for beginning of value (offset 1)"},
      {"[\"a\x01\"]", "invalid character \"\\x01\" in string literal (offset 3)"},
      {"[\"\\q\"]", "invalid character 'q' in string escape code (offset 3)"},
      {"[] x", "invalid character 'x' after top-level value (offset 3)"},
      {"[1,]", "invalid character ']' looking for beginning of value (offset 3)"},
  };
  for (const auto& c : cases) {
    Reader r(c.in);
    // Skip's result needs no check, since the reader keeps its first error until Finish. Finish
    // also catches what Skip cannot: in "[] x" the value itself is fine and only the trailing x is
    // wrong.
    r.Skip();
    EXPECT_EQ(r.Finish().Message(), c.want) << c.in;
  }
}

TEST(ReaderTest, DeepNestingFailsCleanly) {
  // Twice kMaxDepth, and balanced, so depth is the only thing wrong with the text.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  Reader r(deep);
  r.Skip();
  EXPECT_EQ(r.Finish().Message(), "exceeded max depth");
  std::vector<std::vector<int>> typed;
  EXPECT_FALSE(Unmarshal("[[1],[2,3]]", &typed));
}

TEST(ReaderTest, AgreesWithReferenceParser) {
  // Valid documents read back to the same value after compaction; documents
  // that the reference rejects we reject too.
  const char* docs[] = {
      R"({"a":[1,-2.5e+3,true,false,null,"x\u0041"],"b":{},"c":[]})",
      R"(  [ {"k" : "v"} , 0 , -0 , 1E5 , 1e-5 ]  )",
      R"("\ud83d\ude00")",
      R"({"a":1,"a":2})",
      "[1,]", "{,}", "[1 2]", "{\"a\"}", "nul", "[\"\\x\"]", "01", "- 1", "[1e+]", "\"\t\"", "{}}", "",
  };
  for (const char* d : docs) {
    Reader r(d);
    const std::string_view raw = r.ReadRaw();
    const Error err = r.Finish();
    bool ref_ok = true;
    nlohmann::json ref;
    try {
      ref = nlohmann::json::parse(d);
    } catch (const nlohmann::json::exception&) {
      ref_ok = false;
    }
    // Checks both directions: accepting what the reference rejects fails here, and so does
    // rejecting what it accepts.
    EXPECT_EQ(!err, ref_ok) << d << ": " << err.Message();
    if (!err && ref_ok) {
      Writer w;
      w.RawChecked(raw);
      // Compares parsed values because compaction changes the whitespace. The duplicate key "a" is
      // no problem, as the same parser resolves it on both sides.
      EXPECT_EQ(nlohmann::json::parse(w.Take()), ref) << d;
    }
  }
}

TEST(ReaderTest, NumbersIntoIntegersAndReals) {
  int64_t i = 0;
  // The lowest int64_t must be read without overflowing on the way; 9223372036854775808 below is
  // one past the highest and must fail.
  EXPECT_FALSE(Unmarshal("-9223372036854775808", &i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Unmarshal("9223372036854775808", &i).Message(),
            "json: cannot unmarshal number 9223372036854775808 into value of type integer");
  EXPECT_EQ(Unmarshal("1.5", &i).Message(), "json: cannot unmarshal number 1.5 into value of type integer");
  EXPECT_EQ(Unmarshal("\"1\"", &i).Message(), "json: cannot unmarshal string into value of type integer");
  uint16_t port = 0;
  EXPECT_EQ(Unmarshal("65536", &port).Message(),
            "json: cannot unmarshal number 65536 into value of type unsigned integer");
  EXPECT_TRUE(Unmarshal("-1", &port));
  EXPECT_FALSE(Unmarshal("65535", &port));
  EXPECT_EQ(port, 65535);
  double d = 0;
  // Too small and too large are treated differently: 1e-400 underflows to 0 and succeeds, while
  // 1e400 has no finite double and is an error.
  EXPECT_FALSE(Unmarshal("1e-400", &d));
  EXPECT_EQ(d, 0);
  EXPECT_TRUE(Unmarshal("1e400", &d));
  EXPECT_FALSE(Unmarshal("2.5E3", &d));
  EXPECT_EQ(d, 2500);
}

// KELVIN SIGN takes three bytes and LONG S two, yet each matches a one-byte letter, so names of
// different byte length can be equal and a length check up front would break this. Other accented
// letters do not fold: é is not e.
TEST(KeyFoldTest, ASCIIAndTheTwoSpecialLetters) {
  EXPECT_TRUE(EqualFoldKey("hostname", "Hostname"));
  EXPECT_TRUE(EqualFoldKey("HOSTNAME", "Hostname"));
  EXPECT_FALSE(EqualFoldKey("Hostnam", "Hostname"));
  EXPECT_TRUE(EqualFoldKey("\xE2\x84\xAA" "ey", "Key"));  // KELVIN SIGN
  EXPECT_TRUE(EqualFoldKey("\xC5\xBF" "harer", "Sharer"));  // LONG S
  EXPECT_FALSE(EqualFoldKey("\xC3\xA9", "e"));
}

}  // namespace

// ---- records ----

namespace testrecords {

struct Inner {
  std::string Name;
  List<int> Nums;
};
HV_WIRE_DECLARE(Inner);

// Always, Empty and Zero have the same type and differ only in their flags (none, kOmitEmpty,
// kOmitZero), so one value shows all three rules side by side. The hidden field is in the table as
// kNotWritten, which keeps it out of both writing and reading.
struct Outer {
  int64_t ID = 0;
  std::string Text;
  List<std::string> Always;
  List<std::string> Empty;
  List<std::string> Zero;
  Ref<Inner> In;
  Map<int64_t, double> Scores;
  Time When;
  Ref<Time> Seen;
  opt::Bool Flag;
  Bytes Sig;
  std::string hidden;
  std::string Ignored;
};
HV_WIRE_DECLARE(Outer);

// Name has no omission flag, so an Inner with nothing set still encodes as {"Name":""}.
constexpr auto kInnerFields = Fields(HV_WIRE_FIELD(Inner, Name), HV_WIRE_FIELD(Inner, Nums, kOmitEmpty));
HV_WIRE_DEFINE(Inner, kInnerFields)

constexpr auto kOuterFields = Fields(
    HV_WIRE_FIELD(Outer, ID), HV_WIRE_FIELD_AS(Outer, Text, "text", kOmitEmpty), HV_WIRE_FIELD(Outer, Always),
    HV_WIRE_FIELD(Outer, Empty, kOmitEmpty), HV_WIRE_FIELD(Outer, Zero, kOmitZero), HV_WIRE_FIELD(Outer, In, kOmitEmpty),
    HV_WIRE_FIELD(Outer, Scores, kOmitEmpty), HV_WIRE_FIELD(Outer, When, kOmitZero),
    HV_WIRE_FIELD(Outer, Seen, kOmitEmpty), HV_WIRE_FIELD(Outer, Flag, kOmitZero),
    HV_WIRE_FIELD(Outer, Sig, kOmitEmpty), HV_WIRE_FIELD(Outer, hidden, kNotWritten),
    HV_WIRE_FIELD(Outer, Ignored, kOmitEmpty | kEqIgnore));
HV_WIRE_DEFINE(Outer, kOuterFields)

}  // namespace testrecords

namespace {

using testrecords::Outer;

// A strict reader names the first member the record lacks, at any depth,
// while a lenient one skips it; case-folded matches are not unknown.
TEST(RecordTest, StrictReaderRejectsUnknownMembers) {
  const struct {
    const char* json;
    const char* strict_err;  // "" for success
  } cases[] = {
      {R"({"id":1,"TEXT":"t","in":{"name":"n"}})", ""},
      {R"({"ID":1,"Extra":true})", R"(json: unknown field "Extra")"},
      {R"({"In":{"Name":"n","nums":[1],"x":{}}})", R"(json: unknown field "x")"},
      // Fields that are never written are not members either.
      {R"({"hidden":"h"})", R"(json: unknown field "hidden")"},
  };
  for (const auto& c : cases) {
    Outer lenient;
    EXPECT_FALSE(Unmarshal(c.json, &lenient)) << c.json;
    Outer strict;
    Reader r(c.json);
    r.DisallowUnknownFields();
    // Decodes through a Reader made here because strictness is set on the reader. Decode's failure
    // stays in it, and Finish returns it; an empty message means success.
    Decode(r, &strict);
    EXPECT_EQ(r.Finish().Message(), c.strict_err) << c.json;
  }
}

TEST(IndentTest, OneMemberPerLine) {
  // The last case puts a comma, braces, a colon, an escaped quote and a bracket inside a string.
  // None of them may start a new line or change the level, and the escaped quote must not end the
  // string.
  const struct {
    const char* compact;
    const char* want;
  } cases[] = {
      {"1", "1"},
      {"{}", "{}"},
      {R"({"a":[],"b":{},"c":null})", "{\n\t\"a\": [],\n\t\"b\": {},\n\t\"c\": null\n}"},
      {R"({"a":[1,{"b":"x,{}:\"]"}]})",
       "{\n\t\"a\": [\n\t\t1,\n\t\t{\n\t\t\t\"b\": \"x,{}:\\\"]\"\n\t\t}\n\t]\n}"},
  };
  for (const auto& c : cases) {
    const std::string got = Indent(c.compact, "\t");
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(nlohmann::json::parse(got), nlohmann::json::parse(c.compact));
  }
}

TEST(RecordTest, OmissionRules) {
  Outer o;
  EXPECT_EQ(*Marshal(o), R"({"ID":0,"Always":null})");
  // From here the lists and the map are present but empty. That drops Empty and Scores
  // (kOmitEmpty) but writes Zero as [], since kOmitZero leaves out only the absent list. Always
  // changes from null to [].
  o.Always.emplace();
  o.Empty.emplace();
  o.Zero.emplace();
  o.Scores.emplace();
  o.hidden = "never";
  EXPECT_EQ(*Marshal(o), R"({"ID":0,"Always":[],"Zero":[]})");
  // Map members come out ordered by key text, not by number: "10", "2", "900".
  o.Scores->emplace(900, 2.0);
  o.Scores->emplace(10, 0.25);
  o.Scores->emplace(2, -1);
  // The second argument is nanoseconds: 5000 becomes the .000005 in the expected text.
  o.When = Time::Unix(1700000000, 5000);
  // Seen is written although the time it holds is zero: kOmitEmpty on a Ref asks whether it is
  // set, not what it holds. Flag is similar, as "unset" is a state of its own that is written as
  // null.
  o.Seen = Time();
  o.Flag = opt::Bool("unset");
  o.Sig = {1, 2, 3};
  o.In.emplace();
  EXPECT_EQ(*Marshal(o),
            R"({"ID":0,"Always":[],"Zero":[],"In":{"Name":""},"Scores":{"10":0.25,"2":-1,"900":2},)"
            R"("When":"2023-11-14T22:13:20.000005Z","Seen":"0001-01-01T00:00:00Z","Flag":null,"Sig":"AQID"})");
}

TEST(RecordTest, ReadingRules) {
  Outer o;
  ASSERT_FALSE(Unmarshal(R"({"id":7,"TEXT":"t","always":null,"Empty":[],"zero":["z"],"Unknown":{"deep":[1,{"x":2}]},)"
                         R"("in":{"name":"n","NUMS":[1,2]},"Scores":{"5":1.5},"When":"2024-02-29T10:00:00.5+02:00",)"
                         R"("Seen":null,"Flag":null,"Sig":"AQID","hidden":"no"})",
                         &o));
  EXPECT_EQ(o.ID, 7);
  EXPECT_EQ(o.Text, "t");
  // An explicit null leaves the list absent, while [] makes it present and empty; the two stay
  // distinct after reading.
  EXPECT_FALSE(o.Always.has_value());
  ASSERT_TRUE(o.Empty.has_value());
  EXPECT_TRUE(o.Empty->empty());
  EXPECT_EQ(o.Zero, (std::vector<std::string>{"z"}));
  EXPECT_EQ(o.In->Name, "n");
  EXPECT_EQ(o.In->Nums, (std::vector<int>{1, 2}));
  EXPECT_EQ(o.Scores->at(5), 1.5);
  EXPECT_EQ(o.When.FormatRFC3339Nano(), "2024-02-29T10:00:00.5+02:00");
  EXPECT_FALSE(o.Seen.has_value());
  EXPECT_EQ(o.Flag.String(), "unset");  // null is kept apart from absent
  EXPECT_EQ(o.Sig, (Bytes{1, 2, 3}));
  // The input does have a "hidden" member, but it is skipped like an unknown one.
  EXPECT_EQ(o.hidden, "");
  // Re-encoding keeps the zone offset and the null flag.
  EXPECT_EQ(*Marshal(o), R"({"ID":7,"text":"t","Always":null,"Zero":["z"],"In":{"Name":"n","Nums":[1,2]},)"
                         R"("Scores":{"5":1.5},"When":"2024-02-29T10:00:00.5+02:00","Flag":null,"Sig":"AQID"})");
}

TEST(RecordTest, KeysThatFoldToOneFieldOverwrite) {
  Outer o;
  // The exact name is "text", and it gets no preference: the later "Text" matches by folding and
  // replaces the value.
  ASSERT_FALSE(Unmarshal(R"({"text":"a","Text":"b"})", &o));
  EXPECT_EQ(o.Text, "b");  // the last one wins
}

TEST(RecordTest, TypeErrorsNameTheField) {
  Outer o;
  o.ID = 3;
  EXPECT_EQ(Unmarshal(R"({"ID":"x"})", &o).Message(),
            "json: cannot unmarshal string into field Outer.ID of type integer");
  EXPECT_EQ(o.ID, 3);  // unchanged on failure
  // The error names the innermost record, Inner.Nums, not the path from Outer. When In itself has
  // the wrong kind, as in the next case, the field belongs to Outer and Inner is the type.
  EXPECT_EQ(Unmarshal(R"({"In":{"Nums":[1,"2"]}})", &o).Message(),
            "json: cannot unmarshal string into field Inner.Nums of type integer");
  EXPECT_EQ(Unmarshal(R"({"In":[]})", &o).Message(),
            "json: cannot unmarshal array into field Outer.In of type Inner");
  // 2024 is a leap year, so the 29th would pass and the 30th is the first day out of range. The
  // message is the time parser's own and names no field.
  EXPECT_EQ(Unmarshal(R"({"When":"2024-02-30T00:00:00Z"})", &o).Message(),
            "parsing time \"2024-02-30T00:00:00Z\": day out of range");
  EXPECT_TRUE(Unmarshal(R"({"Scores":{"x":1}})", &o));
  EXPECT_TRUE(Unmarshal(R"({"Flag":"yes"})", &o));
  EXPECT_TRUE(Unmarshal("[]", &o));
}

TEST(RecordTest, EqualityAndZero) {
  Outer a, b;
  EXPECT_TRUE(WireIsZero(a));
  EXPECT_TRUE(DeepEqual(a, b));
  // kEqIgnore affects only DeepEqual; the zero check still sees the field.
  b.Ignored = "x";
  EXPECT_TRUE(DeepEqual(a, b));
  EXPECT_FALSE(WireIsZero(b));
  b.Always.emplace();
  EXPECT_FALSE(DeepEqual(a, b));  // absent and empty differ
  a.Always.emplace();
  a.When = Time::Unix(100, 0).WithZoneOffset(3600);
  b.When = Time::Unix(100, 0);
  EXPECT_TRUE(DeepEqual(a, b));  // same instant
  List<std::string> absent, empty = std::vector<std::string>{};
  EXPECT_FALSE(DeepEqual(absent, empty));
  EXPECT_TRUE(DeepEqual(absent, empty, /*loose=*/true));
}

TEST(RecordTest, NullLeavesFieldsAtZero) {
  Outer o;
  // Flag is left out on purpose of this claim: null there is read as "unset", which is not its
  // zero value.
  ASSERT_FALSE(Unmarshal(R"({"ID":null,"text":null,"In":null,"Scores":null,"When":null,"Sig":null})", &o));
  EXPECT_TRUE(WireIsZero(o));
  ASSERT_FALSE(Unmarshal("null", &o));
  EXPECT_TRUE(WireIsZero(o));
}

}  // namespace
}  // namespace halvern::wire

namespace halvern::wire {
namespace {

// Outside input is bounded: a few megabytes of empty elements or one huge
// number must not turn into gigabytes of records or a megabyte of error text.
TEST(ReaderTest, LimitsRefuseOversizedInput) {
  std::vector<std::vector<int>> lists = {{7}};
  // Six elements fit exactly: three inner lists plus 1, 2 and 3. In the next text the 4 is the
  // seventh, and the offset 13 is where it stands.
  const ReadLimits small{.max_bytes = 64, .max_elements = 6};
  EXPECT_FALSE(Unmarshal("[[],[1,2],[3]]", &lists, small));  // six elements, nested ones included
  EXPECT_EQ(Unmarshal("[[],[1,2],[3,4]]", &lists, small).Message(),
            "json: more than the limit of 6 array elements and object members (offset 13)");
  std::map<std::string, int> members;
  // Seven members in 43 bytes, so the element limit is what trips and not the limit of 64 bytes.
  EXPECT_TRUE(Unmarshal(R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7})", &members, small).Message().find(
                  "limit of 6") != std::string::npos);
  EXPECT_EQ(Unmarshal("[" + std::string(70, ' ') + "]", &lists, small).Message(),
            "json: input of 72 bytes is over the limit of 64 bytes");
  EXPECT_EQ(lists, (std::vector<std::vector<int>>{{}, {1, 2}, {3}}));  // failures changed nothing

  // The default element limit holds against a list of empty records.
  std::string many = "[{}";
  // Counting from 1 up to and including the limit, after the first {}, makes exactly one element
  // too many.
  for (size_t i = 1; i <= ReadLimits{}.max_elements; ++i) many += ",{}";
  many += ']';
  std::vector<testrecords::Inner> records;
  EXPECT_TRUE(Unmarshal(many, &records).Message().find("more than the limit") != std::string::npos);
  EXPECT_TRUE(records.empty());

  // Records are charged their whole size, however short their text.
  auto empties = [](size_t n) {
    std::string s = "[{}";
    // The first {} is already in s, so the loop adds n - 1 more; n must be at least 1.
    for (size_t i = 1; i < n; ++i) s += ",{}";
    return s + "]";
  };
  std::vector<Ref<Outer>> outers;
  // Room for exactly 100 entries: 100 pass, so the limit itself is allowed, and the 101st is
  // refused. The failed read leaves the 100 from before in place.
  const ReadLimits hundred{.max_memory = 100 * sizeof(Ref<Outer>)};
  EXPECT_FALSE(Unmarshal(empties(100), &outers, hundred));
  EXPECT_EQ(outers.size(), 100u);
  EXPECT_TRUE(Unmarshal(empties(101), &outers, hundred).Message().find("would take more than the limit of") !=
              std::string::npos);
  EXPECT_EQ(outers.size(), 100u);

  int64_t n = 0;
  const std::string huge(1000000, '7');
  const Error err = Unmarshal(huge, &n);
  // Only the first 41 digits are quoted, followed by "...", so the message stays short however
  // long the number is.
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number " + huge.substr(0, 41) + "... into value of type integer");
  double d = 0;
  EXPECT_LT(Unmarshal(huge, &d).Message().size(), 120u);
}

// An optional value: null while unset, its value's JSON when set. A failed
// read leaves the target as it was (Unmarshal never writes half a value).
TEST(OptValueTest, NullWhileUnsetAndValueJSONWhenSet) {
  opt::Value<std::string> unset;
  EXPECT_EQ(*Marshal(unset), "null");
  EXPECT_EQ(*Marshal(opt::ValueOf<std::string>("x")), "\"x\"");
  EXPECT_EQ(*Marshal(opt::ValueOf<std::vector<int>>({1, 2})), "[1,2]");

  opt::Value<int64_t> v = opt::ValueOf<int64_t>(5);
  // Reading null succeeds and clears the 5 set before, unlike the failing string below, which
  // leaves the 7 in place.
  EXPECT_FALSE(Unmarshal("null", &v));
  EXPECT_FALSE(v.IsSet());
  EXPECT_FALSE(Unmarshal("7", &v));
  EXPECT_EQ(v.GetOk(), std::make_pair(int64_t{7}, true));
  EXPECT_TRUE(Unmarshal("\"seven\"", &v));
  EXPECT_EQ(v.GetOk(), std::make_pair(int64_t{7}, true));

  EXPECT_TRUE(DeepEqual(opt::Value<int>(), opt::Value<int>()));
  // Unset and set to 0 are different values, both for equality and for the zero check.
  EXPECT_FALSE(DeepEqual(opt::Value<int>(), opt::ValueOf(0)));
  EXPECT_TRUE(IsZero(opt::Value<int>()));
  EXPECT_FALSE(IsZero(opt::ValueOf(0)));
}

}  // namespace
}  // namespace halvern::wire
