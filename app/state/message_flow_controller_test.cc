// The message flow driven by the connection controller's status documents.
#include <memory>

#include "app/state/message_flow.h"
#include "app/state/messages_store.h"
#include "app/state/tunnel_controller_test_util.h"

namespace velmora::state {
namespace {

TEST_F(TunnelControllerTest, RunningDocumentsDrainCountAndFillTheBadge) {
  fake_.Script("corvdropIncoming", {FakeReply::Text("[]"), FakeReply::Text(R"([{"name":"a.pdf","size":3},
                                                                               {"name":"b.pdf","size":4}])")});
  fake_.Script("meshMsgDrain",
               {FakeReply::Text(R"([{"payload":"hi","fromId":"p1","fromName":"one"}])"), FakeReply::Text("[]")});
  auto messages = PersistedMessagesStore::load(store_);
  auto flow = std::make_unique<MeshMessageFlow>(
      bridge::Halvern::instance(kEngineToken), *messages, *prefs_,
      [](const std::string&) { return util::Pending<util::Unit>::Ready(util::Unit()); }, (tmp_ / "docs").string());
  TunnelController& c = Make({.messageFlow = std::move(flow), .messages = messages.get()});
  int notified = 0;
  c.AddListener([&] { ++notified; });
  Emit(Running(1));
  EXPECT_EQ(c.unreadIncomingCount(), 0);
  ASSERT_EQ(messages->all().size(), 1u);
  EXPECT_EQ(messages->all()[0].text, "hi");
  Emit(Running(2));
  EXPECT_EQ(c.unreadIncomingCount(), 2);
  EXPECT_EQ(messages->all().size(), 3u);
  notified = 0;
  c.markIncomingSeen();
  EXPECT_EQ(c.unreadIncomingCount(), 0);
  EXPECT_EQ(notified, 1);
  Emit({{"state", "Stopped"}});
  EXPECT_EQ(c.unreadIncomingCount(), 0);
  EXPECT_EQ(Count("meshMsgDrain"), 2u);
  controller_.reset();  // before the store it holds goes
}

}  // namespace
}  // namespace velmora::state
