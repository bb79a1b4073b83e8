#include "halvern/bridge/capi/halvern.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
  const halvern::basetest::TempDir tmp("bridge_test");
  const std::string dir = tmp.str();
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
}

void ReleaseFlowC(void* ctx) { ++*static_cast<int*>(ctx); }

TEST(HalvernC, PacketFlowAndInterfaceListerAreReleased) {
  const halvern::basetest::TempDir tmp("bridge_test");
  const std::string dir = tmp.str();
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
}

}  // namespace

namespace {

struct ProtectSeen {
  std::atomic<int> calls{0};
  std::atomic<int> released{0};
};

bool ProtectC(void* ctx, int32_t, char** err) {
  ++static_cast<ProtectSeen*>(ctx)->calls;
  *err = strdup("no bypass here");
  return false;
}
void ReleaseProtectC(void* ctx) { ++static_cast<ProtectSeen*>(ctx)->released; }

TEST(HalvernC, DocumentsSettingsAndProtectorEntries) {
  const halvern::basetest::TempDir tmp("bridge_test");
  const std::string dir = tmp.str();
  HalvernBridge* b = HalvernNewBridge(dir.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Take(HalvernBridgePeers(b)), "[]");
  EXPECT_EQ(Take(HalvernBridgeSelfStatus(b)), "{}");
  EXPECT_EQ(Take(HalvernBridgeCorvnetPrefixesJSON(b)), "[]");
  EXPECT_EQ(Take(HalvernBridgeCorvdropTargets(b)), "[]");
  EXPECT_EQ(Take(HalvernBridgeCorvdropIncoming(b)), "[]");
  const std::string not_running = R"({"error":"tunnel not running","ok":false})";
  EXPECT_EQ(Take(HalvernBridgeSetExitNode(b, "nX")), not_running);
  EXPECT_EQ(Take(HalvernBridgeSetAdvertiseRoutes(b, "10.0.0.0/8")), not_running);
  EXPECT_EQ(Take(HalvernBridgeLogout(b)), not_running);
  EXPECT_EQ(Take(HalvernBridgeRebindMagicsock(b)), not_running);
  EXPECT_EQ(Take(HalvernBridgeCorvdropAccept(b, "a", "/tmp/a")), not_running);
  EXPECT_EQ(Take(HalvernBridgePing(b, "100.64.0.1", 10)), R"({"ok":false,"error":"tunnel not running"})");
  EXPECT_EQ(Take(HalvernBridgeNativeHTTP(b, "GET", "", nullptr, nullptr)), R"({"ok":false,"error":"url is required"})");
  EXPECT_EQ(Take(HalvernBridgeClearRoutePrefs(b)), R"({"ok":true})");
  EXPECT_EQ(Take(HalvernBridgeSetExitNode(nullptr, "")), R"({"ok":false,"error":"no bridge"})");

  (void)!std::system(("mkdir -p " + dir + "/state").c_str());
  std::ofstream(dir + "/state/route_prefs.json") << R"({"exitNodeID":"nEXIT"})";
  EXPECT_EQ(Take(HalvernPersistedExitNodeID(dir.c_str(), "h")), "nEXIT");

  ProtectSeen seen;
  HalvernSocketProtector p{&seen, ProtectC, ReleaseProtectC};
  HalvernSetAndroidProtector(&p);
  std::string r = Take(HalvernBridgeNativeHTTP(b, "GET", "http://127.0.0.1:9/", "", ""));
  EXPECT_NE(r.find("no bypass here"), std::string::npos) << r;
  EXPECT_EQ(seen.calls, 1);
  HalvernSetAndroidProtector(nullptr);
  EXPECT_EQ(seen.released, 1);
}

}  // namespace

namespace {

TEST(HalvernC, ForwardAndProxyEntriesWithoutAnEngine) {
  const halvern::basetest::TempDir tmp("bridge_test");
  const std::string dir = tmp.str();
  HalvernBridge* b = HalvernNewBridge(dir.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Take(HalvernBridgeOpenPortForward(b, "nodeb", 22, 0)), R"({"ok":false,"error":"tunnel not running"})");
  EXPECT_EQ(Take(HalvernBridgeClosePortForward(b, "fwd-1")), R"({"ok":true})");
  EXPECT_EQ(Take(HalvernBridgeActiveForwardsJSON(b)), R"({"byTarget":{},"withToken":[]})");
  EXPECT_EQ(Take(HalvernBridgeOpenIngressForward(b, 80, 8080)), R"({"ok":false,"error":"tunnel not running"})");
  EXPECT_EQ(Take(HalvernBridgeOpenIngressUDPForward(b, 0, 1)), R"({"ok":false,"error":"both ports must be positive"})");
  EXPECT_EQ(Take(HalvernBridgeCloseIngressUDPForward(b, "ing-udp-1")), R"({"ok":true})");
  EXPECT_EQ(Take(HalvernBridgeStartProxy(b, "", "")),
            R"({"ok":false,"running":false,"error":"tunnel not running — connect first"})");
  EXPECT_EQ(Take(HalvernBridgeProxyStatus(b)), R"({"ok":true,"running":false})");
  EXPECT_EQ(Take(HalvernBridgeStopProxy(b)), R"({"ok":true,"running":false})");
  EXPECT_EQ(Take(HalvernBridgeSetLoopbackExposure(b, "[22]")), R"({"ok":true,"ports":[22]})");
  EXPECT_EQ(Take(HalvernBridgeEnableMeshExec(b, true)),
            R"({"ok":false,"running":false,"error":"tunnel not running — connect first"})");
  EXPECT_EQ(Take(HalvernBridgeEnableMeshExec(b, false)), R"({"ok":true,"running":false})");
  EXPECT_EQ(Take(HalvernBridgeMeshExecStatus(b)), R"({"ok":true,"running":false})");
  EXPECT_EQ(Take(HalvernBridgeEnableMeshFS(b, true, true, "")),
            R"({"ok":false,"running":false,"error":"tunnel not running — connect first"})");
  EXPECT_EQ(Take(HalvernBridgeMeshFSStatus(b)), R"({"ok":true,"running":false})");
  EXPECT_EQ(Take(HalvernBridgeSetMeshFSWritable(b, true)), R"({"ok":true,"running":false,"writable":true})");
  EXPECT_EQ(Take(HalvernBridgeSftpList(b, "nodeb", "", 0, 0)), R"({"ok":false,"error":"tunnel not running"})");
  EXPECT_EQ(Take(HalvernBridgeSftpDownload(b, "nodeb", "/x", "/tmp/x", "", 0, 0)),
            R"({"ok":false,"error":"transferId is required"})");
  EXPECT_EQ(Take(HalvernBridgeSftpCancel(b, "t")), R"({"ok":false,"error":"transfer is not active"})");
  EXPECT_EQ(Take(HalvernBridgeMeshExecOpen(b, "h", 0, 0, 0, "")), R"({"ok":false,"error":"tunnel not running"})");
  EXPECT_EQ(Take(HalvernBridgeMeshExecOpenV2(b, R"({"host":"h","after":-1})")),
            R"({"ok":false,"error":"invalid replay cursor"})");
  EXPECT_EQ(Take(HalvernBridgeMeshExecWrite(b, 1, "")), R"({"ok":false,"error":"session not found"})");
  EXPECT_EQ(Take(HalvernBridgeMeshExecResize(b, 1, 80, 24)), R"({"ok":false,"error":"session not found"})");
  EXPECT_EQ(Take(HalvernBridgeMeshExecRead(b, 1)), R"({"eof":true,"status":"not_found","error":"session not found"})");
  EXPECT_EQ(Take(HalvernBridgeMeshExecClose(b, 1)), R"({"ok":true})");
  EXPECT_EQ(Take(HalvernBridgeMeshExecTerminate(b, R"({"host":"h"})")), R"({"ok":false,"error":"invalid resume token"})");
  HalvernBridgeCloseAllMeshSessions(b);
  EXPECT_EQ(Take(HalvernBridgeOpenPortForward(nullptr, "x", 1, 0)).find("\"ok\":false"), 1u);
}

}  // namespace
