// The viewer's session against the scripted engine: back-off, kick, manual
// reconnect, closing while a connect runs, what a reconnect resets, and a
// failing relay offer.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <chrono>
#include <string>
#include <vector>

#include "app/ui/desk/desk_parts.h"
#include "app/ui/desk/desk_test_util.h"

namespace velmora::desk {
namespace {

using bridge::testing::FakeReply;
using namespace std::chrono_literals;

FakeReply JsonText(const util::Json& j) { return FakeReply::Text(util::DumpJson(j)); }

struct DeskSessionTest : test::DeskPageFixture {
  QString ErrorMessage() const {
    return page->errorPanel()->findChild<QLabel*>(QStringLiteral("deskErrorMessage"))->text();
  }
};

TEST_F(DeskSessionTest, RefusedConnectsBackOffEightTimesThenShowTheLastError) {
  fake.Script("deskStreamConnect", {JsonText({{"ok", false}, {"error", "host refused"}})});
  Open();
  const int delays[] = {2, 4, 8, 16, 30, 30, 30, 30};
  for (int attempt = 1; attempt <= 8; ++attempt) {
    const int delay = delays[attempt - 1];
    SCOPED_TRACE(attempt);
    EXPECT_EQ(page->state()._reconnectAttempts, attempt);
    EXPECT_EQ(page->attemptLabel()->text(), QString("Reconnecting… (attempt %1)").arg(attempt));
    ASSERT_TRUE(page->countdownButton()->isVisibleTo(page.get()));
    EXPECT_EQ(page->countdownButton()->text(), QString("Reconnect in %1s").arg(delay));
    Advance(1s);
    EXPECT_EQ(page->countdownButton()->text(), QString("Reconnect in %1s").arg(delay - 1));
    EXPECT_EQ(Calls("deskStreamConnect"), size_t(attempt));
    Advance(std::chrono::seconds(delay - 1));
    EXPECT_EQ(Calls("deskStreamConnect"), size_t(attempt + 1));
  }
  EXPECT_TRUE(page->errorPanel()->isVisibleTo(page.get()));
  EXPECT_FALSE(page->connectingIndicator()->isVisibleTo(page.get()));
  EXPECT_EQ(ErrorMessage(), "host refused");
  Advance(120s);
  EXPECT_EQ(Calls("deskStreamConnect"), 9u);
}

TEST_F(DeskSessionTest, AKickShowsThePanelAndNeverRetriesUntilReconnectIsPressed) {
  Open();
  ASSERT_TRUE(page->state()._session);
  EXPECT_TRUE(page->videoArea()->isVisibleTo(page.get()));
  fake.Script("deskStreamStats", {JsonText({{"ok", false}, {"kicked", true}})});
  Advance(1s);
  EXPECT_FALSE(page->state()._session);
  EXPECT_EQ(ErrorMessage(), "The host ended this remote session");
  EXPECT_EQ(Calls("deskStreamClose"), 1u);
  EXPECT_FALSE(page->cursorSubscribed());
  Advance(120s);
  EXPECT_EQ(Calls("deskStreamConnect"), 1u);

  fake.Script("deskStreamStats", {JsonText({{"ok", true}})});
  page->errorPanel()->findChild<QPushButton*>(QStringLiteral("deskErrorReconnect"))->click();
  EXPECT_EQ(page->state()._reconnectAttempts, 0);
  Run();
  EXPECT_EQ(Calls("deskStreamConnect"), 2u);
  EXPECT_TRUE(page->state()._session);
  EXPECT_FALSE(page->state()._fatalError);
}

TEST_F(DeskSessionTest, ClosingMidConnectWaitsClosesTheLateSessionThenDetaches) {
  fake.Script("deskStreamConnect", {FakeReply::Held(channel::MethodResult::Success(
                                       util::DumpJson({{"ok", true}, {"sessionId", 9}, {"width", 1280},
                                                       {"height", 720}})))});
  Open();
  page->onWindowClose();
  Run();
  Advance(2s);
  EXPECT_EQ(window.closes, 0);  // still waiting for the connect
  ASSERT_TRUE(fake.Release("deskStreamConnect"));
  Run();
  EXPECT_EQ(window.closes, 1);
  EXPECT_FALSE(window.preventClose);
  std::vector<std::string> order;
  for (const auto& c : fake.calls()) {
    if (c.method == "deskStreamConnect" || c.method == "deskStreamClose" || c.method == "deskDetachEngine") {
      order.push_back(c.method);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"deskStreamConnect", "deskStreamClose", "deskDetachEngine"}));
  EXPECT_EQ(channel::Int64(fake.CallsOf("deskStreamClose")[0].arguments, "sessionId"), 9);
  EXPECT_FALSE(page->state()._session);
}

TEST_F(DeskSessionTest, ClosingGivesUpWaitingAfterThreeSecondsAndStillClosesALateSession) {
  fake.Script("deskStreamConnect", {FakeReply::Held(channel::MethodResult::Success(
                                       util::DumpJson({{"ok", true}, {"sessionId", 9}})))});
  Open();
  page->onWindowClose();
  Run();
  Advance(3s);
  EXPECT_EQ(window.closes, 1);
  EXPECT_EQ(Calls("deskDetachEngine"), 1u);
  ASSERT_TRUE(fake.Release("deskStreamConnect"));
  Run();
  EXPECT_EQ(Calls("deskStreamClose"), 1u);
  page->onWindowClose();  // runs once
  Run();
  EXPECT_EQ(Calls("deskDetachEngine"), 1u);
}

TEST_F(DeskSessionTest, AReconnectResetsTheViewAndAddsNoSecondPollOrSubscription) {
  Open();
  ASSERT_TRUE(page->state()._session);
  page->_stepZoom(true);
  page->_stepZoom(true);
  EXPECT_DOUBLE_EQ(page->state()._zoom, 1.5625);
  fake.Script("deskStreamStats", {JsonText({{"ok", false}, {"error", "stream stalled"}}), JsonText({{"ok", true}})});
  Advance(1s);
  EXPECT_FALSE(page->state()._session);
  EXPECT_EQ(page->state()._lastError, "stream stalled");
  EXPECT_EQ(page->state()._reconnectAttempts, 1);
  EXPECT_EQ(page->attemptLabel()->text(), "Reconnecting… (attempt 1)");
  Advance(2s);
  ASSERT_TRUE(page->state()._session);
  EXPECT_EQ(page->state()._reconnectAttempts, 0);
  EXPECT_DOUBLE_EQ(page->state()._zoom, 1.0);
  EXPECT_EQ(page->state()._pan, QPointF());
  EXPECT_TRUE(page->cursorSubscribed());
  const size_t before = Calls("deskStreamStats");
  Advance(3s);
  EXPECT_EQ(Calls("deskStreamStats"), before + 3);  // one poll a second, not two
}

TEST_F(DeskSessionTest, TheRelayOfferGoesWithTheConnectAndAFailingOneIsLeftOut) {
  relay = [] { return util::Pending<std::optional<std::string>>::Ready(halvern::Error::New("service down")); };
  Open();
  ASSERT_EQ(Calls("deskStreamConnect"), 1u);
  const channel::Value args = fake.CallsOf("deskStreamConnect")[0].arguments;
  EXPECT_EQ(args.Find("relayJSON"), nullptr);
  EXPECT_EQ(channel::Text(args, "peerID"), "nodeb");
  EXPECT_EQ(channel::Int64(args, "engineToken"), test::kToken);
  EXPECT_TRUE(page->state()._session);
  page.reset();

  relay = [] {
    return util::Pending<std::optional<std::string>>::Ready(std::optional<std::string>(R"({"relay":"r","ticket":"t"})"));
  };
  Open();
  EXPECT_EQ(channel::Text(fake.CallsOf("deskStreamConnect")[1].arguments, "relayJSON"), R"({"relay":"r","ticket":"t"})");
}

TEST_F(DeskSessionTest, AStoredMuteAndQualityReachANewSession) {
  prefs->setDeskAudioMuted(true);
  state::AppPrefs::setDeskVideoQuality(*store, "best");
  Run();
  Open();
  std::vector<std::string> control;
  for (const auto& c : fake.CallsOf("deskStreamSendInput")) control.push_back(channel::Text(c.arguments, "msgJSON"));
  EXPECT_EQ(control, (std::vector<std::string>{R"({"t":"audio.mute","muted":true})", R"({"t":"ctl.quality","tier":"best"})"}));
  EXPECT_TRUE(page->state()._audioMuted);
  EXPECT_EQ(page->state()._appliedQuality, "best");
}

}  // namespace
}  // namespace velmora::desk
