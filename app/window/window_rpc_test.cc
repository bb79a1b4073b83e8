/*
 * Exercises the window RPC handlers as a child window would, with the engine played by a fake
 * channel host. The fixture registers the handlers on the hub, a test scripts the fake's answers,
 * and a call through the hub is pumped until its reply lands. Checks then look at both ends: the
 * reply the caller got and the arguments the fake logged. Later tests put the child windows' back
 * ends in front of the same hub, and some swap a channel's handler midway, which changes what the
 * rest of that test talks to.
 */
#include "app/window/window_rpc.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/state/messages_store.h"
#include "app/util/pref_store.h"
#include "app/window/rpc_backends.h"
#include "app/window/window_test_util.h"

namespace velmora::window {
namespace {

using bridge::testing::FakeReply;
using channel::Map;
using channel::MethodResult;
using channel::Value;

struct WindowRpcTest : WindowFixture {
  // The base fixture has already opened the fake's tokens and attached it to `Halvern` when this
  // body runs, so instance(0) has an engine to call.
  WindowRpcTest() {
    RegisterFileBrowserRpcHandler(hub, windows, bridge::Halvern::instance(0));
    RegisterSshRpcHandler(hub, bridge::Halvern::instance(0));
    // A fixed area keeps the answer independent of the offscreen screen: a 1080-high screen less a
    // 25-high strip at the top leaves 1055.
    RegisterShellRpcHandler(hub, [] { return WorkArea{0, 25, 1920, 1055, 1920, 1080}; });
  }

  // Makes the asynchronous channel look synchronous: the reply fills `got` while both queues are
  // pumped. Without a reply within the guard the test fails here, and an error result stands in so
  // that the caller can go on reading a result.
  MethodResult Call(const std::string& channel, const std::string& method, Value args = Map{}) {
    std::optional<MethodResult> got;
    hub.Invoke(channel, {method, std::move(args)}, [&](const MethodResult& r) { got = r; });
    EXPECT_TRUE(PumpUntil([&] { return got.has_value(); })) << method;
    return got.value_or(MethodResult::Error("test", "no reply"));
  }
  // The arguments of the latest logged call, as the engine side saw them. With no such call it
  // fails the test and returns an empty value, since back() on an empty vector is undefined.
  Value LastArgs(const std::string& method) {
    std::vector<bridge::testing::LoggedCall> calls = fake.CallsOf(method);
    EXPECT_FALSE(calls.empty()) << method;
    return calls.empty() ? Value() : calls.back().arguments;
  }
  // A child window that records the progress pushes it receives.
  int64_t ChildRecordingPushes(std::vector<std::string>& got) {
    const int64_t id = host->OpenChild();
    // The vector is held by reference, so it has to stay alive for as long as pushes can arrive at
    // this window.
    windows.SetMethodHandler(id, [&got](const channel::MethodCall& call, channel::Reply reply) {
      // A push carries its progress as one JSON string; an argument of another kind would make As
      // return null here.
      got.push_back(*call.arguments.As<std::string>());
      reply.Success({});
    });
    return id;
  }
};

TEST_F(WindowRpcTest, DefaultsOfTimeoutPortAndTerminalSize) {
  fake.Script("sftpList", {FakeReply::Text(R"({"ok":true,"path":"/","parent":"","entries":[]})")});
  fake.Script("sftpDownload", {FakeReply::Text(R"({"ok":true,"bytes":3,"path":"/tmp/x"})")});
  fake.Script("meshExecOpen", {FakeReply::Text(R"({"sessionID":7})")});
  const MethodResult list = Call(kFileBrowserRpc, "sftpList", Map{{"host", "h"}, {"remotePath", "/"}});
  ASSERT_EQ(list.kind, MethodResult::Kind::kSuccess);
  // The listing crosses the channel as JSON text and is parsed again here, while meshExecOpen
  // below answers a map.
  EXPECT_EQ(bridge::SftpListResult::fromJson(*list.value.As<std::string>()).ok, true);
  // The request named no limit, so the short default applies; the literal makes a changed constant
  // show up as a failure.
  EXPECT_EQ(channel::Int64(LastArgs("sftpList"), "timeoutMs"), 15000);
  // The fallback of -1 tells an absent port from one sent as 0; the handler has to send the 0.
  EXPECT_EQ(channel::Int64(LastArgs("sftpList"), "port", -1), 0);

  Call(kFileBrowserRpc, "sftpDownload",
       Map{{"host", "h"}, {"remotePath", "/a"}, {"localPath", "/tmp/x"}, {"transferId", "t1"}});
  EXPECT_EQ(channel::Int64(LastArgs("sftpDownload"), "timeoutMs"), 60000);
  EXPECT_EQ(channel::Int64(LastArgs("sftpDownload"), "port", -1), 0);

  const MethodResult open = Call(kSshRpc, "meshExecOpen", Map{{"host", "h"}});
  ASSERT_EQ(open.kind, MethodResult::Kind::kSuccess);
  EXPECT_EQ(channel::Int64(open.value, "sessionID"), 7);
  // The scripted reply holds just a sessionID, so "ok" is added on the way back.
  EXPECT_TRUE(channel::Bool(open.value, "ok"));
  EXPECT_EQ(channel::Int64(LastArgs("meshExecOpen"), "cols"), 80);
  EXPECT_EQ(channel::Int64(LastArgs("meshExecOpen"), "rows"), 24);
}

TEST_F(WindowRpcTest, ProgressReachesOnlyTheWindowThatAskedAndNoneWithoutWindowId) {
  std::vector<std::string> first, second;
  const int64_t a = ChildRecordingPushes(first);
  ChildRecordingPushes(second);
  // The progress is emitted inside the call, before its result is returned, as for a transfer
  // still under way.
  fake.On("sftpUpload", [this](const bridge::testing::LoggedCall&) {
    fake.EmitAll(R"({"type":"sftpTransfers","transfers":[{"id":"t1","op":"upload","bytes":5,"total":10}]})");
    return FakeReply::Text(R"({"ok":true,"bytes":10})");
  });
  Call(kFileBrowserRpc, "sftpUpload",
       Map{{"host", "h"}, {"localPath", "/l"}, {"remotePath", "/r"}, {"transferId", "t1"}});
  // That nothing arrives cannot be waited for, so queued work gets a number of turns before the
  // check.
  Settle();
  EXPECT_TRUE(first.empty() && second.empty()) << "no windowId, no pushes";

  // The same transfer again, differing only in "windowId", which travels as a decimal string.
  Call(kFileBrowserRpc, "sftpUpload",
       Map{{"host", "h"}, {"localPath", "/l"}, {"remotePath", "/r"}, {"transferId", "t1"},
           {"windowId", std::to_string(a)}});
  ASSERT_TRUE(PumpUntil([&] { return !first.empty(); }));
  Settle();
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(bridge::SftpTransferProgress::fromJson(first.front())->bytes, 5);
}

TEST_F(WindowRpcTest, UnknownMethodsAndMissingArguments) {
  // One unknown method per channel comes first, each with its channel's own wording. The rest show
  // how arguments are judged: the text "7" is not converted to a session number, and arguments
  // that are no map at all are reported as the first required one, host, being missing.
  struct Case {
    const char* channel;
    const char* method;
    Value args;
    std::string message;
  } cases[] = {
      {kFileBrowserRpc, "sftpChmod", Map{}, "Unknown RPC method: sftpChmod"},
      {kSshRpc, "meshExecFork", Map{}, "Unknown SSH RPC method: meshExecFork"},
      {kShellRpc, "getScreens", Map{}, "Unknown shell RPC method: getScreens"},
      {kFileBrowserRpc, "sftpList", Map{{"host", "h"}}, "missing or invalid argument: remotePath"},
      {kSshRpc, "meshExecWrite", Map{{"sessionID", "7"}, {"data", "x"}}, "missing or invalid argument: sessionID"},
      {kSshRpc, "meshExecOpen", Value("not a map"), "missing or invalid argument: host"},
  };
  for (Case& c : cases) {
    const MethodResult r = Call(c.channel, c.method, c.args);
    EXPECT_EQ(r.kind, MethodResult::Kind::kError) << c.method;
    EXPECT_EQ(r.message, c.message);
  }
}

TEST_F(WindowRpcTest, OutcomesWorkAreaAndRename) {
  fake.Script("sftpRename", {FakeReply::Text(R"({"ok":true})")});
  fake.Script("sftpMkdir", {FakeReply::Text(R"({"ok":false})")});
  fake.Script("sftpCancel", {FakeReply::Error("boom", "no")});
  EXPECT_TRUE(channel::Bool(Call(kFileBrowserRpc, "sftpRename",
                                 Map{{"host", "h"}, {"oldPath", "/a/x"}, {"newPath", "/a/y"}}).value, "ok"));
  EXPECT_EQ(channel::Text(LastArgs("sftpRename"), "oldPath"), "/a/x");
  EXPECT_EQ(channel::Text(LastArgs("sftpRename"), "newPath"), "/a/y");
  const MethodResult mk = Call(kFileBrowserRpc, "sftpMkdir", Map{{"host", "h"}, {"remotePath", "/d"}});
  // The scripted failure brings no text of its own, so the message is built from the method's
  // name.
  EXPECT_EQ(channel::Text(mk.value, "error"), "sftpMkdir failed");
  // The engine's error "boom" reaches the caller as the plain value false.
  EXPECT_EQ(Call(kFileBrowserRpc, "sftpCancel", Map{{"transferId", "t"}}).value, Value(false));
  const MethodResult area = Call(kShellRpc, "getPrimaryWorkArea");
  // The area's fields are doubles and arrive as such, hence 25.0 and not 25.
  EXPECT_EQ(*area.value.Find("visY"), Value(25.0));
  EXPECT_EQ(*area.value.Find("sizeHeight"), Value(1080.0));
}

// The back ends of the child windows, against the main window's handlers.
TEST_F(WindowRpcTest, BackEndsTrackTheirTransfersAndTurnFailuresIntoResults) {
  const int64_t id = host->OpenChild();
  MultiWindowBackend files(hub, windows, id);
  fake.On("sftpDownload", [this](const bridge::testing::LoggedCall&) {
    // The id has to equal the "t9" passed to sftpDownload below, by which the back end finds the
    // progress callback.
    fake.EmitAll(R"({"type":"sftpTransfers","transfers":[{"id":"t9","op":"download","bytes":4,"total":8}]})");
    return FakeReply::Text(R"({"ok":true,"bytes":8,"path":"/tmp/f"})");
  });
  std::vector<int64_t> seen;
  std::optional<bridge::SftpTransferResult> result;
  files.sftpDownload("h", "/tmp/f", [&](const bridge::SftpTransferProgress& p) { seen.push_back(p.bytes); }, "/r",
                     "t9", [&](bridge::SftpTransferResult r) { result = r; });
  // Checked before any pumping: the transfer is tracked as soon as the call returns, so early
  // progress finds its callback.
  EXPECT_EQ(files.tracked(), 1u);
  ASSERT_TRUE(PumpUntil([&] { return result.has_value(); }));
  Settle();
  EXPECT_TRUE(result->ok);
  // Just the one push of 4 bytes; the final 8 come with the result and not as progress.
  EXPECT_EQ(seen, std::vector<int64_t>{4});
  EXPECT_EQ(files.tracked(), 0u);

  // A reply that is a list: the failure result.
  hub.SetHandler(kFileBrowserRpc, [](const channel::MethodCall&, channel::Reply reply) {
    reply.Success(channel::List{1, 2});
  });
  std::optional<bridge::SftpListResult> list;
  // The outer optional says whether the callback ran, the inner one holds the error and is empty
  // after a successful delete.
  std::optional<std::optional<std::string>> deleted;
  files.sftpList("h", "/", [&](bridge::SftpListResult r) { list = r; });
  files.sftpDelete("h", false, "/x", [&](std::optional<std::string> e) { deleted = e; });
  ASSERT_TRUE(PumpUntil([&] { return list.has_value() && deleted.has_value(); }));
  EXPECT_FALSE(list->ok);
  // rfind with position 0 is a prefix test: it gives 0 only if the text starts with the prefix.
  EXPECT_EQ(list->error.rfind("RPC error: ", 0), 0u) << list->error;
  EXPECT_EQ(deleted->value_or("").rfind("RPC error: ", 0), 0u);

  hub.SetHandler(kSshRpc, [](const channel::MethodCall&, channel::Reply reply) { reply.Error("x", "down"); });
  SshIpcBackend shell(hub);
  std::optional<bridge::MeshExecReadResult> read;
  std::optional<halvern::Error> wrote;
  shell.meshExecRead(3, [&](bridge::MeshExecReadResult r) { read = r; });
  shell.meshExecWrite("ls\n", 3, [&](halvern::Error e) { wrote = e; });
  ASSERT_TRUE(PumpUntil([&] { return read.has_value() && wrote.has_value(); }));
  // A failed read is an ordinary result with a fixed text and the status "disconnected"; the
  // channel's own "down" is not passed on.
  EXPECT_EQ(read->error, "RPC error");
  EXPECT_EQ(read->status, "disconnected");
  EXPECT_TRUE(static_cast<bool>(*wrote)) << "a write's error reaches the page";
}

TEST_F(WindowRpcTest, AFileMessageOfAChildLandsInTheMainWindowsStore) {
  auto prefs = std::make_shared<util::MemoryPrefStore>();
  std::unique_ptr<state::PersistedMessagesStore> store = state::PersistedMessagesStore::load(prefs);
  // Registers again, this time with a store, in place of the fixture's handler, which has none and
  // would refuse the record. The handler gets a raw pointer, so the store must outlive the calls.
  RegisterFileBrowserRpcHandler(hub, windows, bridge::Halvern::instance(0), store.get());
  MultiWindowBackend files(hub, windows, host->OpenChild());
  state::FileMessage m;
  m.id = "sftp-dl:1714555800250000:/docs/a.txt";
  m.peerId = "node-b";
  m.name = "a.txt";
  m.size = 12;
  m.kind = state::MessageKind::saved;
  m.ts = util::Timestamp{1'714'555'800'250'000, false};
  std::optional<state::FileMessage> answered;
  files.addFileMessage(m, [&](state::FileMessage stored) { answered = stored; });
  ASSERT_TRUE(PumpUntil([&] { return answered.has_value(); }));
  ASSERT_EQ(store->all().size(), 1u);
  EXPECT_EQ(store->all()[0].id, m.id);
  EXPECT_EQ(answered->id, m.id);
  // A map the store cannot read is refused: the child keeps its record.
  const MethodResult refused = Call(kFileBrowserRpc, "addFileMessage", Map{{"id", "x"}});
  // A refusal is a successful reply with an empty map, not a channel error, so a caller has to
  // look at the map.
  ASSERT_EQ(refused.kind, MethodResult::Kind::kSuccess);
  ASSERT_NE(refused.value.As<Map>(), nullptr);
  EXPECT_TRUE(refused.value.As<Map>()->empty());
  EXPECT_EQ(store->all().size(), 1u);
}

}  // namespace
}  // namespace velmora::window
