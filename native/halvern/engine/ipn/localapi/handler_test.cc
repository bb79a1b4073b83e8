// The request checks, headers and route selection of the handler.
#include <gtest/gtest.h>

#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapi_internal.h"
#include "ipn/localapi/localapi_test_util.h"

namespace halvern::localapi {
namespace {

TEST(LocalAPIHandlerTest, RootAnswersName) {
  TestHandler t;
  FlushingRecorder w = t.Do("GET", "/");
  EXPECT_EQ(w.rec.code(), 200);
  EXPECT_EQ(w.rec.body(), "corvaned\n");
}

}  // namespace
}  // namespace halvern::localapi
