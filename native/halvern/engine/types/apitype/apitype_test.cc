#include "types/apitype/apitype.h"

#include <gtest/gtest.h>

#include "types/wire/codec.h"

namespace halvern::apitype {
namespace {

TEST(ApitypeTest, JSONKeys) {
  EXPECT_EQ(*wire::Marshal(ReloadConfigResponse{}), R"({"Reloaded":false,"Err":""})");
  WhoIsResponse w;
  w.Node.emplace();
  w.UserProfile.emplace();
  std::string js = *wire::Marshal(w);
  EXPECT_NE(js.find(R"("Node":{)"), std::string::npos) << js;
  EXPECT_NE(js.find(R"("UserProfile":{)"), std::string::npos) << js;
  EXPECT_NE(js.find(R"("CapMap":null)"), std::string::npos) << js;
}

}  // namespace
}  // namespace halvern::apitype
