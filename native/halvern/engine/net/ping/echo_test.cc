/*
 * Pins the byte layout of echo requests and the exact error text for messages that are not a
 * wanted reply.
 */
#include "net/ping/echo.h"

#include <gtest/gtest.h>

#include "net/inetsum/inetsum.h"

namespace halvern::ping {
namespace {

const std::vector<uint8_t> kEchoData = {'h', 'i', '!'};

TEST(Echo, RequestLayout) {
  const std::vector<uint8_t> v4 = BuildEchoRequest(Family::kIPv4, 0x1234, 0xABCD, kEchoData);
  // Bytes 2 and 3 are compared with themselves, which leaves the checksum to the sum check below.
  EXPECT_EQ(v4, (std::vector<uint8_t>{8, 0, v4[2], v4[3], 0x12, 0x34, 0xAB, 0xCD, 'h', 'i', '!'}));
  // A correct checksum makes the whole message sum to all ones.
  EXPECT_EQ(inetsum::Sum(v4), 0xFFFF);

  // The IPv6 checksum must stay zero, and sequence number 0 is written like any other.
  const std::vector<uint8_t> v6 = BuildEchoRequest(Family::kIPv6, 0x1234, 0, kEchoData);
  EXPECT_EQ(v6, (std::vector<uint8_t>{128, 0, 0, 0, 0x12, 0x34, 0, 0, 'h', 'i', '!'}));
}

TEST(Echo, MatchReply) {
  // Builds a reply with sequence number 7 and a zero checksum; the matches below show that
  // MatchEchoReply does not verify the checksum.
  auto reply = [](uint8_t type, uint16_t id) {
    return std::vector<uint8_t>{type, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), 0, 7, 'h', 'i', '!'};
  };
  // The two short cases hit different checks: three bytes fail before the type is read, while six
  // bytes pass as type 0 and then fall short of the eight-byte echo header.
  struct Case {
    const char* name;
    Family family;
    std::vector<uint8_t> msg;
    std::optional<uint16_t> want_id;
    const char* err;  // nullptr: a match
  } cases[] = {
      {"v4 reply", Family::kIPv4, reply(0, 5), 5, nullptr},
      {"v6 reply", Family::kIPv6, reply(129, 5), 5, nullptr},
      {"any id when not asked", Family::kIPv4, reply(0, 9), std::nullopt, nullptr},
      {"other id", Family::kIPv4, reply(0, 9), 5, "handleResponse: wanted ID=5; got 9"},
      {"request, not reply", Family::kIPv4, reply(8, 5), 5, "handleResponse: wanted m.Type=0; got 8"},
      {"v4 reply on v6", Family::kIPv6, reply(0, 5), 5, "handleResponse: wanted m.Type=129; got 0"},
      {"too short", Family::kIPv4, {0, 0, 0}, 5, "handleResponse: invalid packet: message too short"},
      {"echo body too short", Family::kIPv4, {0, 0, 0, 0, 0, 5}, 5, "handleResponse: invalid packet: message too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = MatchEchoReply(c.family, c.msg, c.want_id);
    if (c.err != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->seq, 7);
    EXPECT_EQ(std::vector<uint8_t>(r->data.begin(), r->data.end()), kEchoData);
  }
}

}  // namespace
}  // namespace halvern::ping
