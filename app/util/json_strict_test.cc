/*
 * Pins down the JSON readers' results and the exact wording of their errors. Most checks share one
 * document with a field of each type; dereferencing a reader's answer unwraps its Result, so those
 * lines also expect success.
 */
#include "app/util/json_strict.h"

#include <gtest/gtest.h>

namespace velmora::util {
namespace {

// A failed parse is reported without stopping the test, and the caller goes on with a null value.
Json Doc(std::string_view text) {
  auto doc = ParseJson(text);
  EXPECT_TRUE(doc.ok()) << text;
  return doc.ok() ? *doc : Json();
}

TEST(JsonStrictTest, ParseKeepsOrderAndRejectsBadText) {
  // The keys are out of alphabetical order, so a container that sorts them would fail the round
  // trip.
  const Json doc = Doc(R"({"z":1,"a":2.5,"m":"x"})");
  EXPECT_EQ(DumpJson(doc), R"({"z":1,"a":2.5,"m":"x"})");
  // In turn: no value, an unclosed object, a trailing comma, a second value, a comment, a cut-off
  // literal and an unknown escape.
  for (const char* bad : {"", "{", "{\"a\":1,}", "[1] [2]", "// c\n1", "nul", "\"\\x\""}) {
    const auto got = ParseJson(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_NE(got.error().Message().find("invalid JSON"), std::string::npos);
  }
}

TEST(JsonStrictTest, DumpReplacesInvalidUtf8) {
  // The byte ff cannot occur in UTF-8; ef bf bd is the encoding of U+FFFD.
  EXPECT_EQ(DumpJson(Json("a\xff")), "\"a\xef\xbf\xbd\"");
}

TEST(JsonStrictTest, FieldReadersByType) {
  const Json doc = Doc(R"({"s":"t","i":7,"neg":-3,"f":5.0,"b":true,"n":null,"o":{},"l":[],
                           "big":18446744073709551615})");
  // Absent and null read alike.
  for (const char* key : {"n", "missing"}) {
    EXPECT_EQ(*OptionalString(doc, key), std::nullopt);
    EXPECT_EQ(*OptionalInt(doc, key), std::nullopt);
    EXPECT_EQ(*StringOr(doc, key, "d"), "d");
    EXPECT_EQ(*IntOr(doc, key, 9), 9);
    EXPECT_EQ(*NumberOr(doc, key, 1.5), 1.5);
    EXPECT_EQ(*BoolOr(doc, key, true), true);
    EXPECT_EQ(*OptionalField(doc, key), nullptr);
  }
  EXPECT_EQ(*StringOr(doc, "s", ""), "t");
  EXPECT_EQ(*IntOr(doc, "i", 0), 7);
  EXPECT_EQ(*IntOr(doc, "neg", 0), -3);
  // The number reader accepts the integer 7, while the table below has the integer reader refuse
  // 5.0.
  EXPECT_EQ(*NumberOr(doc, "i", 0), 7.0);
  EXPECT_EQ(*NumberOr(doc, "f", 0), 5.0);
  EXPECT_EQ(*BoolOr(doc, "b", false), true);
  EXPECT_TRUE((*OptionalField(doc, "o"))->is_object());

  // Rows pair an error with its full message. The last two have no key in front, because the outer
  // value itself is no object. The row for "big" holds 2^64 - 1, which is an integer but does not
  // fit int64_t.
  struct Wrong {
    halvern::Error err;
    const char* text;
  } wrong[] = {
      {StringOr(doc, "i", "").error(), R"("i": expected a text, got an integer)"},
      {IntOr(doc, "f", 0).error(), R"("f": expected an integer, got a fraction)"},
      {IntOr(doc, "s", 0).error(), R"("s": expected an integer, got a text)"},
      {IntOr(doc, "big", 0).error(), R"("big": integer 18446744073709551615 out of range)"},
      {NumberOr(doc, "b", 0).error(), R"("b": expected a number, got a boolean)"},
      {BoolOr(doc, "i", false).error(), R"("i": expected a boolean, got an integer)"},
      {OptionalString(doc, "l").error(), R"("l": expected a text, got a list)"},
      {OptionalBool(doc, "o").error(), R"("o": expected a boolean, got an object)"},
      {StringOr(Doc("[1]"), "a", "").error(), "expected an object, got a list"},
      {OptionalField(Doc("3"), "a").error(), "expected an object, got an integer"},
  };
  for (const Wrong& w : wrong) {
    // Stops at a reader that wrongly succeeded, before its message is compared.
    ASSERT_TRUE(w.err) << w.text;
    EXPECT_EQ(w.err.Message(), w.text);
  }
}

TEST(JsonStrictTest, ValueReaders) {
  EXPECT_EQ(*AsString(Json("x")), "x");
  EXPECT_EQ(*AsInt(Json(-5)), -5);
  EXPECT_EQ(*AsBool(Json(false)), false);
  // A whole-valued float is still a float, and below, the text "1" is not converted to a number.
  EXPECT_FALSE(AsInt(Json(1.0)).ok());
  EXPECT_FALSE(AsString(Json()).ok());
  EXPECT_FALSE(AsNumber(Json("1")).ok());
}

}  // namespace
}  // namespace velmora::util
