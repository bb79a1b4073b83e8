#include "app/state/message_flow.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/services/api_error.h"
#include "app/state/message_sender.h"
#include "app/state/text_payload.h"
#include "app/util/test_wait.h"
#include "base/error.h"
#include "host/testing/temp_dir.h"

namespace velmora::state {
namespace {

using bridge::testing::FakeChannelHost;
using bridge::testing::FakeReply;
using bridge::testing::LoggedCall;
using util::MemoryPrefStore;
using util::Pending;
using util::Timestamp;
using util::Unit;

constexpr int64_t kToken = 41;
constexpr int64_t kSentAt = 1'714'555'800'250'000;  // 2024-05-01T09:30:00.250Z

std::string Arg(const LoggedCall& call, const char* key) {
  const channel::Value* v = call.arguments.Find(key);
  const std::string* s = v != nullptr ? v->As<std::string>() : nullptr;
  return s != nullptr ? *s : "";
}

// The peers, all online; the i-th has the address 100.64.0.<i+1>.
std::string Peers(const std::vector<std::string>& onlineIds) {
  util::Json list = util::Json::array();
  for (size_t i = 0; i < onlineIds.size(); ++i) {
    list.push_back({{"id", onlineIds[i]}, {"online", true}, {"ipv4", "100.64.0." + std::to_string(i + 1)}});
  }
  return util::DumpJson(list);
}

std::string Drained(const std::vector<std::pair<std::string, std::string>>& fromAndPayload) {
  util::Json list = util::Json::array();
  for (const auto& item : fromAndPayload) {
    list.push_back({{"payload", item.second}, {"fromId", item.first}, {"fromName", item.first + "-name"}});
  }
  return util::DumpJson(list);
}

std::string Offered(const std::vector<std::string>& names) {
  util::Json list = util::Json::array();
  for (const std::string& name : names) {
    list.push_back({{"name", name}, {"size", 10}, {"senderId", "pA"}, {"senderHost", name == "anon" ? "" : "A"}});
  }
  return util::DumpJson(list);
}

class MessageFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge::Halvern::Attach(fake_.host(), "http://control.test");
    fake_.Open(kToken);
    fake_.Script("meshMsgSend", {FakeReply::Text(R"({"ok":true,"durationMs":3})")});
    fake_.Script("corvdropSend", {FakeReply::Text(R"({"ok":true})")});
    prefs_ = AppPrefs::load(prefStore_);
    store_ = PersistedMessagesStore::load(prefStore_, [this] { return now_; });
    flow_ = std::make_unique<MeshMessageFlow>(
        bridge(), *store_, *prefs_,
        [this](const std::string& id) {
          deleted_.push_back(id);
          return Pending<Unit>::Ready(deleteOutcome_);
        },
        (tmp_ / "docs").string());
    flow_->setCountsChanged([this] { ++countChanges_; });
  }
  void TearDown() override {
    flow_.reset();
    bridge::Halvern::Attach(nullptr, "");
  }

  bridge::Halvern& bridge() { return bridge::Halvern::instance(kToken); }
  void Pump() {
    for (int i = 0; i < 20; ++i) {
      fake_.RunPending();
      util::RunQueued();
    }
  }
  template <typename T>
  halvern::Result<T> Run(const Pending<T>& p) {
    for (int i = 0; i < 200 && !p.done(); ++i) Pump();
    EXPECT_TRUE(p.done());
    return p.done() ? *p.outcome() : halvern::Result<T>(util::ErrGuardGone());
  }
  std::vector<FileMessage> Kind(MessageKind kind) const {
    std::vector<FileMessage> out;
    for (const FileMessage& m : store_->all()) {
      if (m.kind == kind) out.push_back(m);
    }
    return out;
  }

  FakeChannelHost fake_;
  hosttest::TempDir tmp_{"message-flow"};
  std::shared_ptr<MemoryPrefStore> prefStore_ = std::make_shared<MemoryPrefStore>();
  std::unique_ptr<AppPrefs> prefs_;
  Timestamp now_{kSentAt};
  std::unique_ptr<PersistedMessagesStore> store_;
  std::unique_ptr<MeshMessageFlow> flow_;
  std::vector<std::string> deleted_;
  halvern::Result<Unit> deleteOutcome_ = Unit();
  int countChanges_ = 0;
};

TEST(TextPayloadTest, IdsAndWireForm) {
  EXPECT_EQ(_newMsgId(1'700'000'000'000'000), "mgqll7vatq8-o5eonf");
  EXPECT_EQ(TextPayload("m1", "two\nlines", Timestamp{kSentAt}),
            R"({"v":1,"msgId":"m1","type":"text","text":"two\nlines","ts":"2024-05-01T09:30:00.250Z"})");
  const ReceivedText back = DecodeTextPayload(TextPayload("m1", "hi", Timestamp{kSentAt + 7}));
  EXPECT_EQ(back.text, "hi");
  EXPECT_EQ(back.msgId, "m1");
  EXPECT_EQ(back.sentAt, Timestamp{kSentAt + 7});
  // Anything else is the text itself, never a copy of another.
  for (const std::string payload : {"plain words", "[1,2]", R"({"msgId":5})", "\"quoted\""}) {
    const ReceivedText whole = DecodeTextPayload(payload);
    EXPECT_EQ(whole.text, payload);
    EXPECT_EQ(whole.msgId, "");
  }
  const ReceivedText partial = DecodeTextPayload(R"({"text":"t","msgId":"m","ts":"soon"})");
  EXPECT_EQ(partial.text, "t");
  EXPECT_FALSE(partial.sentAt);
}

TEST_F(MessageFlowTest, SendTextRecordsThenDelivers) {
  const auto sent = Run(sendText(bridge(), *store_, true, "100.64.0.9", "pB", "Bee", "hi"));
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->status, MessageStatus::sent);
  EXPECT_EQ(sent->id, "send:pB:" + std::to_string(kSentAt));
  EXPECT_EQ(sent->msgId, _newMsgId(kSentAt));
  EXPECT_EQ(store_->all().at(0).status, MessageStatus::sent);
  const auto calls = fake_.CallsOf("meshMsgSend");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Arg(calls[0], "host"), "100.64.0.9");
  EXPECT_EQ(Arg(calls[0], "jsonPayload"), TextPayload(sent->msgId, "hi", Timestamp{kSentAt}));

  // Refused or offline: stays pending, offline without a call.
  fake_.Script("meshMsgSend", {FakeReply::Text(R"({"ok":false,"error":"no route"})")});
  now_.micros += 1;
  EXPECT_EQ(Run(sendText(bridge(), *store_, true, "h", "pB", "Bee", "again"))->status, MessageStatus::pending);
  now_.micros += 1;
  EXPECT_EQ(Run(sendText(bridge(), *store_, false, "h", "pB", "Bee", "later"))->status, MessageStatus::pending);
  EXPECT_EQ(fake_.CallsOf("meshMsgSend").size(), 2u);
}

TEST_F(MessageFlowTest, SendFileOutcomes) {
  struct Case {
    const char* name;
    bool online;
    std::optional<FakeReply> reply;
    MessageStatus status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"delivered", true, FakeReply::Text(R"({"ok":true})"), MessageStatus::sent, ""},
      {"refused", true, FakeReply::Text(R"({"ok":false,"error":"peer busy"})"), MessageStatus::failed, "peer busy"},
      {"raised", true, FakeReply::Error("boom", "engine gone"), MessageStatus::failed, ""},
      {"offline", false, std::nullopt, MessageStatus::pending, ""},
  };
  for (const Case& c : cases) {
    if (c.reply) fake_.Script("corvdropSend", {*c.reply});
    now_.micros += 1;
    const size_t before = fake_.CallsOf("corvdropSend").size();
    const auto sent = Run(sendFile(bridge(), *store_, "a.bin", "/src/a.bin", 42, c.online, "pB", "Bee", "pB"));
    ASSERT_TRUE(sent.ok()) << c.name;
    EXPECT_EQ(sent->status, c.status) << c.name;
    EXPECT_EQ(store_->all().back().status, c.status) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(sent->error, c.error) << c.name;
    }
    EXPECT_EQ(sent->error.empty(), c.status != MessageStatus::failed) << c.name;
    EXPECT_EQ(sent->sourcePath, "/src/a.bin");
    EXPECT_EQ(fake_.CallsOf("corvdropSend").size(), before + (c.online ? 1 : 0)) << c.name;
  }
}

TEST_F(MessageFlowTest, BroadcastAnswersTheFinalRecords) {
  fake_.Script("meshMsgSend", {FakeReply::Text(R"({"ok":true})"), FakeReply::Text(R"({"ok":false,"error":"x"})")});
  const auto records = Run(broadcastText(
      bridge(), *store_, {{"h1", "p1", "One", true}, {"h2", "p2", "Two", true}, {"h3", "p3", "Three", false}}, "all"));
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].status, MessageStatus::sent);
  EXPECT_EQ((*records)[1].status, MessageStatus::pending);
  EXPECT_EQ((*records)[2].status, MessageStatus::pending);
  EXPECT_EQ(fake_.CallsOf("meshMsgSend").size(), 2u);
}

TEST_F(MessageFlowTest, OfflineTextIsResentOnceWithItsIdWhenThePeerComesOnline) {
  const auto queued = Run(sendText(bridge(), *store_, false, "", "pB", "Bee", "while away"));
  ASSERT_TRUE(queued.ok());
  std::ofstream(tmp_ / "f.bin") << "x";
  now_.micros += 1;
  ASSERT_TRUE(Run(sendFile(bridge(), *store_, "f.bin", (tmp_ / "f.bin").string(), 1, false, "pB", "Bee", "pB")).ok());
  now_.micros += 1;
  ASSERT_TRUE(Run(sendFile(bridge(), *store_, "gone.bin", (tmp_ / "gone.bin").string(), 1, false, "pB", "Bee", "pB")).ok());
  fake_.Script("peers", {FakeReply::Text(Peers({"pA"})), FakeReply::Text(Peers({"pA", "pB"}))});
  flow_->resendPending();  // the first look only learns who is online
  Pump();
  EXPECT_TRUE(fake_.CallsOf("meshMsgSend").empty());
  flow_->resendPending();
  Pump();
  const auto texts = fake_.CallsOf("meshMsgSend");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(Arg(texts[0], "host"), "100.64.0.2");
  EXPECT_EQ(Arg(texts[0], "jsonPayload"), TextPayload(queued->msgId, "while away", *queued->sentTs));
  ASSERT_EQ(fake_.CallsOf("corvdropSend").size(), 1u);
  EXPECT_EQ(Arg(fake_.CallsOf("corvdropSend")[0], "fileName"), "f.bin");
  const auto& all = store_->all();
  EXPECT_EQ(all[0].status, MessageStatus::sent);
  EXPECT_EQ(all[1].status, MessageStatus::sent);
  EXPECT_EQ(all[2].status, MessageStatus::failed);
  EXPECT_EQ(all[2].error, "source file no longer available");
  // Still online: nothing is tried again.
  flow_->resendPending();
  Pump();
  EXPECT_EQ(fake_.CallsOf("meshMsgSend").size(), 1u);
  EXPECT_EQ(fake_.CallsOf("peers").size(), 3u);
}

TEST_F(MessageFlowTest, ATextForTheOnlyPeerIsResentWhenItReturnsFromOffline) {
  fake_.Script("peers", {FakeReply::Text(Peers({"pB"})), FakeReply::Text(Peers({})), FakeReply::Text(Peers({"pB"}))});
  flow_->resendPending();
  Pump();
  ASSERT_TRUE(Run(sendText(bridge(), *store_, false, "", "pB", "Bee", "while away")).ok());
  flow_->resendPending();  // nobody online
  Pump();
  EXPECT_TRUE(fake_.CallsOf("meshMsgSend").empty());
  flow_->resendPending();
  Pump();
  EXPECT_EQ(fake_.CallsOf("meshMsgSend").size(), 1u);
  EXPECT_EQ(store_->all().back().status, MessageStatus::sent);
}

TEST_F(MessageFlowTest, DrainStoresTextsAndDropsCopies) {
  const std::string payload = TextPayload("m-1", "hello", Timestamp{kSentAt - 5});
  fake_.Script("meshMsgDrain", {FakeReply::Text(Drained({{"pA", payload},
                                                         {"pA", "plain words"},
                                                         {"pA", "more words"},
                                                         {"", "nobody"},
                                                         {"pA", payload}})),
                                FakeReply::Text(Drained({{"pB", payload}}))});
  flow_->drain(1);
  Pump();
  ASSERT_EQ(store_->all().size(), 3u);
  const FileMessage& first = store_->all()[0];
  EXPECT_EQ(first.text, "hello");
  EXPECT_EQ(first.msgId, "m-1");
  EXPECT_EQ(first.sentTs, Timestamp{kSentAt - 5});
  EXPECT_EQ(first.peerLabel, "pA-name");
  EXPECT_EQ(first.ts, Timestamp{kSentAt});
  EXPECT_EQ(first.direction, MessageDirection::receive);
  EXPECT_EQ(store_->all()[1].text, "plain words");
  EXPECT_EQ(store_->all()[1].msgId, "");
  EXPECT_EQ(store_->all()[2].text, "more words");  // its own id, not a replacement
  flow_->drain(1);  // the same document drains once
  Pump();
  EXPECT_EQ(fake_.CallsOf("meshMsgDrain").size(), 1u);
  flow_->drain(2);  // a copy sent again, from anyone, is dropped
  Pump();
  EXPECT_EQ(store_->all().size(), 3u);
}

TEST_F(MessageFlowTest, TextArrivingMidDrainIsStoredWithoutAnotherStatus) {
  fake_.Script("meshMsgDrain", {FakeReply::Held(channel::MethodResult::Success(std::string(Drained({{"pA", "one"}})))),
                                FakeReply::Text(Drained({{"pA", "two"}}))});
  flow_->drain(1);
  Pump();
  flow_->drain(2);  // the engine's document for the second text, while the first drain waits
  flow_->drain(3);
  Pump();
  EXPECT_EQ(fake_.CallsOf("meshMsgDrain").size(), 1u);
  ASSERT_TRUE(fake_.Release("meshMsgDrain"));
  Pump();
  EXPECT_EQ(fake_.CallsOf("meshMsgDrain").size(), 2u);  // one more pass, for the newest
  ASSERT_EQ(store_->all().size(), 2u);
  EXPECT_EQ(store_->all()[1].text, "two");
}

TEST_F(MessageFlowTest, DrainFailureKeepsTheInboxForTheNextDocument) {
  fake_.Script("meshMsgDrain", {FakeReply::Error("x", "engine busy"), FakeReply::Text(Drained({{"pA", "late"}}))});
  flow_->drain(4);
  Pump();
  flow_->drain(4);  // the failed run did not count as drained
  Pump();
  ASSERT_EQ(store_->all().size(), 1u);
  EXPECT_EQ(store_->all()[0].text, "late");
}

TEST_F(MessageFlowTest, IncomingCountPrimesThenRaisesTheBadge) {
  fake_.Script("corvdropIncoming", {FakeReply::Text(Offered({"a", "b", "c"})),
                                    FakeReply::Text(Offered({"a", "b", "c", "anon"})), FakeReply::Text(Offered({"a"}))});
  flow_->refreshIncomingCount(1);
  Pump();
  EXPECT_TRUE(store_->all().empty());  // already waiting: only remembered
  EXPECT_EQ(flow_->unreadIncomingCount(), 0);
  flow_->refreshIncomingCount(1);
  Pump();
  EXPECT_EQ(fake_.CallsOf("corvdropIncoming").size(), 1u);
  flow_->refreshIncomingCount(2);
  Pump();
  ASSERT_EQ(Kind(MessageKind::incoming).size(), 1u);
  const FileMessage offered = Kind(MessageKind::incoming)[0];
  EXPECT_EQ(offered.name, "anon");
  EXPECT_EQ(offered.peerLabel, "Unknown sender");
  EXPECT_EQ(offered.peerId, "pA");
  EXPECT_EQ(offered.id, "recv:" + std::to_string(kSentAt) + ":anon");
  EXPECT_EQ(offered.size, 10);
  EXPECT_EQ(flow_->unreadIncomingCount(), 1);
  const int changes = countChanges_;
  flow_->markIncomingSeen();
  EXPECT_EQ(flow_->unreadIncomingCount(), 0);
  EXPECT_EQ(countChanges_, changes + 1);
  flow_->markIncomingSeen();
  EXPECT_EQ(countChanges_, changes + 1);
  flow_->refreshIncomingCount(3);  // accepted or deleted: the seen count follows down
  Pump();
  EXPECT_EQ(flow_->unreadIncomingCount(), 0);
  EXPECT_TRUE(flow_->forgetIncoming());
  EXPECT_FALSE(flow_->forgetIncoming());
}

TEST_F(MessageFlowTest, FilesIntoAnEmptyInboxAfterPrimingRaiseTheBadge) {
  fake_.Script("corvdropIncoming", {FakeReply::Text("[]"), FakeReply::Text(Offered({"x", "y"}))});
  flow_->refreshIncomingCount(1);
  Pump();
  flow_->refreshIncomingCount(2);
  Pump();
  EXPECT_EQ(flow_->unreadIncomingCount(), 2);
  EXPECT_EQ(Kind(MessageKind::incoming).size(), 2u);
}

TEST_F(MessageFlowTest, QueuedRemovalsGoBackOnAnApiRefusal) {
  ASSERT_TRUE(util::WaitFor(prefs_->addPendingDelete("n1"))->ok());
  deleteOutcome_ = halvern::MakeError<services::ApiException>(409, "conflict", "still in use", std::nullopt);
  flow_->drainPendingPeerDeletes();
  Pump();
  EXPECT_EQ(deleted_, std::vector<std::string>{"n1"});
  EXPECT_EQ(prefs_->pendingDeleteIDs(), std::vector<std::string>{"n1"});
  deleteOutcome_ = Unit();
  flow_->drainPendingPeerDeletes();
  Pump();
  EXPECT_TRUE(prefs_->pendingDeleteIDs().empty());
}

}  // namespace
}  // namespace velmora::state
