#include "host/halvern/dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "host/halvern/fakebridge/fake_bridge.h"
#include "host/halvern/methods_desk.h"
#include "host/halvern/no_bridge.h"
#include "qvtime/fake_clock.h"

namespace velmora::core {
namespace {

using channel::List;
using channel::Map;
using channel::MethodResult;
using channel::Value;

class CountingRoutes final : public RouteManager {
 public:
  void ForgetInstalledTun() override { forgets++; }
  std::atomic<int> forgets{0};
};

// A state directory another user owns; the repair is recorded.
class ForeignOwnerRepair final : public StateDirRepair {
 public:
  explicit ForeignOwnerRepair(FakeBridgeLibrary& lib) : lib_(lib) {}
  bool HasForeignOwner(const std::string&) override { return true; }
  bool Repair(const std::string& dir) override {
    repaired_before_bridge = lib_.Made() == nullptr || lib_.Made()->CallCount("upWithTUN") == 0;
    repaired = dir;
    return true;
  }
  std::string repaired;
  bool repaired_before_bridge = false;

 private:
  FakeBridgeLibrary& lib_;
};

struct Answer {
  bool done = false;
  MethodResult result;
};

struct DispatchFixture : ::testing::Test {
  explicit DispatchFixture(int failing_creations = 0)
      : library(std::make_shared<FakeBridgeLibrary>(failing_creations)) {}

  std::shared_ptr<halvern::qvtime::FakeClock> clock = halvern::qvtime::FakeClock::New();
  std::shared_ptr<channel::ManualMainQueue> main = channel::ManualMainQueue::New(clock);
  std::shared_ptr<FakeBridgeLibrary> library;
  std::shared_ptr<EmbeddedQvCore> core = EmbeddedQvCore::New({library, main, clock, "/state/velmora", nullptr});
  std::shared_ptr<channel::Lanes> lanes = std::make_shared<channel::Lanes>(main, clock);
  std::shared_ptr<CountingRoutes> routes = std::make_shared<CountingRoutes>();
  std::shared_ptr<StateDirRepair> repair;
  std::function<AccessibilityRequest()> accessibility;
  channel::ChannelHost host{main};
  std::vector<std::shared_ptr<HalvernPlugin>> plugins;

  void Open(int64_t window) {
    channel::Window& w = host.Open(window);
    auto p = HalvernPlugin::Register(w.registrar(kRegistrarName),
                                     {core, main, lanes, routes, halvern::logger::FromLines([](std::string_view) {})});
    ServeMethodChannel(w.registrar(kRegistrarName), p,
                       {core, lanes, routes, nullptr, repair, nullptr, nullptr, accessibility});
    plugins.push_back(p);
  }
  std::shared_ptr<Answer> Call(int64_t window, const std::string& method, Value args = {}) {
    if (host.Find(window) == nullptr) Open(window);
    auto a = std::make_shared<Answer>();
    host.Find(window)->InvokeMethod(kMethodChannel, {method, std::move(args)}, [a](const MethodResult& r) {
      a->done = true;
      a->result = r;
    });
    return a;
  }
  // Pumps the GUI thread until done() holds; a hang guard, not a timing check.
  template <typename F>
  void PumpUntil(F done) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
      main->RunPending();
      ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "no reply";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    main->RunPending();
  }
  MethodResult CallAndWait(int64_t window, const std::string& method, Value args = {}) {
    auto a = Call(window, method, std::move(args));
    PumpUntil([&] { return a->done; });
    return a->result;
  }
  // Lets queued work run for a while: what should not have answered has
  // had its chance.
  void Settle() {
    for (int i = 0; i < 50; i++) {
      main->RunPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  FakeBridge& Bridge() {
    core->EnsureBridge();
    return *library->Made();
  }
};

MethodResult TextResult(const std::string& s) { return MethodResult::Success(s); }

struct Row {
  std::string method;
  Map args;
  std::string op;       // the bridge operation called
  std::string op_args;  // its arguments, in order, joined by ","
  std::string no_bridge;
};

const std::string kEnvelope = kBridgeUnavailable;

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"status", {}, "status", "", kStatusUnavailable},
      {"version", {}, "version", "", kVersionUnavailable},
      {"peers", {}, "peers", "", "[]"},
      {"ping", {}, "ping", ",5000", kEnvelope},
      {"ping", {{"target", "100.64.0.2"}, {"timeoutMs", 0}}, "ping", "100.64.0.2,0", kEnvelope},
      {"ping", {{"target", 7}, {"timeoutMs", int64_t{1} << 40}}, "ping", ",5000", kEnvelope},
      {"wakePeer", {{"mac", "aa:bb"}}, "wakePeer", "aa:bb", kEnvelope},
      {"selfStatus", {}, "selfStatus", "", "{}"},
      {"setExitNode", {}, "setExitNode", "", kEnvelope},
      {"setAdvertiseExitNode", {}, "setAdvertiseExitNode", "0", kEnvelope},
      {"setAdvertiseRoutes", {{"routes", "10.0.0.0/8"}}, "setAdvertiseRoutes", "10.0.0.0/8", kEnvelope},
      {"setAcceptRoutes", {{"enable", true}}, "setAcceptRoutes", "1", kEnvelope},
      {"logout", {}, "logout", "", kEnvelope},
      {"clearRoutePrefs", {}, "clearRoutePrefs", "", kEnvelope},
      {"logs", {}, "logs", "0", "[]"},
      {"logs", {{"afterSeq", int64_t{5000000000}}}, "logs", "5000000000", "[]"},
      {"openPortForward", {{"host", "nas"}, {"port", 22}}, "openPortForward", "nas,22,0", kEnvelope},
      {"closePortForward", {{"token", "t1"}}, "closePortForward", "t1", R"({"ok":true})"},
      {"activeForwards", {}, "activeForwardsJSON", "", kForwardsUnavailable},
      {"openIngressForward", {{"qvnetPort", 80}, {"localPort", 8080}}, "openIngressForward", "80,8080", kEnvelope},
      {"closeIngressForward", {{"token", "t2"}}, "closeIngressForward", "t2", kEnvelope},
      {"startProxy", {}, "startProxy", "both,", kEnvelope},
      {"startProxy", {{"mode", 5}, {"listenAddr", "127.0.0.1:9"}}, "startProxy", "both,127.0.0.1:9", kEnvelope},
      {"stopProxy", {}, "stopProxy", "", R"({"ok":true,"running":false})"},
      {"proxyStatus", {}, "proxyStatus", "", R"({"ok":true,"running":false})"},
      {"setSystemProxy", {}, "setSystemProxy", "0,", R"({"ok":true,"applied":false,"available":false})"},
      {"corvdropTargets", {}, "corvdropTargets", "", "[]"},
      {"corvdropSend", {{"peerID", "n1"}, {"filePath", "/f"}, {"fileName", "f"}}, "corvdropSend", "n1,/f,f", kEnvelope},
      {"corvdropSend", {}, "corvdropSend", ",,", kEnvelope},
      {"corvdropIncoming", {}, "corvdropIncoming", "", "[]"},
      {"corvdropAccept", {{"name", "a"}, {"savePath", "/s"}}, "corvdropAccept", "a,/s", kEnvelope},
      {"corvdropDelete", {{"name", "a"}}, "corvdropDelete", "a", kEnvelope},
      {"sftpList", {{"host", "h"}, {"remotePath", "/"}}, "sftpList", "h,/,0,15000", kEnvelope},
      {"sftpStat", {{"host", "h"}, {"remotePath", "/x"}, {"port", 2222}}, "sftpStat", "h,/x,2222,15000", kEnvelope},
      {"sftpDownload",
       {{"host", "h"}, {"remotePath", "/r"}, {"localPath", "/l"}, {"transferId", "t1"}},
       "sftpDownload", "h,/r,/l,t1,0,60000", kEnvelope},
      {"sftpUpload",
       {{"host", "h"}, {"localPath", "/l"}, {"remotePath", "/r"}, {"transferId", "t1"}, {"timeoutMs", 5}},
       "sftpUpload", "h,/l,/r,t1,0,5", kEnvelope},
      {"sftpCancel", {{"transferId", "t1"}}, "sftpCancel", "t1", kEnvelope},
      {"sftpDelete", {{"host", "h"}, {"remotePath", "/r"}}, "sftpDelete", "h,/r,0,0,15000", kEnvelope},
      {"sftpMkdir", {{"host", "h"}, {"remotePath", "/d"}}, "sftpMkdir", "h,/d,0,15000", kEnvelope},
      {"sftpRename", {{"host", "h"}, {"oldPath", "/a"}, {"newPath", "/b"}}, "sftpRename", "h,/a,/b,0,15000",
       kEnvelope},
      {"enableMeshFS", {}, "enableMeshFS", "0,0,", kEnvelope},
      {"meshFSStatus", {}, "meshFSStatus", "", kEnvelope},
      {"setMeshFSWritable", {{"writable", true}}, "setMeshFSWritable", "1", kEnvelope},
      {"enableMeshExec", {{"enable", true}}, "enableMeshExec", "1", kEnvelope},
      {"meshExecStatus", {}, "meshExecStatus", "", R"({"ok":true,"running":false})"},
      {"meshExecOpen", {{"host", "h"}}, "meshExecOpen", "h,80,24,15000,", kEnvelope},
      {"meshExecOpenV2", {{"options", "not json"}}, "meshExecOpenV2", "not json", kEnvelope},
      {"meshExecWrite", {{"sessionID", 3}, {"data", "aGk="}}, "meshExecWrite", "3,aGk=", kEnvelope},
      {"meshExecResize", {{"sessionID", 3}, {"cols", 100}}, "meshExecResize", "3,100,24", kEnvelope},
      {"meshExecRead", {{"sessionID", 3}}, "meshExecRead", "3", kMeshExecReadUnavailable},
      {"meshExecRead", {{"sessionId", 3}}, "meshExecRead", "0", kMeshExecReadUnavailable},
      {"meshExecClose", {{"sessionID", 3}}, "meshExecClose", "3", kMeshExecCloseUnavailable},
      {"meshExecTerminate", {{"options", "{}"}}, "meshExecTerminate", "{}", kEnvelope},
      {"enableMeshMsg", {}, "enableMeshMsg", "0", kEnvelope},
      {"meshMsgSend", {{"host", "h"}, {"jsonPayload", "{}"}}, "meshMsgSend", "h,{},5000", kEnvelope},
      {"meshMsgDrain", {}, "meshMsgDrain", "", "[]"},
      {"deskStreamConnect", {{"peerID", "nodeb"}}, "deskStreamConnectForEngine", "nodeb,,0,0", kEnvelope},
      {"deskStreamConnect", {{"peerID", "nodeb"}, {"relayJSON", 3}, {"viewOnly", false}, {"muted", true}},
       "deskStreamConnectForEngine", "nodeb,,0,1", kEnvelope},
      {"deskStreamConnect",
       {{"peerID", "nodeb"}, {"relayJSON", "{}"}, {"engineToken", int64_t{1} << 40}, {"viewOnly", true}},
       "deskStreamConnectOpts", "nodeb,{},1099511627776,0,1,0", kEnvelope},
      {"deskStreamClose", {{"sessionId", 4}}, "deskStreamClose", "4", kEnvelope},
      {"deskStreamSetViewOnly", {{"sessionId", 4}, {"on", true}}, "deskStreamSetViewOnly", "4,1", kEnvelope},
      {"deskStreamSendInput", {{"sessionId", 4}, {"msgJSON", "{}"}}, "deskStreamSendInput", "4,{}", kEnvelope},
      {"deskStreamNoteFit", {{"sessionId", 4}, {"fitJSON", "{}"}}, "deskStreamNoteFit", "4,{}", kEnvelope},
      {"deskStreamClipboard", {{"sessionId", 4}, {"msgJSON", "{}"}}, "deskStreamClipboard", "4,{}", kEnvelope},
      {"deskStreamClipboardPoll", {{"sessionId", 4}}, "deskStreamClipboardPoll", "4", R"({"text":""})"},
      {"deskStreamClipboardImage", {{"sessionId", 4}, {"localPath", "/i.png"}}, "deskStreamClipboardImage",
       "4,/i.png", kEnvelope},
      {"deskStreamCursor", {{"sessionId", 4}, {"knownId", int64_t{-5000000000}}}, "deskStreamCursor",
       "4,-5000000000", kEnvelope},
      {"deskStreamStats", {{"sessionId", int64_t{1} << 40}}, "deskStreamStats", "0", kEnvelope},
      {"deskFileSend", {{"sessionId", 4}}, "deskFileSend", "4,[]", kEnvelope},
      {"deskFileTransfersPoll", {{"sessionId", 4}}, "deskFileTransfersPoll", "4", R"({"ok":true,"transfers":[]})"},
      {"deskFileCancel", {{"sessionId", 4}, {"transferId", "t9"}}, "deskFileCancel", "4,t9", kEnvelope},
      {"deskDragOut", {{"sessionId", 4}}, "deskDragOut", "4", kEnvelope},
      {"deskDragStage", {{"sessionId", 4}, {"pathsJSON", R"(["/a"])"}}, "deskDragStage", R"(4,["/a"])", kEnvelope},
      {"deskDragStage", {}, "deskDragStage", "0,[]", kEnvelope},
      {"enableDeskStream", {}, "enableDeskStream", "0", kEnvelope},
      {"enableDeskStream", {{"enable", true}}, "enableDeskStream", "1", kEnvelope},
      {"deskStreamStatus", {}, "deskStreamStatus", "", R"({"ok":true,"running":false})"},
      {"deskStreamViewers", {}, "deskStreamViewers", "", R"({"ok":true,"running":false,"viewers":[]})"},
      {"deskStreamKick", {}, "deskStreamKick", "0", kEnvelope},
  };
  return rows;
}

TEST_F(DispatchFixture, EachMethodCallsItsOperationWithItsArgumentsInOrder) {
  FakeBridge& b = Bridge();
  for (const Row& r : Rows()) {
    SCOPED_TRACE(r.method + " " + r.op_args);
    b.SetAnswer(r.op, "answer of " + r.op);
    const size_t before = b.Calls().size();
    EXPECT_EQ(CallAndWait(0, r.method, r.args), TextResult("answer of " + r.op));
    std::vector<FakeBridge::Call> calls = b.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().op, r.op);
    EXPECT_EQ(calls.back().args, r.op_args);
  }
  // Every row of the tables is covered.
  for (std::span<const MethodRow> table : {MethodTable(), DeskMethodTable()}) {
    for (const MethodRow& m : table) {
      if (m.name == "cachedIPsJSON") continue;  // reads the library, below
      bool seen = false;
      for (const Row& r : Rows()) seen = seen || r.method == m.name;
      EXPECT_TRUE(seen) << m.name;
    }
  }
}

struct NoBridgeFixture : DispatchFixture {
  NoBridgeFixture() : DispatchFixture(/*failing_creations=*/1 << 20) {}
};

TEST_F(NoBridgeFixture, EachMethodAnswersItsOwnReplyWithoutABridge) {
  for (const Row& r : Rows()) {
    EXPECT_EQ(CallAndWait(0, r.method, r.args), TextResult(r.no_bridge)) << r.method;
  }
  EXPECT_EQ(CallAndWait(0, "cachedIPsJSON"), TextResult(kNoCachedIPs));
  EXPECT_EQ(CallAndWait(0, "up", Map{{"controlURL", "http://127.0.0.1:1"}}),
            MethodResult::Error("embedded_error", "halvern unavailable"));
  EXPECT_EQ(CallAndWait(0, "down"), MethodResult::Success({}));
  EXPECT_EQ(library->Made(), nullptr);
}

TEST_F(DispatchFixture, DetachingADeskEngineAnswersWhileItsWindowsQueueIsHeld) {
  FakeBridge& b = Bridge();
  b.Hold("deskStreamSendInput");
  auto input = Call(0, "deskStreamSendInput", Map{{"sessionId", 4}});
  PumpUntil([&] { return b.Holding("deskStreamSendInput"); });
  core->SetSinks(7, this, [](const std::string&) {}, nullptr);
  EXPECT_EQ(CallAndWait(0, "deskDetachEngine", Map{{"token", 7}}), MethodResult::Success({}));
  EXPECT_FALSE(input->done);
  EXPECT_EQ(b.CallCount("deskStreamCloseForEngine"), 0u);
  b.Release("deskStreamSendInput");
  // The bridge's part follows the held call on the window's queue.
  PumpUntil([&] { return input->done && b.CallCount("deskStreamCloseForEngine") == 1; });
  const std::vector<FakeBridge::Call> calls = b.Calls();
  EXPECT_EQ(calls.back().op, "deskStreamCloseForEngine");
  EXPECT_EQ(calls.back().args, "7");
}

TEST_F(NoBridgeFixture, DetachingADeskEngineSkipsTheBridge) {
  EXPECT_EQ(CallAndWait(0, "deskDetachEngine", Map{{"token", 7}}), MethodResult::Success({}));
  Settle();
  EXPECT_EQ(library->Made(), nullptr);
}

TEST_F(DispatchFixture, AttachingWithoutATextureRegistryOnlyRecordsTheToken) {
  EXPECT_EQ(CallAndWait(3, "attachDeskEngine", Map{{"token", int64_t{1} << 33}}), MethodResult::Success({}));
  EXPECT_EQ(plugins.back()->engine_token(), int64_t{1} << 33);
  EXPECT_EQ(CallAndWait(3, "attachDeskEngine"), MethodResult::Success({}));
  EXPECT_EQ(plugins.back()->engine_token(), 0);
}

TEST_F(DispatchFixture, WithoutDeskMediaNoFrameAndNoClipboardImage) {
  EXPECT_EQ(CallAndWait(0, "deskStreamGrabFrame", Map{{"sessionId", 1}}),
            MethodResult::Error("noFrame", "no decoded frame available"));
  EXPECT_EQ(CallAndWait(0, "clipboardReadImage"), MethodResult::Success(Map{{"ok", true}}));
  EXPECT_EQ(CallAndWait(0, "clipboardSetImage", Map{{"path", "/tmp/x.png"}}), MethodResult::Success(false));
}

// The flags of the application's settings, in memory.
class MemoryFlags final : public FlagStore {
 public:
  bool Get(const std::string& key) override { return flags_.count(key) > 0; }
  void Set(const std::string& key) override { flags_.insert(key); }

 private:
  std::set<std::string> flags_;
};

TEST_F(DispatchFixture, AccessibilityStatusAsksOnceWithoutThePermission) {
  auto flags = std::make_shared<MemoryFlags>();
  bool can_post = false;
  accessibility = [flags, &can_post] { return RequestAccessibilityPostEventAccess([&] { return can_post; }, *flags); };
  EXPECT_EQ(CallAndWait(0, "macosAccessibilityStatus"),
            TextResult(R"({"ok":true,"granted":false,"requested":true})"));
  EXPECT_EQ(CallAndWait(0, "macosAccessibilityStatus"),
            TextResult(R"({"ok":true,"granted":false,"requested":false})"));
  can_post = true;
  EXPECT_EQ(CallAndWait(0, "macosAccessibilityStatus"),
            TextResult(R"({"ok":true,"granted":true,"requested":false})"));
  // The stand-in of a host that cannot post.
  accessibility = nullptr;
  EXPECT_EQ(CallAndWait(1, "macosAccessibilityStatus"),
            TextResult(R"({"ok":true,"granted":false,"requested":false})"));
}

TEST_F(DispatchFixture, CachedAddressesAreReadOnlyOnceABridgeExists) {
  EXPECT_EQ(CallAndWait(0, "cachedIPsJSON"), TextResult(kNoCachedIPs));
  EXPECT_EQ(library->Creations(), 0);
  Bridge();
  EXPECT_NE(CallAndWait(0, "cachedIPsJSON"), TextResult(kNoCachedIPs));
}

TEST_F(DispatchFixture, UpStartsTheUserspaceEngineOrRefusesWithoutCallingTheBridge) {
  for (const Value& bad : {Value(), Value(List{Value("controlURL")}), Value(Map{{"controlURL", ""}}),
                           Value(Map{{"controlURL", 42}, {"authKey", "k"}})}) {
    EXPECT_EQ(CallAndWait(0, "up", bad), MethodResult::Error("bad_args", "controlURL is required"));
  }
  EXPECT_EQ(library->Creations(), 0);

  core->set_tun_fd(9);
  EXPECT_EQ(CallAndWait(0, "up", Map{{"controlURL", "http://c"}, {"authKey", "tskey"}, {"hostname", "n1"}}),
            MethodResult::Success({}));
  FakeBridge& b = Bridge();
  ASSERT_EQ(b.CallCount("upWithTUN"), 1u);
  EXPECT_EQ(b.Calls().back().args, "http://c,<key>,n1,-1,0");
  EXPECT_EQ(core->tun_fd(), -1);
  EXPECT_EQ(routes->forgets.load(), 1);

  b.SetAnswer("upWithTUN", "tunnel already running; call Down first");
  EXPECT_EQ(CallAndWait(0, "up", Map{{"controlURL", "http://c"}}),
            MethodResult::Error("embedded_error", "tunnel already running; call Down first"));
  EXPECT_EQ(routes->forgets.load(), 1);

  // Without a helper, the system TUN's road is refused before the bridge.
  EXPECT_EQ(CallAndWait(0, "up", Map{{"controlURL", "http://c"}, {"useSystemTun", true}}),
            MethodResult::Error("helper_error", "helper daemon not enabled (SMAppService status 3)"));
  EXPECT_EQ(b.CallCount("upWithTUN"), 2u);

  b.SetAnswer("down", "qvnet.Close timed out after 8s; shutdown continuing in background");
  EXPECT_EQ(CallAndWait(0, "down"), MethodResult::Success({}));
  EXPECT_EQ(b.CallCount("down"), 1u);
}

TEST_F(DispatchFixture, AStateDirectoryOfAnotherUserIsRepairedBeforeTheStart) {
  auto r = std::make_shared<ForeignOwnerRepair>(*library);
  repair = r;
  EXPECT_EQ(CallAndWait(0, "up", Map{{"controlURL", "http://c"}}), MethodResult::Success({}));
  EXPECT_EQ(r->repaired, "/state/velmora");
  EXPECT_TRUE(r->repaired_before_bridge);
  EXPECT_EQ(Bridge().CallCount("upWithTUN"), 1u);
}

TEST_F(DispatchFixture, MethodsWithoutAnEngineCallAndUnknownNames) {
  EXPECT_EQ(CallAndWait(0, "platformHint", Map{{"x", 1}}), TextResult("linux"));
  for (const char* name : {"Status", "deviceId", "deviceName", "nosuch"}) {
    EXPECT_EQ(CallAndWait(0, name), MethodResult::NotImplemented()) << name;
  }
  EXPECT_EQ(CallAndWait(0, "performUpdate"), MethodResult::Error("bad_args", "stagingAppPath is required"));
  EXPECT_EQ(CallAndWait(0, "performUpdate", Map{{"stagingAppPath", "/tmp/new"}}),
            MethodResult::Error("unsupported", "In-app updates require macOS 13 or newer"));
  EXPECT_EQ(CallAndWait(0, "installSystemExtension"), TextResult(R"({"status":"submitting"})"));
  EXPECT_EQ(library->Creations(), 0);
}

TEST(ExtensionStatusJSON, EachReport) {
  using K = ExtensionStatus::Kind;
  EXPECT_EQ(ExtensionStatusJSON({K::kSubmitting, {}}), R"({"status":"submitting"})");
  EXPECT_EQ(ExtensionStatusJSON({K::kNeedsUserApproval, {}}), R"({"status":"needsUserApproval"})");
  EXPECT_EQ(ExtensionStatusJSON({K::kActivated, {}}), R"({"status":"activated"})");
  EXPECT_EQ(ExtensionStatusJSON({K::kError, "Unknown activation result"}),
            R"({"error":"Unknown activation result","status":"error"})");
}

TEST_F(DispatchFixture, DirectCallsOvertakeABlockedWindowWhoseLaterCallsWaitInOrder) {
  FakeBridge& b = Bridge();
  b.Hold("ping");
  auto ping = Call(0, "ping", Map{{"target", "100.64.0.9"}});
  PumpUntil([&] { return b.Holding("ping"); });
  auto peers = Call(0, "peers");
  auto logs = Call(0, "logs");
  for (const char* direct : {"status", "sftpCancel", "meshExecRead"}) {
    EXPECT_TRUE(CallAndWait(0, direct).kind == MethodResult::Kind::kSuccess) << direct;
  }
  // Another window's queue does not wait for window 0's.
  EXPECT_TRUE(CallAndWait(7, "selfStatus").kind == MethodResult::Kind::kSuccess);
  Settle();
  EXPECT_FALSE(ping->done);
  EXPECT_FALSE(peers->done);
  EXPECT_FALSE(logs->done);
  EXPECT_EQ(b.CallCount("peers"), 0u);

  b.Release("ping");
  PumpUntil([&] { return logs->done; });
  EXPECT_TRUE(ping->done && peers->done);
  std::vector<std::string> order;
  for (const auto& c : b.Calls()) {
    if (c.op == "ping" || c.op == "peers" || c.op == "logs") order.push_back(c.op);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ping", "peers", "logs"}));
}

TEST_F(DispatchFixture, ABlockedTransferDelaysNoWindowAndItsCancelOvertakesIt) {
  FakeBridge& b = Bridge();
  b.Hold("sftpDownload");
  auto download = Call(7, "sftpDownload", Map{{"transferId", "t1"}});
  PumpUntil([&] { return b.Holding("sftpDownload"); });
  EXPECT_TRUE(CallAndWait(7, "meshExecWrite", Map{{"sessionID", 1}}).kind == MethodResult::Kind::kSuccess);
  EXPECT_TRUE(CallAndWait(0, "sftpCancel", Map{{"transferId", "t1"}}).kind == MethodResult::Kind::kSuccess);
  EXPECT_FALSE(download->done);
  b.Release("sftpDownload");
  PumpUntil([&] { return download->done; });
}

TEST_F(DispatchFixture, StartsAndStopsKeepTheirOrder) {
  FakeBridge& b = Bridge();
  b.Hold("down");
  auto down = Call(0, "down");
  PumpUntil([&] { return b.Holding("down"); });
  auto up = Call(7, "up", Map{{"controlURL", "http://c"}});
  // Queued work of the same window still runs meanwhile.
  EXPECT_TRUE(CallAndWait(7, "peers").kind == MethodResult::Kind::kSuccess);
  Settle();
  EXPECT_EQ(b.CallCount("upWithTUN"), 0u);
  EXPECT_FALSE(up->done);
  b.Release("down");
  PumpUntil([&] { return up->done; });
  EXPECT_TRUE(down->done);
  EXPECT_EQ(up->result, MethodResult::Success({}));
  std::vector<std::string> order;
  for (const auto& c : b.Calls()) {
    if (c.op == "down" || c.op == "upWithTUN") order.push_back(c.op);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"down", "upWithTUN"}));
}

}  // namespace
}  // namespace velmora::core
