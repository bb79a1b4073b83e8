/*
 * Pins the bytes that Writer emits and the inputs that Decode takes or refuses, with both sides
 * written as hex strings. FromHex and ToHex convert between hex and bytes, while Nested, ArrayOf
 * and MapOf build inputs that sit at a decoding limit or one past it. The last tests pass decoded
 * items on to the record helpers and compare full error texts, so rewording such a message breaks
 * them. The tests share no state and can run in any order.
 */
#include "util/cbor/cbor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.h"

namespace halvern::cbor {
namespace {

// Digits are taken in pairs, high half first: "18" gives 1 << 4 | 8 = 0x18. A last digit without a
// partner is dropped, so literals need an even length.
std::vector<uint8_t> FromHex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(HexValue(h[i]) << 4 | HexValue(h[i + 1])));
  }
  return out;
}

std::string ToHex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) AppendHexByte(out, c);
  return out;
}

TEST(CBORWriterTest, ShortestHeads) {
  // The values come in pairs around each point where the head grows: 23 still fits in the initial
  // byte, 24 needs one more byte (0x18 0x18), 256 two, 65536 four and 2^32 eight.
  const struct {
    uint64_t v;
    const char* want;
  } cases[] = {
      {0, "00"},           {23, "17"},
      {24, "1818"},        {255, "18ff"},
      {256, "190100"},     {65535, "19ffff"},
      {65536, "1a00010000"}, {0xffffffff, "1affffffff"},
      {0x100000000, "1b0000000100000000"}, {UINT64_MAX, "1bffffffffffffffff"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.Uint(c.v);
    EXPECT_EQ(ToHex(w.bytes()), c.want) << c.v;
  }
  Writer w;
  w.ArrayHeader(3);
  w.Bytes(std::vector<uint8_t>(24, 0xab));
  w.Text("");
  w.Null();
  // 0x83 is major type 4 with count 3 (4 << 5 | 3). 0x58 0x18 is major type 2 with a one-byte
  // length of 24, the first length that no longer fits in the initial byte. The empty text is the
  // bare head 0x60.
  EXPECT_EQ(ToHex(w.bytes()), "83" "5818" + ToHex(std::vector<uint8_t>(24, 0xab)) + "60f6");
}

TEST(CBORWriterTest, TextMapOrdersShorterKeysFirst) {
  Writer w;
  // The std::map itself iterates a, ab, b, bb, so writing in its order would put "ab" before "b".
  // The encoded order differs because the head comes first: 0x61 for one character sorts before
  // 0x62 for two.
  w.TextMap({{"bb", "1"}, {"a", "2"}, {"ab", "3"}, {std::string(24, 'c'), ""}, {"b", "4"}});
  // a, b, ab, bb, then the 24-character key with its two-byte head.
  EXPECT_EQ(ToHex(w.bytes()), "a5" "616161" "32" "616261" "34" "62616261" "33" "62626261" "31"
                              "7818" + ToHex(std::vector<uint8_t>(24, 'c')) + "60");
  Writer empty;
  empty.TextMap({});
  EXPECT_EQ(ToHex(empty.bytes()), "a0");
}

// RFC 8949 Appendix A: every well-formed example decodes unless it is tagged
// or of indefinite length.
TEST(CBORDecodeTest, RFC8949Examples) {
  const char* decodes[] = {
      "00", "01", "0a", "17", "1818", "1819", "1864", "1903e8", "1a000f4240", "1b000000e8d4a51000",
      "1bffffffffffffffff", "20", "29", "3863", "3903e7", "3bffffffffffffffff", "f90000", "f98000",
      "f93c00", "fb3ff199999999999a", "f93e00", "f97bff", "fa47c35000", "fa7f7fffff", "fb7e37e43c8800759c",
      "f90001", "f90400", "f9c400", "fbc010666666666666", "f97c00", "f97e00", "f9fc00", "fa7f800000",
      "fa7fc00000", "faff800000", "fb7ff0000000000000", "fb7ff8000000000000", "fbfff0000000000000", "f4",
      "f5", "f6", "f7", "f0", "f8ff", "40", "4401020304", "60", "6161", "6449455446", "62225c", "62c3bc",
      "63e6b0b4", "64f0908591", "80", "83010203", "8301820203820405",
      "98190102030405060708090a0b0c0d0e0f101112131415161718181819", "a0", "a201020304",
      "a26161016162820203", "826161a161626163", "a56161614161626142616361436164614461656145",
  };
  // Only acceptance is checked here; a few decoded values are checked further down.
  for (const char* h : decodes) EXPECT_TRUE(Decode(FromHex(h)).ok()) << h;

  const char* refused[] = {
      // tags
      "c074323031332d30332d32315432303a30343a30305a", "c11a514b67b0", "c1fb41d452d9ec200000",
      "d74401020304", "d818456449455446", "d82076687474703a2f2f7777772e6578616d706c652e636f6d",
      "c249010000000000000000", "c349010000000000000000",
      // indefinite lengths
      "5f42010243030405ff", "7f657374726561646d696e67ff", "9fff", "9f018202039f0405ffff",
      "9f01820203820405ff", "83018202039f0405ff", "83019f0203ff820405",
      "9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff", "bf61610161629f0203ffff",
      "826161bf61626163ff", "bf6346756ef563416d7421ff",
  };
  for (const char* h : refused) EXPECT_FALSE(Decode(FromHex(h)).ok()) << h;

  // The stored argument is n in -1 - n, so UINT64_MAX stands for -2^64. That value fits no 64-bit
  // integer, which is why the item keeps the argument rather than the number.
  auto neg = Decode(FromHex("3bffffffffffffffff"));
  ASSERT_TRUE(neg.ok());
  EXPECT_EQ(neg->type, Item::Type::kNegInt);
  EXPECT_EQ(neg->u, UINT64_MAX);
  // 0x7bff is the largest finite half float: exponent bits 30 and mantissa 1023 give (1 +
  // 1023/1024) * 2^15 = 65504.
  auto half = Decode(FromHex("f97bff"));
  ASSERT_TRUE(half.ok());
  EXPECT_EQ(half->f, 65504.0);
  auto m = Decode(FromHex("a26161016162820203"));
  ASSERT_TRUE(m.ok());
  // Pairs keep their input order, so index 1 is "b" with the array [2, 3].
  ASSERT_EQ(m->map.size(), 2u);
  EXPECT_EQ(m->map[1].first.str, "b");
  EXPECT_EQ(m->map[1].second.array[1].u, 3u);
}

// 0x81 is the head of a one-element array, so each byte opens one level. The closing 0 is no array
// and adds no level: Nested(16) is 16 arrays deep and still passes.
std::vector<uint8_t> Nested(int levels) {
  std::vector<uint8_t> b(levels, 0x81);  // [[[...]]]
  b.push_back(0x00);
  return b;
}

std::vector<uint8_t> ArrayOf(size_t n) {
  Writer w;
  w.ArrayHeader(n);
  for (size_t i = 0; i < n; ++i) w.Uint(0);
  return w.Take();
}

// The keys 0 to n - 1 are all distinct, so a refusal comes from the number of pairs and not from
// the check for repeated keys.
std::vector<uint8_t> MapOf(size_t n) {
  Writer w;
  w.MapHeader(n);
  for (size_t i = 0; i < n; ++i) {
    w.Uint(i);
    w.Null();
  }
  return w.Take();
}

TEST(CBORDecodeTest, Limits) {
  // Keys are compared by decoded value and type, not by input bytes: 01 and 1801 are both the
  // integer 1 and collide, while 4161 and 6161 hold the same letter as bytes and as text and stay
  // apart. The huge length claims 2^64 - 1 bytes with one present, so a bounds check must not
  // overflow when it adds that length to a position. In 62c328, c3 opens a two-byte UTF-8 sequence
  // that 28 cannot continue.
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    bool ok;
  } cases[] = {
      {"16 levels", Nested(16), true},
      {"17 levels", Nested(17), false},
      {"4096 elements", ArrayOf(4096), true},
      {"4097 elements", ArrayOf(4097), false},
      {"1024 pairs", MapOf(1024), true},
      {"1025 pairs", MapOf(1025), false},
      {"repeated key", FromHex("a2010201f6"), false},
      {"repeated text key", FromHex("a2616101616102"), false},
      {"same key, once not in shortest form", FromHex("a201021801f6"), false},
      {"equal bytes as byte and text key", FromHex("a2416101616102"), true},
      {"trailing byte", FromHex("0000"), false},
      {"truncated", FromHex("44010203"), false},
      {"huge length", FromHex("5bffffffffffffffff00"), false},
      {"huge array", FromHex("9b00000000ffffffff"), false},
      {"empty input", {}, false},
      {"reserved info", FromHex("1c"), false},
      {"stray break", FromHex("ff"), false},
      {"two-byte simple below 32", FromHex("f818"), false},
      {"invalid UTF-8", FromHex("62c328"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.data).ok(), c.ok) << c.name;
  // The first 00 is a whole item, which leaves one of the two bytes over.
  EXPECT_EQ(Decode(FromHex("0000")).error().Message(), "cbor: 1 bytes after the data item");
}

TEST(CBORDecodeTest, RecordHelpers) {
  // Four pairs: 1 to null, 2 to 256, "x" to 1, and 3 to an empty byte string. The indexes 1 and 3
  // used below count all pairs, the skipped ones included.
  auto it = Decode(FromHex("a4" "01" "f6" "02" "190100" "6178" "01" "03" "40"));
  ASSERT_TRUE(it.ok());
  std::vector<uint64_t> seen;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the walk
  // succeeded.
  EXPECT_FALSE(ForEachField(*it, "rec", [&](uint64_t k, const Item&) {
    seen.push_back(k);
    return Error();
  }));
  // The null at 1 and the text key are skipped.
  EXPECT_EQ(seen, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(ReadUint8(it->map[1].second, "Kind").error().Message(), "cbor: Kind: 256 overflows an 8-bit value");
  EXPECT_EQ(ReadBytes(it->map[1].second, "Pub").error().Message(),
            "cbor: Pub: want byte string, got unsigned integer");
  // A byte string of length zero is a valid value and gives an empty vector, not an error.
  auto empty = ReadBytes(it->map[3].second, "Pub");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // The map is {"a": 1}; an integer value is refused where a text is wanted.
  EXPECT_FALSE(ReadTextMap(*Decode(FromHex("a1616101")), "Meta").ok());
  // 0x80 is an empty array: the type is checked before the loop, so having nothing to visit does
  // not make it pass.
  EXPECT_FALSE(ForEachField(*Decode(FromHex("80")), "rec", [](uint64_t, const Item&) { return Error(); }).ok());
}

TEST(CBORDecodeTest, SignedIntegersAndFirstItem) {
  // A negative v is written with the argument -(v + 1): -25 gives 24, the first that needs a
  // second byte. INT64_MIN gives INT64_MAX; adding 1 before negating is what keeps that from
  // overflowing.
  const struct {
    int64_t v;
    const char* hex;
  } cases[] = {{0, "00"}, {-1, "20"}, {-25, "3818"}, {INT64_MAX, "1b7fffffffffffffff"},
               {INT64_MIN, "3b7fffffffffffffff"}};
  for (const auto& c : cases) {
    Writer w;
    w.Int(c.v);
    EXPECT_EQ(ToHex(w.bytes()), c.hex) << c.v;
    auto back = ReadInt64(*Decode(w.bytes()), "n");
    ASSERT_TRUE(back.ok()) << c.v;
    EXPECT_EQ(*back, c.v);
  }
  EXPECT_EQ(ReadInt64(*Decode(FromHex("1bffffffffffffffff")), "n").error().Message(),
            "cbor: n: integer overflows 64 signed bits");
  EXPECT_FALSE(ReadInt64(*Decode(FromHex("40")), "n").ok());

  // Bytes after the first item are ignored by DecodeFirst only.
  EXPECT_FALSE(Decode(FromHex("0102")).ok());
  auto first = DecodeFirst(FromHex("0102"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->u, 1u);
  // 0x5f opens a byte string of indefinite length. DecodeFirst tolerates extra bytes after the
  // item, not a malformed item.
  EXPECT_FALSE(DecodeFirst(FromHex("5f")).ok());
}

}  // namespace
}  // namespace halvern::cbor
