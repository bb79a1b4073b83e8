#include "net/httpstub/httpstub.h"

#include <gtest/gtest.h>

namespace halvern::httpstub {
namespace {

// An address already taken is an error for the caller, not a crash.
TEST(HTTPStub, StartOnATakenAddressFails) {
  auto first = Server::Start(netip::MustParseAddrPort("127.0.0.1:0"), [](const Request&) { return Reply{}; });
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = Server::Start((*first)->Addr(), [](const Request&) { return Reply{}; });
  EXPECT_FALSE(second.ok());
}

}  // namespace
}  // namespace halvern::httpstub
