/*
 * Checks the exact JSON of the records, above all which unset fields are written and which are
 * left out, and the default of the reason key.
 */
#include "types/apitype/apitype.h"

#include <gtest/gtest.h>

#include "types/wire/codec.h"

namespace halvern::apitype {
namespace {

TEST(ApitypeTest, JSONKeys) {
  EXPECT_EQ(*wire::Marshal(ReloadConfigResponse{}), R"({"Reloaded":false,"Err":""})");
  WhoIsResponse w;
  // Filling these two makes them objects, while CapMap stays unset and must come out as null.
  w.Node.emplace();
  w.UserProfile.emplace();
  std::string js = *wire::Marshal(w);
  EXPECT_NE(js.find(R"("Node":{)"), std::string::npos) << js;
  EXPECT_NE(js.find(R"("UserProfile":{)"), std::string::npos) << js;
  EXPECT_NE(js.find(R"("CapMap":null)"), std::string::npos) << js;
}

TEST(ApitypeTest, FileRecords) {
  WaitingFile f{"a.txt", 3, {}};
  EXPECT_EQ(*wire::Marshal(f), R"({"Name":"a.txt","Size":3})");
  // The same record gains the key once the ID is set.
  f.SenderID = "nABC";
  EXPECT_EQ(*wire::Marshal(f), R"({"Name":"a.txt","Size":3,"SenderID":"nABC"})");
  FileTarget t;
  t.PeerAPIURL = "http://100.64.0.2:1234";
  EXPECT_EQ(*wire::Marshal(t), R"({"Node":null,"PeerAPIURL":"http://100.64.0.2:1234"})");
}

TEST(ApitypeTest, RequestReasonKey) {
  EXPECT_EQ(RequestReasonKey.String(), "X-Corvane-Reason");
  // A bare context carries no reason, so the key's default comes back.
  EXPECT_EQ(RequestReasonKey.Value(Background()), "");
  EXPECT_EQ(RequestReasonKey.Value(RequestReasonKey.WithValue(Background(), "why")), "why");
}

}  // namespace
}  // namespace halvern::apitype
