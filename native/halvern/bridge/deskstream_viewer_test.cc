/*
 * Table tests for two text helpers of the desk viewer: one reads a relay offer from JSON, the
 * other builds the TCP video address from a peer address. Both take malformed input and still
 * return a value, so the rows pin the fallback results as well as the ordinary ones.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "halvern/bridge/deskstream_viewer.h"

namespace halvern::bridge {
namespace {
// Named: these tests share unity batches with other desk tests.
namespace viewer_test {

TEST(ParseDeskRelayOffer, Table) {
  struct Case {
    const char* text;
    const char* relay;
    const char* ticket;
    int64_t cap;
    bool usable;
  };
  // The default cap of 3000000 appears only when relay and ticket are both present and the given
  // cap is absent or not positive. Without a ticket, an absent cap stays 0 and an explicit 2000000
  // is kept.
  const Case cases[] = {
      {"", "", "", 0, false},
      {"not json", "", "", 0, false},
      {R"({"relay":" r.example:3478 ","ticket":" t1 "})", "r.example:3478", "t1", 3000000, true},
      {R"({"relay":"r:1","ticket":"t","max_bitrate_bps":4500000})", "r:1", "t", 4500000, true},
      {R"({"relay":"r:1","ticket":"t","max_bitrate_bps":-1})", "r:1", "t", 3000000, true},
      {R"({"relay":"r:1"})", "r:1", "", 0, false},  // a relay without a ticket cannot pair
      {R"({"relay":"r:1","max_bitrate_bps":2000000})", "r:1", "", 2000000, false},
      {R"({"Relay":"r:1","TICKET":"t","extra":[1]})", "r:1", "t", 3000000, true},  // tolerant keys
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    deskRelayOffer o = parseDeskRelayOffer(c.text);
    EXPECT_EQ(o.relay, c.relay);
    EXPECT_EQ(o.ticket, c.ticket);
    EXPECT_EQ(o.capBps, c.cap);
    EXPECT_EQ(o.usable(), c.usable);
  }
}

TEST(DeskVideoTCPAddr, Table) {
  struct Case {
    const char* peer;
    const char* want;
  };
  // A numeric port is replaced, but "web" is not taken for one, so the new port is appended after
  // it.
  const Case cases[] = {
      {"desk-host", "desk-host:47662"},
      {"desk-host:5000", "desk-host:47662"},
      {"100.64.0.7:47661", "100.64.0.7:47662"},
      {"[fd00::5]:5000", "[fd00::5]:47662"},
      {"[fd00::5]", "[fd00::5]:47662"},
      {"fd00::5", "fd00::5:47662"},  // no brackets: the last group is not a port
      {"host:web", "host:web:47662"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(deskVideoTCPAddr(c.peer, 47662), c.want);
  }
}

}  // namespace viewer_test
}  // namespace
}  // namespace halvern::bridge
