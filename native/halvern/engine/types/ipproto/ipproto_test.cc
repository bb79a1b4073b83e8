/*
 * Checks how a protocol number is shown by name, written as text and carried in JSON. The table
 * rows pair a number with its expected form, and refused text is checked for its message, its
 * error kind and an unchanged value. The display name and the text form can differ for one number:
 * 58 shows as "ICMPv6" but is written as "ipv6-icmp".
 */
#include "types/ipproto/ipproto.h"

#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "types/wire/codec.h"
#include "util/vizerror/vizerror.h"

namespace halvern::ipproto {
namespace {

TEST(ProtoTest, String) {
  const struct {
    uint8_t n;
    const char* want;
  } cases[] = {
      {0, "Unknown"}, {1, "ICMPv4"}, {2, "IGMP"},   {4, "IPProto-4"}, {6, "TCP"},      {17, "UDP"},
      {33, "DCCP"},   {47, "GRE"},   {58, "ICMPv6"}, {99, "QVMP"},     {132, "SCTP"},   {200, "IPProto-200"},
      {255, "Frag"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Proto(c.n).String(), c.want) << int(c.n);
    EXPECT_EQ(Sprintf("%v", Proto(c.n)), c.want);
  }
}

TEST(ProtoTest, TextForms) {
  const struct {
    uint8_t n;
    const char* text;
  } written[] = {{0, "0"},     {1, "icmp"},   {2, "igmp"},  {4, "ipv4"},       {6, "tcp"},  {8, "egp"},
                 {9, "igp"},   {17, "udp"},   {33, "dccp"}, {47, "gre"},       {50, "esp"}, {51, "ah"},
                 {58, "ipv6-icmp"}, {99, "99"}, {132, "sctp"}, {200, "200"},  {255, "255"}};
  for (const auto& c : written) EXPECT_EQ(Proto(c.n).MarshalText(), c.text) << int(c.n);

  const struct {
    const char* text;
    int want;  // -1: refused
  } read[] = {
      {"", 0},         {"6", 6},        {"255", 255},     {"007", 7},      {"256", -1},   {"TCP", 6},
      {"icmpv4", 1},   {"ICMPv6", 58},  {"ip-in-ip", 4},  {"qvmp", 99},    {"QVMP", 99},  {"bogus", -1},
      {"-1", -1},      {"tcp ", -1},    {"tÃ©p", -1},
  };
  for (const auto& c : read) {
    // Starts from 42, which no row expects, so a read that succeeds without storing and a refusal
    // that overwrites the value both show up.
    Proto p(42);
    const Error err = p.UnmarshalText(c.text);
    if (c.want < 0) {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err.Message(), Sprintf("proto name %q not known; use protocol number 0-255", c.text));
      EXPECT_NE(vizerror::As(err), nullptr);
      EXPECT_EQ(p, 42);
    } else {
      EXPECT_FALSE(err) << c.text;
      EXPECT_EQ(p, c.want) << c.text;
    }
  }
}

TEST(ProtoTest, JSONWritesNumbersReadsBoth) {
  EXPECT_EQ(*wire::Marshal(std::vector<Proto>{6, 58, 99}), "[6,58,99]");
  std::vector<Proto> got;
  ASSERT_FALSE(wire::Unmarshal(R"([6,"tcp","ICMPv6","99",""])", &got));
  // The empty string inside the array reads as 0, just as empty text does.
  EXPECT_EQ(got, (std::vector<Proto>{6, 6, 58, 99, 0}));
  EXPECT_EQ(wire::Unmarshal(R"(["bogus"])", &got).Message(), "proto name \"bogus\" not known; use protocol number 0-255");
  Proto p(17);
  EXPECT_FALSE(p.UnmarshalJSON(""));
  EXPECT_EQ(p, 0);
  // Set back to 17 because the empty input above left 0; otherwise null storing 0 would look the
  // same as null leaving the value alone.
  p = 17;
  EXPECT_FALSE(p.UnmarshalJSON("null"));
  EXPECT_EQ(p, 17);
}

}  // namespace
}  // namespace halvern::ipproto
