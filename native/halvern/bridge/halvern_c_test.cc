#include "halvern/bridge/capi/halvern.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "halvern/bridge/bridge_test_util.h"

namespace {

struct Seen {
  std::vector<std::string> docs;
  std::atomic<int> released{0};
};

void OnStatusC(void* ctx, const char* doc) { static_cast<Seen*>(ctx)->docs.emplace_back(doc); }
void ReleaseC(void* ctx) { ++static_cast<Seen*>(ctx)->released; }

std::string Take(char* s) {
  std::string out = s != nullptr ? s : "<null>";
  HalvernFree(s);
  return out;
}

TEST(HalvernC, ListenerErrorsAndTexts) {
  std::string dir = halvern::bridgetest::MakeTempDir();
  HalvernBridge* b = HalvernNewBridge(dir.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Take(HalvernBridgeVersion(b)), "halvern/0.3.0");
  EXPECT_EQ(HalvernTUNFdNative, -2);
  EXPECT_EQ(HalvernTUNFdPacketFlow, -3);

  Seen first, second;
  HalvernStatusListener l1{&first, OnStatusC, ReleaseC};
  HalvernBridgeSetListener(b, &l1);
  ASSERT_EQ(first.docs.size(), 1u);
  EXPECT_NE(first.docs[0].find(R"("eventSeq":1)"), std::string::npos);
  HalvernStatusListener l2{&second, OnStatusC, ReleaseC};
  HalvernBridgeSetListener(b, &l2);
  EXPECT_EQ(first.released, 1);  // replaced: released once
  EXPECT_EQ(second.docs.size(), 1u);

  char* err = nullptr;
  EXPECT_FALSE(HalvernBridgeUp(b, "", "", "", &err));
  EXPECT_EQ(Take(err), "controlURL is required");
  err = nullptr;
  EXPECT_TRUE(HalvernBridgeDown(b, &err));
  EXPECT_EQ(err, nullptr);
  EXPECT_NE(Take(HalvernBridgeStatus(b)).find(R"("state":"Stopped")"), std::string::npos);
  EXPECT_EQ(Take(HalvernBridgeTunName(b)), "");
  EXPECT_EQ(Take(HalvernCachedIPsJSON(dir.c_str(), "h")), R"({"ipv4":"","ipv6":""})");
  HalvernBridgeOnDeskCapturerLog(b, nullptr, "capturer line");
  EXPECT_NE(Take(HalvernBridgeLogs(b, -1)).find("capturer line"), std::string::npos);
  HalvernCleanupStaleNetworkState();
  HalvernBridgeSetListener(b, nullptr);
  EXPECT_EQ(second.released, 1);
  (void)!std::system(("rm -rf " + dir).c_str());
}

void ReleaseFlowC(void* ctx) { ++*static_cast<int*>(ctx); }

TEST(HalvernC, PacketFlowAndInterfaceListerAreReleased) {
  std::string dir = halvern::bridgetest::MakeTempDir();
  HalvernBridge* b = HalvernNewBridge(dir.c_str());
  ASSERT_NE(b, nullptr);
  char* err = nullptr;
  EXPECT_FALSE(HalvernBridgeUpWithTUN(b, "https://c.test", "", "h", HalvernTUNFdPacketFlow, 0, &err));
  EXPECT_EQ(Take(err), "TUNFdPacketFlow requires SetPacketFlow first");

  int released1 = 0, released2 = 0;
  HalvernPacketFlow f1{&released1, nullptr, nullptr, nullptr, ReleaseFlowC};
  HalvernBridgeSetPacketFlow(b, &f1);
  err = nullptr;
  EXPECT_FALSE(HalvernBridgeUpWithTUN(b, "https://c.test", "", "h", HalvernTUNFdPacketFlow, 0, &err));
  EXPECT_EQ(Take(err).rfind("create packet-flow tun: ", 0), 0u);
  HalvernPacketFlow f2{&released2, nullptr, nullptr, nullptr, ReleaseFlowC};
  HalvernBridgeSetPacketFlow(b, &f2);
  EXPECT_EQ(released1, 1);
  EXPECT_EQ(released2, 0);
  HalvernBridgeSetPacketFlow(b, nullptr);
  EXPECT_EQ(released2, 1);
  err = nullptr;
  EXPECT_FALSE(HalvernBridgeUpWithTUN(b, "https://c.test", "", "h", HalvernTUNFdPacketFlow, 0, &err));
  EXPECT_EQ(Take(err), "TUNFdPacketFlow requires SetPacketFlow first");

  int lister_released = 0;
  HalvernInterfaceLister lister{&lister_released, nullptr, ReleaseFlowC};
  HalvernSetAndroidInterfaceLister(&lister);
  EXPECT_EQ(lister_released, 1);
  HalvernSetAndroidInterfaceLister(nullptr);
  (void)!std::system(("rm -rf " + dir).c_str());
}

}  // namespace
