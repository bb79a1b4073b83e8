#include "app/bridge/halvern/halvern.h"

#include <gtest/gtest.h>

#include <QObject>

#include "app/bridge/halvern/desk_ops.h"
#include "app/bridge/halvern/network_ops.h"
#include "app/bridge/halvern/testing/error_kind.h"
#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/bridge/halvern/testing/scenarios.h"

namespace velmora::bridge {
namespace {

using testing::ErrorKind;
using testing::FakeChannelHost;
using testing::FakeReply;

struct ClientFixture : ::testing::Test {
  FakeChannelHost fake;

  ClientFixture() {
    fake.Open(0);
    Halvern::Attach(fake.host(), "https://control.test");
  }
  // Instances go before the host they call.
  ~ClientFixture() override { Halvern::Attach(nullptr, ""); }

  Halvern& client(int64_t token = 0) { return Halvern::instance(token); }

  // Starts an operation and runs the GUI thread until it completes.
  template <typename T>
  halvern::Result<T> Get(const std::function<void(Done<T>)>& start) {
    std::optional<halvern::Result<T>> got;
    int runs = 0;
    start([&](halvern::Result<T> r) {
      runs++;
      got = std::move(r);
    });
    fake.RunPending();
    EXPECT_EQ(runs, 1);
    if (!got) return halvern::Error::New("never completed");
    return std::move(*got);
  }
  halvern::Error GetError(const std::function<void(DoneError)>& start) {
    std::optional<halvern::Error> got;
    start([&](halvern::Error e) { got = e; });
    fake.RunPending();
    EXPECT_TRUE(got.has_value());
    return got.value_or(halvern::Error::New("never completed"));
  }

  // The argument map of the last call of method.
  channel::Value LastArgs(const std::string& method) {
    std::vector<testing::LoggedCall> calls = fake.CallsOf(method);
    EXPECT_FALSE(calls.empty()) << method;
    return calls.empty() ? channel::Value() : calls.back().arguments;
  }
};

using HalvernTest = ClientFixture;

TEST_F(HalvernTest, OneInstancePerTokenMadeOnFirstUseAndReleasedWithItsWindow) {
  fake.Open(7);
  Halvern& a = client(0);
  EXPECT_EQ(&a, &client(0));
  EXPECT_NE(&a, &client(7));
  EXPECT_EQ(client(7).token(), 7);
  Halvern::Release(7);
  EXPECT_EQ(client(7).token(), 7);
}

TEST_F(HalvernTest, SendsTheArgumentsTheHostReads) {
  fake.Script("openPortForward", {FakeReply::Text("{}")});
  (void)Get<PortForward>([&](auto done) { client().openPortForward("h", 22, std::nullopt, nullptr, done); });
  EXPECT_EQ(LastArgs("openPortForward"),
            (channel::Value(channel::Map{{"host", "h"}, {"port", 22}, {"localPort", {}}})));
  (void)Get<PortForward>([&](auto done) { client().openPortForward("h", 22, 8022, nullptr, done); });
  EXPECT_EQ(*LastArgs("openPortForward").Find("localPort"), channel::Value(8022));

  fake.Script("ping", {FakeReply::Text("{}")});
  (void)Get<PingResult>([&](auto done) { client().ping("t", std::nullopt, nullptr, done); });
  EXPECT_EQ(*LastArgs("ping").Find("timeoutMs"), channel::Value(5000));
  (void)Get<PingResult>([&](auto done) { client().ping("t", std::chrono::duration<double>(1.5), nullptr, done); });
  EXPECT_EQ(*LastArgs("ping").Find("timeoutMs"), channel::Value(1500));

  fake.Script("meshMsgSend", {FakeReply::Text("{}")});
  (void)Get<MeshMsgResult>([&](auto done) { client().meshMsgSend("h", "{\"m\":1}", nullptr, done); });
  EXPECT_EQ(*LastArgs("meshMsgSend").Find("timeoutMs"), channel::Value(5000));

  fake.Script("deskStreamConnect", {FakeReply::Text("{}")});
  (void)Get<DeskStreamSession>([&](auto done) { client().deskStreamConnect("p", "", 9, true, false, nullptr, done); });
  EXPECT_EQ(LastArgs("deskStreamConnect"),
            (channel::Value(channel::Map{{"peerID", "p"}, {"engineToken", 9}, {"muted", true}, {"viewOnly", false}})));
  (void)Get<DeskStreamSession>(
      [&](auto done) { client().deskStreamConnect("p", "{}", 9, true, false, nullptr, done); });
  EXPECT_EQ(*LastArgs("deskStreamConnect").Find("relayJSON"), channel::Value("{}"));

  fake.Script("deskStreamSendInput", {FakeReply::Text(R"({"ok":true})")});
  (void)Get<bool>([&](auto done) { client().deskStreamSetQuality(3, "high", nullptr, done); });
  EXPECT_EQ(*LastArgs("deskStreamSendInput").Find("msgJSON"), channel::Value(R"({"t":"ctl.quality","tier":"high"})"));
  (void)Get<bool>([&](auto done) { client().deskStreamSetMute(3, true, nullptr, done); });
  EXPECT_EQ(*LastArgs("deskStreamSendInput").Find("msgJSON"), channel::Value(R"({"t":"audio.mute","muted":true})"));

  fake.Script("up", {FakeReply::Null()});
  EXPECT_FALSE(GetError([&](auto done) { client().up("k", "atlas", true, nullptr, done); }));
  EXPECT_EQ(
      LastArgs("up"),
      (channel::Value(channel::Map{
          {"controlURL", "https://control.test"}, {"authKey", "k"}, {"hostname", "atlas"}, {"useSystemTun", true}})));
  fake.Script("status", {FakeReply::Null()});
  (void)Get<TunnelStatus>([&](auto done) { client().status(nullptr, done); });
  EXPECT_TRUE(LastArgs("status").IsNull());
}

TEST_F(HalvernTest, RemoteShellOptionsKeepTheirOrder) {
  fake.Script("meshExecOpenV2", {FakeReply::Text(R"({"sessionID":4,"resumed":true})")});
  fake.Script("meshExecOpen", {FakeReply::Text(R"({"sessionID":5})")});
  fake.Script("meshExecTerminate", {FakeReply::Text(R"({"ok":true})")});
  halvern::Result<MeshSessionResult> resumed = Get<MeshSessionResult>([&](auto done) {
    client().meshExecOpen({.host = "h", .resumeToken = "r1", .after = 42, .restore = true}, nullptr, done);
  });
  ASSERT_TRUE(resumed.ok());
  EXPECT_TRUE(resumed->resumed);
  EXPECT_EQ(
      LastArgs("meshExecOpenV2"),
      channel::Value(channel::Map{{"options", R"({"host":"h","cols":80,"rows":24,"timeoutMs":15000,)"
                                              R"("displayName":"","resumeToken":"r1","after":42,"restore":true})"}}));
  (void)Get<MeshSessionResult>([&](auto done) { client().meshExecOpen({.host = "h", .cols = 100}, nullptr, done); });
  EXPECT_EQ(LastArgs("meshExecOpen"),
            (channel::Value(channel::Map{{"host", "h"}, {"cols", 100}, {"rows", 24}, {"timeoutMs", 15000}})));
  (void)Get<MeshSessionResult>(
      [&](auto done) { client().meshExecOpen({.host = "h", .displayName = "me"}, nullptr, done); });
  EXPECT_EQ(*LastArgs("meshExecOpen").Find("displayName"), channel::Value("me"));
  EXPECT_FALSE(GetError([&](auto done) { client().meshExecTerminate("h", "r1", nullptr, done); }));
  EXPECT_EQ(LastArgs("meshExecTerminate"),
            channel::Value(channel::Map{{"options", R"({"host":"h","resumeToken":"r1","timeoutMs":15000})"}}));
}

TEST_F(HalvernTest, EmptyTokensMakeNoCall) {
  EXPECT_FALSE(GetError([&](auto done) { client().closePortForward("", nullptr, done); }));
  halvern::Result<std::string> r =
      Get<std::string>([&](auto done) { client().closeIngressForward("", nullptr, done); });
  EXPECT_EQ(*r, R"({"ok":false,"error":"empty token"})");
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(HalvernTest, ACompletionWhoseContextDiedNeverRuns) {
  fake.Script("status", {FakeReply::Held(channel::MethodResult::Success("{}"))});
  int runs = 0;
  auto* ctx = new QObject();
  client().status(ctx, [&runs](halvern::Result<TunnelStatus>) { runs++; });
  client().closePortForward("", ctx, [&runs](halvern::Error) { runs++; });
  auto* kept = new QObject();
  client().status(kept, [&runs](halvern::Result<TunnelStatus>) { runs += 10; });
  delete ctx;
  EXPECT_TRUE(fake.Release("status"));
  EXPECT_TRUE(fake.Release("status"));
  fake.RunPending();
  EXPECT_EQ(runs, 10);
  delete kept;
}

TEST_F(HalvernTest, CallsAfterTheWindowClosedFailAsChannelErrors) {
  fake.host()->Close(0);
  halvern::Result<TunnelStatus> r = Get<TunnelStatus>([&](auto done) { client().status(nullptr, done); });
  EXPECT_EQ(ErrorKind(r.error()), "Channel(embedded_error)");
}

// Streams.

TEST_F(HalvernTest, StatusStreamSkipsOtherTypesAndGoesOnAfterABadEvent) {
  std::vector<std::string> seen;
  Subscription s = client().statusStream([&seen](halvern::Result<TunnelStatus> r) {
    seen.push_back(r.ok() ? "state:" + std::to_string(static_cast<int>(r->state)) : ErrorKind(r.error()));
  });
  fake.RunPending();
  for (const char* ev : {R"({"type":"cursor","session":1})", R"({"type":"deskViewers"})",
                         R"({"type":"sftpTransfers","transfers":[]})", "x", R"({"state":"Running"})",
                         R"({"type":"status","state":"Stopped"})", "[1]", R"({"type":5,"state":"Error"})"}) {
    EXPECT_TRUE(fake.Emit(0, ev));
  }
  fake.EmitValue(0, channel::Value(5));
  fake.RunPending();
  EXPECT_EQ(seen, (std::vector<std::string>{"Format", "state:2", "state:0", "Type", "state:4", "Type"}));
}

TEST_F(HalvernTest, EachWindowListensOnceAndSeesEveryStatus) {
  fake.Open(7);
  std::vector<std::string> a, b;
  auto record = [](std::vector<std::string>& into) {
    return [&into](halvern::Result<TunnelStatus> r) { into.push_back(r.ok() ? r->hostname : "error"); };
  };
  Subscription a1 = client(0).statusStream(record(a));
  Subscription a2 = client(0).cursorStream([](halvern::Result<DeskStreamCursor>) {});
  Subscription b1 = client(7).statusStream(record(b));
  Subscription b2 = client(7).sftpTransfersStream([](const std::vector<SftpTransferProgress>&) {});
  fake.RunPending();
  EXPECT_EQ(fake.listens(0), 1);
  EXPECT_EQ(fake.listens(7), 1);
  fake.EmitAll(R"({"hostname":"one"})");
  fake.EmitAll(R"({"hostname":"two"})");
  fake.RunPending();
  EXPECT_EQ(a, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(b, a);
  a1.reset();
  EXPECT_EQ(fake.cancels(0), 0);
  a2.reset();
  EXPECT_EQ(fake.cancels(0), 1);
  b1 = Subscription();
  b2.reset();
  EXPECT_EQ(fake.cancels(7), 1);
  EXPECT_EQ(fake.listeners(), 0);
  // A later listener starts it again.
  Subscription again = client(0).statusStream(record(a));
  EXPECT_EQ(fake.listens(0), 2);
}

TEST_F(HalvernTest, ASubscriptionDroppedInsideItsOwnCallbackIsSafe) {
  std::optional<Subscription> self, other;
  int self_runs = 0, other_runs = 0;
  self = client().statusStream([&](halvern::Result<TunnelStatus>) {
    self_runs++;
    self.reset();   // destroys the subscription whose handler is running
    other.reset();  // and one not yet reached in this delivery
  });
  other = client().statusStream([&](halvern::Result<TunnelStatus>) { other_runs++; });
  fake.Emit(0, "{}");
  fake.Emit(0, "{}");
  fake.RunPending();
  EXPECT_EQ(self_runs, 1);
  EXPECT_EQ(other_runs, 0);
  EXPECT_EQ(fake.cancels(0), 1);
}

TEST_F(HalvernTest, SubscriptionsOutliveTheirReleasedClient) {
  Subscription s = client().statusStream([](halvern::Result<TunnelStatus>) {});
  EXPECT_EQ(fake.listens(0), 1);
  Halvern::Release(0);
  EXPECT_EQ(fake.cancels(0), 1);
  s.reset();
  EXPECT_EQ(fake.cancels(0), 1);
}

TEST_F(HalvernTest, CursorViewerAndTransferStreams) {
  testing::DeskSession(fake);
  std::vector<int64_t> cursor_x;
  std::vector<size_t> viewers, transfers;
  Subscription c = client().cursorStream([&](halvern::Result<DeskStreamCursor> r) {
    ASSERT_TRUE(r.ok());
    cursor_x.push_back(r->x);
  });
  Subscription v = client().deskViewersStream([&](halvern::Result<DeskViewersSnapshot> r) {
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->running);
    viewers.push_back(r->viewers.size());
  });
  Subscription t = client().sftpTransfersStream(
      [&](const std::vector<SftpTransferProgress>& list) { transfers.push_back(list.size()); });
  fake.Emit(0, testing::CursorEvent(1, 10, 20));
  fake.Emit(0, R"({"type":"deskViewers","viewers":[{"sessionId":1},{"sessionId":2}]})");
  fake.Emit(0, R"({"type":"sftpTransfers","transfers":[{"id":"a"}]})");
  fake.Emit(0, R"({"type":"sftpTransfers","transfers":7})");
  fake.Emit(0, R"({"state":"Running"})");
  fake.RunPending();
  EXPECT_EQ(cursor_x, std::vector<int64_t>{10});
  EXPECT_EQ(viewers, std::vector<size_t>{2});
  EXPECT_EQ(transfers, (std::vector<size_t>{1, 0}));
}

// Transfers with progress.

struct TransferFixture : ClientFixture {
  std::shared_ptr<testing::RemoteTree> tree = testing::RemoteFiles(fake);
  std::vector<int64_t> progress;

  void Upload(QObject* ctx, std::optional<SftpTransferResult>& out) {
    client().sftpUpload(
        "peer", "/local/a.txt", "/a.txt", "u1", 0, std::chrono::seconds(60),
        [this](const SftpTransferProgress& p) { progress.push_back(p.bytes); }, ctx,
        [&out](halvern::Result<SftpTransferResult> r) {
          ASSERT_TRUE(r.ok()) << r.error().Message();
          out = *r;
        });
  }
};

TEST_F(TransferFixture, ProgressListenerEndsWithEveryOutcome) {
  const int start = fake.listeners();
  std::optional<SftpTransferResult> result;
  Upload(nullptr, result);
  fake.RunPending();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->bytes, 10);
  EXPECT_EQ(progress, (std::vector<int64_t>{5, 10}));
  EXPECT_EQ(fake.listeners(), start);
  ASSERT_TRUE(tree->nodes.count("/a.txt"));

  for (FakeReply reply : {FakeReply::Error("embedded_error", "boom"), FakeReply::Text("{nope")}) {
    fake.Script("sftpDownload", {reply});
    std::optional<std::string> outcome;
    client().sftpDownload(
        "peer", "/a.txt", "/l", "d1", 0, std::chrono::seconds(60), nullptr, nullptr,
        [&outcome](halvern::Result<SftpTransferResult> r) { outcome = r.ok() ? r->error : ErrorKind(r.error()); });
    EXPECT_EQ(fake.listeners(), start + 1);
    fake.RunPending();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(*outcome == "Channel(embedded_error)" || outcome->starts_with("malformed sftp transfer payload: "))
        << *outcome;
    EXPECT_EQ(fake.listeners(), start);
  }
}

TEST_F(TransferFixture, AContextDestroyedMidTransferStopsProgressAndListening) {
  const int start = fake.listeners();
  tree->paused = true;
  auto* ctx = new QObject();
  std::optional<SftpTransferResult> result;
  Upload(ctx, result);
  fake.RunPending();
  EXPECT_EQ(progress, std::vector<int64_t>{5});
  EXPECT_EQ(fake.listeners(), start + 1);
  delete ctx;
  fake.EmitAll(R"({"type":"sftpTransfers","transfers":[{"id":"u1","bytes":7,"total":10}]})");
  halvern::Result<bool> cancelled = Get<bool>([&](auto done) { client().sftpCancel("u1", nullptr, done); });
  EXPECT_TRUE(*cancelled);
  fake.RunPending();
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(progress, std::vector<int64_t>{5});
  EXPECT_EQ(fake.listeners(), start);
}

TEST_F(TransferFixture, ACancelledTransferReportsIt) {
  tree->paused = true;
  std::optional<SftpTransferResult> result;
  Upload(nullptr, result);
  fake.RunPending();
  EXPECT_TRUE(*Get<bool>([&](auto done) { client().sftpCancel("u1", nullptr, done); }));
  fake.RunPending();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->cancelled);
  EXPECT_FALSE(result->ok);
}

TEST_F(TransferFixture, RemoteTreeOperations) {
  halvern::Result<SftpListResult> root = Get<SftpListResult>(
      [&](auto done) { client().sftpList("peer", "/", 0, std::chrono::seconds(5), nullptr, done); });
  ASSERT_TRUE(root.ok());
  ASSERT_EQ(root->entries.size(), 2u);
  EXPECT_TRUE(root->entries[0].dir);
  EXPECT_EQ(root->entries[1].name, "hello.txt");
  EXPECT_EQ(*LastArgs("sftpList").Find("timeoutMs"), channel::Value(5000));
  auto mkdir = [&](const char* path) {
    return Get<MaybeText>(
        [&](auto done) { client().sftpMkdir("peer", path, 0, std::chrono::seconds(5), nullptr, done); });
  };
  EXPECT_EQ(*mkdir("/new"), std::nullopt);
  EXPECT_EQ(*mkdir("/new"), MaybeText("exists: /new"));
  halvern::Result<SftpStatResult> st = Get<SftpStatResult>(
      [&](auto done) { client().sftpStat("peer", "/new", 0, std::chrono::seconds(5), nullptr, done); });
  EXPECT_TRUE(st->exists && st->dir);
  EXPECT_EQ(*Get<MaybeText>([&](auto done) {
    client().sftpRename("peer", "/nope", "/x", 0, std::chrono::seconds(5), nullptr, done);
  }),
            MaybeText("no such file"));
  EXPECT_EQ(*Get<MaybeText>([&](auto done) {
    client().sftpDelete("peer", "/new", true, 0, std::chrono::seconds(5), nullptr, done);
  }),
            std::nullopt);
}

// Scripted engines.

TEST_F(HalvernTest, NoBridgeAnswersReadAsTheFailureSectionsSay) {
  testing::NoBridge(fake);
  EXPECT_EQ(Get<TunnelStatus>([&](auto done) { client().status(nullptr, done); })->state, TunnelState::stopped);
  EXPECT_EQ(*Get<SelfStatus>([&](auto done) { client().selfStatus(nullptr, done); }), SelfStatus{});
  EXPECT_TRUE(Get<std::vector<PeerInfo>>([&](auto done) { client().peers(nullptr, done); })->empty());
  EXPECT_EQ(*Get<MaybeText>([&](auto done) { client().logout(nullptr, done); }), MaybeText("bridge unavailable"));
  EXPECT_EQ(*Get<std::optional<BridgeError>>([&](auto done) { client().setExitNode("n", nullptr, done); }),
            (BridgeError{"", "bridge unavailable"}));
  EXPECT_EQ(ErrorKind(Get<WakePeerResult>([&](auto done) { client().wakePeer("aa", nullptr, done); }).error()), "Type");
  halvern::Result<MeshExecReadResult> read =
      Get<MeshExecReadResult>([&](auto done) { client().meshExecRead(1, nullptr, done); });
  EXPECT_EQ(read->status, "exited");
  EXPECT_TRUE(read->eof);
  EXPECT_EQ(ErrorKind(GetError([&](auto done) { client().meshExecWrite(1, "", nullptr, done); })),
            "State(bridge unavailable)");
  EXPECT_EQ(Get<SftpListResult>([&](auto done) {
              client().sftpList("h", "/", 0, std::chrono::seconds(1), nullptr, done);
            })->error,
            "bridge unavailable");
  EXPECT_EQ(Get<SftpStatResult>([&](auto done) {
              client().sftpStat("h", "/", 0, std::chrono::seconds(1), nullptr, done);
            })->error,
            "bridge unavailable");
  EXPECT_FALSE(*Get<bool>([&](auto done) { client().sftpCancel("u", nullptr, done); }));
  EXPECT_EQ(Get<MeshSessionResult>([&](auto done) { client().meshExecOpen({.host = "h"}, nullptr, done); })->error,
            "bridge unavailable");
  EXPECT_EQ(*Get<ProxyStatus>([&](auto done) { client().stopProxy(nullptr, done); }), ProxyStatus{});
  EXPECT_EQ(Get<PortForward>([&](auto done) { client().openPortForward("h", 1, std::nullopt, nullptr, done); })->error,
            "bridge unavailable");
  EXPECT_EQ(*Get<ActiveForwardsSnapshot>([&](auto done) { client().activeForwards(nullptr, done); }),
            ActiveForwardsSnapshot{});
  EXPECT_EQ(Get<DeskStreamStatus>([&](auto done) { client().deskStreamStatus(nullptr, done); })->error,
            "bridge unavailable");
  EXPECT_FALSE(*Get<bool>([&](auto done) { client().deskStreamKick(1, nullptr, done); }));
  EXPECT_TRUE(Get<std::vector<DeskFileTransfer>>([&](auto done) {
                client().deskFileTransfersPoll(1, nullptr, done);
              })->empty());
  EXPECT_EQ(*Get<DeskClipboardPoll>([&](auto done) { client().deskStreamClipboardPoll(1, nullptr, done); }),
            DeskClipboardPoll{});
  EXPECT_EQ(*Get<std::optional<channel::Bytes>>([&](auto done) { client().deskStreamGrabFrame(1, nullptr, done); }),
            std::nullopt);
  EXPECT_EQ(
      *Get<std::optional<LocalClipboardImage>>([&](auto done) { client().readLocalClipboardImage(nullptr, done); }),
      std::nullopt);
  EXPECT_EQ(ErrorKind(GetError([&](auto done) { client().up("", "", false, nullptr, done); })),
            "Channel(embedded_error)");
  EXPECT_EQ(*Get<std::string>([&](auto done) { client().deviceId(nullptr, done); }), "");
}

TEST_F(HalvernTest, RunningNodeReadsAsTypedRecords) {
  testing::RunningNode(fake);
  std::vector<TunnelState> streamed;
  Subscription sub = client().statusStream([&](halvern::Result<TunnelStatus> r) { streamed.push_back(r->state); });
  fake.RunPending();
  EXPECT_EQ(streamed, std::vector<TunnelState>{TunnelState::running});  // the current status, at once
  halvern::Result<TunnelStatus> s = Get<TunnelStatus>([&](auto done) { client().status(nullptr, done); });
  EXPECT_EQ(s->state, TunnelState::running);
  EXPECT_EQ(s->dnsSuffix, "corv.example");
  halvern::Result<SelfStatus> self = Get<SelfStatus>([&](auto done) { client().selfStatus(nullptr, done); });
  EXPECT_EQ(self->uptime, std::chrono::hours(1));
  halvern::Result<std::vector<PeerInfo>> peers =
      Get<std::vector<PeerInfo>>([&](auto done) { client().peers(nullptr, done); });
  ASSERT_EQ(peers->size(), 3u);
  EXPECT_TRUE((*peers)[0].online);
  EXPECT_EQ((*peers)[0].relay, "");
  EXPECT_TRUE((*peers)[1].isShared);
  EXPECT_EQ((*peers)[1].shareId, 7);
  EXPECT_FALSE((*peers)[2].online);
  EXPECT_EQ(IsoOrEmpty((*peers)[2].lastSeen), "2026-12-01T08:30:00.123456Z");
  EXPECT_EQ((*peers)[2].macs.size(), 2u);
  std::optional<PeerInfo> own = findOwnedCurrentNode(*peers, "100.64.0.3", "22");
  EXPECT_FALSE(own.has_value());  // cedar has that address but is shared, and "22" is its id only
  EXPECT_EQ(findOwnedCurrentNode(*peers, "", "23")->hostname, "dune");
}

TEST_F(HalvernTest, TerminalEchoesAndResumes) {
  testing::Terminal(fake);
  halvern::Result<MeshSessionResult> open =
      Get<MeshSessionResult>([&](auto done) { client().meshExecOpen({.host = "h"}, nullptr, done); });
  ASSERT_TRUE(open.ok());
  EXPECT_TRUE(open->resumable);
  EXPECT_FALSE(GetError([&](auto done) { client().meshExecWrite(open->sessionID, "aGk=", nullptr, done); }));
  halvern::Result<MeshExecReadResult> read =
      Get<MeshExecReadResult>([&](auto done) { client().meshExecRead(open->sessionID, nullptr, done); });
  EXPECT_EQ(read->data, "aGk=");
  EXPECT_EQ(read->cursor, 2);
  EXPECT_EQ(read->status, "attached");
  EXPECT_FALSE(GetError([&](auto done) { client().meshExecClose(open->sessionID, nullptr, done); }));
  halvern::Result<MeshSessionResult> again = Get<MeshSessionResult>(
      [&](auto done) { client().meshExecOpen({.host = "h", .resumeToken = "resume-1", .after = 0}, nullptr, done); });
  EXPECT_TRUE(again->resumed);
  EXPECT_EQ(again->sessionID, open->sessionID);
  EXPECT_EQ(Get<MeshExecReadResult>([&](auto done) { client().meshExecRead(1, nullptr, done); })->data, "aGk=");
  EXPECT_EQ(Get<MeshExecReadResult>([&](auto done) { client().meshExecRead(9, nullptr, done); })->status, "not_found");
  EXPECT_FALSE(GetError([&](auto done) { client().meshExecTerminate("h", "resume-1", nullptr, done); }));
  EXPECT_EQ(ErrorKind(GetError([&](auto done) { client().meshExecTerminate("h", "resume-1", nullptr, done); })),
            "State(unknown session)");
}

TEST_F(HalvernTest, DeskSessionConnectsAndTracksTransfers) {
  testing::DeskSession(fake);
  EXPECT_FALSE(GetError([&](auto done) { client().attachDeskEngine(0, nullptr, done); }));
  halvern::Result<DeskStreamSession> s =
      Get<DeskStreamSession>([&](auto done) { client().deskStreamConnect("p", "", 0, false, false, nullptr, done); });
  EXPECT_EQ(s->textureId, 42);
  EXPECT_EQ(s->displays.size(), 1u);
  EXPECT_EQ(Get<DeskStreamCursor>([&](auto done) { client().deskStreamCursor(1, 7, nullptr, done); })->data, "");
  EXPECT_NE(Get<DeskStreamCursor>([&](auto done) { client().deskStreamCursor(1, 0, nullptr, done); })->data, "");
  EXPECT_EQ(Get<DeskStreamStats>([&](auto done) { client().deskStreamStats(1, nullptr, done); })->rtt, 12);
  halvern::Result<DeskFileSendResult> sent = Get<DeskFileSendResult>(
      [&](auto done) { client().deskFileSend(1, R"(["/tmp/a.txt","/tmp/b.txt"])", nullptr, done); });
  EXPECT_EQ(sent->ids, (std::vector<std::string>{"t1", "t2"}));
  halvern::Result<std::vector<DeskFileTransfer>> polled =
      Get<std::vector<DeskFileTransfer>>([&](auto done) { client().deskFileTransfersPoll(1, nullptr, done); });
  DeskTransferList shown = upsertDeskTransfers(nullptr, *polled);
  ASSERT_EQ(shown->size(), 2u);
  EXPECT_TRUE((*shown)[1].isTerminal());
}

}  // namespace
}  // namespace velmora::bridge
