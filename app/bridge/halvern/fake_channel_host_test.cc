#include "app/bridge/halvern/testing/fake_channel_host.h"

#include <gtest/gtest.h>

#include "app/bridge/halvern/event_wire.h"

namespace velmora::bridge::testing {
namespace {

TEST(FakeChannelHostTest, RepliesInCallOrderHoldsAndLogs) {
  FakeChannelHost fake;
  channel::Window& w = fake.Open(3);
  fake.Script("m", {FakeReply::Text("first"), FakeReply::Of(channel::Bytes{1, 2}),
                    FakeReply::Held(MethodResult::Success(true)), FakeReply::Error("bad_args", "no")});
  std::vector<MethodResult> got;
  auto call = [&](channel::Value args) {
    w.InvokeMethod(kMethodChannel, {"m", std::move(args)}, [&got](const MethodResult& r) { got.push_back(r); });
  };
  for (int i = 0; i < 5; ++i) call(channel::Map{{"i", i}});
  w.InvokeMethod(kMethodChannel, {"unknown", {}}, [&got](const MethodResult& r) { got.push_back(r); });
  fake.RunPending();
  EXPECT_EQ(got, (std::vector<MethodResult>{MethodResult::Success("first"), MethodResult::Success(channel::Bytes{1, 2}),
                                            MethodResult::Error("bad_args", "no"), MethodResult::Error("bad_args", "no"),
                                            MethodResult::NotImplemented()}));
  EXPECT_EQ(fake.held(), 1u);
  EXPECT_TRUE(fake.Release("m"));
  EXPECT_FALSE(fake.Release());
  fake.RunPending();
  EXPECT_EQ(got.back(), MethodResult::Success(true));
  ASSERT_EQ(fake.calls().size(), 6u);
  EXPECT_EQ(fake.calls()[4].token, 3);
  EXPECT_EQ(fake.calls()[4].arguments, channel::Value(channel::Map{{"i", 4}}));
}

TEST(FakeChannelHostTest, EventsReachOnlyAListeningWindow) {
  FakeChannelHost fake;
  channel::Window& w = fake.Open(0);
  EXPECT_FALSE(fake.Emit(0, "{}"));
  std::vector<channel::Value> events;
  fake.SetStatusOnListen(R"({"state":"Stopped"})");
  w.Listen(kEventChannel, {}, [&events](const channel::Value& v) { events.push_back(v); });
  EXPECT_TRUE(fake.Emit(0, "e1"));
  fake.RunPending();
  EXPECT_EQ(events, (std::vector<channel::Value>{R"({"state":"Stopped"})", "e1"}));
  w.Cancel(kEventChannel, {});
  EXPECT_FALSE(fake.Emit(0, "e2"));
  EXPECT_EQ(fake.listens(0), 1);
  EXPECT_EQ(fake.cancels(0), 1);
  EXPECT_EQ(fake.listeners(), 0);
}

}  // namespace
}  // namespace velmora::bridge::testing
