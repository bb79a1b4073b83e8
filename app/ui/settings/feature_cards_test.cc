#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QMouseEvent>

#include "app/ui/kit/app_style.h"
#include "app/ui/kit/progress_ring.h"
#include "app/ui/settings/desk_host_card.h"
#include "app/ui/settings/features_page.h"
#include "app/ui/settings/network_access_card.h"
#include "app/ui/settings/port_mappings_card.h"
#include "app/ui/settings/service_cards.h"
#include "app/ui/settings/settings_test_util.h"
#include "app/ui/settings/subtle_buttons.h"

namespace velmora::settings {
namespace {

class FeatureCardsTest : public SettingsTest {
 protected:
  template <typename Card>
  Card* Open(int width = 760) {
    UseTexts();
    return Mount<Card>([this] { return new Card(Deps()); }, width);
  }
  bool Checked(const char* name) const { return Find(name) && Find(name)->isChecked(); }
  std::vector<std::string> Chips(const char* prefix) const {
    std::vector<std::string> out;
    for (QAbstractButton* b : root_->findChildren<QAbstractButton*>()) {
      if (b->objectName().startsWith(prefix) && b->isVisible()) out.push_back(b->objectName().mid(strlen(prefix)).toStdString());
    }
    return out;
  }
};

// Network access.

TEST_F(FeatureCardsTest, StoppedTogglesOnlyStore) {
  Open<NetworkAccessCard>();
  Find("network.exitNode")->click();
  Pump();
  Find("network.acceptRoutes")->click();
  Pump();
  EXPECT_TRUE(prefs_->exitNodeEnabled());
  EXPECT_TRUE(prefs_->acceptRoutesEnabled());
  EXPECT_TRUE(Checked("network.exitNode"));
  EXPECT_TRUE(Checked("network.acceptRoutes"));
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_EQ(connection_.approvals, 0);
  EXPECT_EQ(Notice(), "");
}

TEST_F(FeatureCardsTest, AnExitNodeInUseRefusesTheOfferWithItsName) {
  connection_.SetRunning(true);
  connection_.exitName = "nodeb";
  fake_.Script("setAdvertiseExitNode",
               {FakeReply::Text(R"({"ok":false,"errorCode":"exit_node_advertise_conflicts_use","error":"conflict"})")});
  Open<NetworkAccessCard>();
  Find("network.exitNode")->click();
  Pump();
  EXPECT_EQ(Notice(), setup_->texts().exitNodeAdvertiseConflictsUse("nodeb").toStdString());
  EXPECT_TRUE(prefs_->exitNodeEnabled()) << "the wish is kept";
  EXPECT_FALSE(Checked("network.exitNode")) << "the switch shows the engine";
  EXPECT_EQ(connection_.approvals, 0);
}

TEST_F(FeatureCardsTest, TurningTheOfferOffNeverApproves) {
  connection_.SetRunning(true);
  connection_.statusDoc.advertiseExit = true;
  fake_.Script("setAdvertiseExitNode", {FakeReply::Text(R"({"ok":true})")});
  auto* card = Open<NetworkAccessCard>();
  Find("network.exitNode")->click();
  Pump();
  EXPECT_EQ(fake_.CallsOf("setAdvertiseExitNode").size(), 1u);
  EXPECT_EQ(connection_.approvals, 0);
  connection_.approveError = "not allowed";
  (void)card->toggleExit(true);
  Pump();
  EXPECT_EQ(connection_.approvals, 1);
  EXPECT_EQ(Notice(), "not allowed");
}

// The engine's new value reaches the status after the call's reply.
TEST_F(FeatureCardsTest, TheSwitchesFollowTheStatusThatComesAfterTheirCall) {
  connection_.SetRunning(true);
  fake_.Script("setAdvertiseExitNode", {FakeReply::Text(R"({"ok":true})")});
  fake_.Script("setAcceptRoutes", {FakeReply::Null()});
  Open<NetworkAccessCard>();
  Find("network.exitNode")->click();
  Find("network.acceptRoutes")->click();
  Pump();
  connection_.statusDoc.advertiseExit = true;
  connection_.statusDoc.acceptRoutes = true;
  connection_.statusDoc.eventSeq++;
  connection_.Notify();
  Pump();
  EXPECT_TRUE(Checked("network.exitNode"));
  EXPECT_TRUE(Checked("network.acceptRoutes"));
}

TEST_F(FeatureCardsTest, SuggestionChipsFollowTheWidthAndTheDetectedNetworks) {
  detected_ = {{"192.168.50.0/24", util::SubnetKind::kWifi}, {"172.16.0.0/24", util::SubnetKind::kWired}};
  Open<NetworkAccessCard>(719);
  EXPECT_EQ(Chips("routes.suggest."), std::vector<std::string>{"192.168.50.0/24"});
  EXPECT_NE(Find("routes.custom"), nullptr);
  Open<NetworkAccessCard>(720);
  EXPECT_EQ(Chips("routes.suggest."), (std::vector<std::string>{"192.168.50.0/24", "192.168.1.0/24", "172.16.0.0/24"}))
      << "the detected built-in network shows once, among the built-in ones";
}

TEST_F(FeatureCardsTest, RemovingTheLastNetworkSendsAnEmptyText) {
  connection_.SetRunning(true);
  connection_.statusDoc.advertiseRoutes = {"192.168.1.0/24"};
  fake_.Script("setAdvertiseRoutes", {FakeReply::Text(R"({"ok":true})")});
  Open<NetworkAccessCard>();
  EXPECT_EQ(Chips("routes.shared."), std::vector<std::string>{"192.168.1.0/24"});
  Find("routes.shared.192.168.1.0/24")->click();
  Pump();
  ASSERT_EQ(fake_.CallsOf("setAdvertiseRoutes").size(), 1u);
  EXPECT_EQ(channel::Text(fake_.CallsOf("setAdvertiseRoutes")[0].arguments, "routes"), "");
  EXPECT_TRUE(prefs_->shareLocalNetworkRoutes().empty());
}

TEST_F(FeatureCardsTest, TheCustomDialogKeepsOneTextForEveryFault) {
  auto* routes = Open<ShareLocalNetworkRoutes>();
  (void)routes->addCustom();
  Pump();
  auto* dialog = QApplication::activeModalWidget() ? qobject_cast<CustomCidrDialog*>(QApplication::activeModalWidget())
                                                   : root_->findChild<CustomCidrDialog*>();
  ASSERT_NE(dialog, nullptr);
  auto* error = dialog->findChild<QLabel*>("customCidr.error");
  for (const char* bad : {"", "10.0.0/8", "10.0.0.256/24", "10.0.0.0/33"}) {
    dialog->field()->setText(bad);
    dialog->submit();
    EXPECT_TRUE(dialog->errorCode().has_value()) << bad;
    EXPECT_EQ(error->text(), "Not a valid CIDR (use the form A.B.C.D/N, e.g. 192.168.1.0/24)");
  }
  dialog->field()->setText(" 10.0.0.0/8 ");
  dialog->submit();
  Pump();
  EXPECT_EQ(prefs_->shareLocalNetworkRoutes(), std::vector<std::string>{"10.0.0.0/8"});
}

// File sharing and remote commands.

TEST_F(FeatureCardsTest, AFreshInstallShowsBothServicesOff) {
  Open<MeshFSCard>();
  EXPECT_FALSE(Checked("meshFS.enabled"));
  EXPECT_EQ(Find("meshFS.writable"), nullptr);
  Open<MeshExecCard>();
  EXPECT_FALSE(Checked("meshExec.enabled"));
}

TEST_F(FeatureCardsTest, PreferencesUntilTheFeaturesAreAppliedThenOneStatusRead) {
  (void)util::WaitFor(prefs_->setMeshFSEnabled(true));
  fake_.Script("meshFSStatus", {FakeReply::Text(R"({"running":false,"writable":false})")});
  connection_.SetRunning(true, false);
  Open<MeshFSCard>();
  EXPECT_TRUE(Checked("meshFS.enabled")) << "the stored choice until the re-apply is done";
  const size_t reads = fake_.CallsOf("meshFSStatus").size();
  connection_.applied = true;
  connection_.Notify();
  Pump();
  connection_.Notify();  // nothing changed: no second read
  Pump();
  EXPECT_EQ(fake_.CallsOf("meshFSStatus").size(), reads + 1);
  EXPECT_FALSE(Checked("meshFS.enabled")) << "the engine's state once live";
  EXPECT_EQ(Find("meshFS.writable"), nullptr) << "sharing off hides the write row";
}

TEST_F(FeatureCardsTest, SharingOffHidesTheWriteRowAndOnBringsBackTheStoredPermission) {
  (void)util::WaitFor(prefs_->setMeshFSEnabled(true));
  (void)util::WaitFor(prefs_->setMeshFSWritable(true));
  Open<MeshFSCard>();
  EXPECT_TRUE(Checked("meshFS.writable"));
  Find("meshFS.enabled")->click();
  Pump();
  EXPECT_EQ(Find("meshFS.writable"), nullptr);
  Find("meshFS.enabled")->click();
  Pump();
  EXPECT_TRUE(Checked("meshFS.writable")) << "the stored permission, asked for no second time";
  EXPECT_TRUE(prefs_->meshFSWritable());
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(FeatureCardsTest, WriteAccessAsksFirstAndCancelChangesNothing) {
  connection_.SetRunning(true);
  fake_.Script("meshFSStatus", {FakeReply::Text(R"({"running":true,"writable":false})")});
  fake_.Script("setMeshFSWritable", {FakeReply::Text(R"({"running":true,"writable":true})")});
  Open<MeshFSCard>();
  Find("meshFS.writable")->click();
  Pump();
  ASSERT_TRUE(Answer(false));
  EXPECT_FALSE(prefs_->meshFSWritable());
  EXPECT_TRUE(fake_.CallsOf("setMeshFSWritable").empty());
  Find("meshFS.writable")->click();
  Pump();
  ASSERT_TRUE(Answer(true));
  EXPECT_TRUE(prefs_->meshFSWritable());
  EXPECT_EQ(fake_.CallsOf("setMeshFSWritable").size(), 1u);
  EXPECT_TRUE(Checked("meshFS.writable"));
}

TEST_F(FeatureCardsTest, AThrownToggleIsHeldAsTheCardsError) {
  connection_.SetRunning(true);
  fake_.Script("meshExecStatus", {FakeReply::Text(R"({"running":false})")});
  fake_.Script("enableMeshExec", {FakeReply::Error("boom", "exec refused")});
  Open<MeshExecCard>();
  Find("meshExec.enabled")->click();
  Pump();
  EXPECT_TRUE(prefs_->meshExecEnabled());
  auto* error = root_->findChild<QLabel*>("card.error");
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->text().contains("exec refused")) << error->text().toStdString();
}

// Remote control.

TEST_F(FeatureCardsTest, UnsupportedDisablesTheSwitchAndNoneKnownAssumesSupport) {
  fake_.Script("deskStreamStatus", {FakeReply::Held(channel::MethodResult::Success(R"({"supported":false})"))});
  Open<DeskStreamHostCard>();
  EXPECT_TRUE(Find("deskHost.enabled")->isEnabled()) << "before the first status";
  fake_.Release("deskStreamStatus");
  Pump();
  EXPECT_FALSE(Find("deskHost.enabled")->isEnabled());
}

// A grant is announced; without XTEST the card says so under the switch
// and offers nothing to press, since no setting of the desktop grants it.
TEST_F(FeatureCardsTest, TheThreeInputPermissionBranches) {
  fake_.Script("deskStreamStatus", {FakeReply::Text(R"({"supported":true,"running":false})")});
  fake_.Script("enableDeskStream", {FakeReply::Text(R"({"supported":true,"running":true})")});
  fake_.Script("deskStreamViewers", {FakeReply::Text(R"({"running":true,"viewers":[]})")});
  using Text = std::function<QString(const l10n::AppLocalizations&)>;
  struct Case {
    const char* reply;
    Text notice, note;
  } cases[] = {
      {R"({"ok":true,"granted":true})", [](auto& t) { return t.macAccessibilityGranted(); }, nullptr},
      {R"({"ok":true,"requested":true})", nullptr, [](auto& t) { return t.macAccessibilityPromptShown(); }},
      {R"({"ok":true})", nullptr, [](auto& t) { return t.macAccessibilityNotGranted(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    fake_.Script("macosAccessibilityStatus", {FakeReply::Text(c.reply)});
    auto* card = Open<DeskStreamHostCard>();
    const l10n::AppLocalizations& t = setup_->texts();
    (void)card->toggle(true);
    Pump();
    EXPECT_EQ(Notice(), c.notice ? c.notice(t).toStdString() : std::string());
    QWidget* note = card->findChild<QWidget*>("deskHost.inputNote");
    ASSERT_EQ(note != nullptr, c.note != nullptr);
    if (note) {
      EXPECT_EQ(note->findChildren<QPushButton*>().size(), 0u);
      QStringList texts;
      for (QLabel* l : note->findChildren<QLabel*>()) texts << l->text();
      EXPECT_TRUE(texts.contains(c.note(t))) << texts.join('|').toStdString();
    }
  }
  EXPECT_TRUE(opened_.empty());
}

TEST_F(FeatureCardsTest, AThrownEnableTakesTheWishBack) {
  fake_.Script("deskStreamStatus", {FakeReply::Text(R"({"supported":true})")});
  fake_.Script("enableDeskStream", {FakeReply::Error("boom", "no display")});
  auto* card = Open<DeskStreamHostCard>();
  (void)card->toggle(true);
  Pump();
  EXPECT_FALSE(prefs_->deskStreamEnabled());
  EXPECT_NE(Notice().find("no display"), std::string::npos);
}

TEST_F(FeatureCardsTest, ViewersBannerAndAKickDisablesOnlyItsRow) {
  fake_.Script("deskStreamStatus", {FakeReply::Text(R"({"supported":true,"running":true})")});
  fake_.Script("deskStreamViewers",
               {FakeReply::Text(R"({"running":true,"viewers":[{"sessionId":7,"name":"nodea","viewOnly":false}]})")});
  Open<DeskStreamHostCard>();
  auto* banner = root_->findChild<QLabel*>("deskHost.banner");
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->text(), "nodea is viewing your screen");
  fake_.EmitAll(R"({"type":"deskViewers","viewers":[{"sessionId":7,"name":"nodea"},{"sessionId":8,"name":"nodec"},{"sessionId":9,"name":"noded"}]})");
  Pump();
  banner = root_->findChild<QLabel*>("deskHost.banner");
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->text(), "3 devices are viewing your screen");

  fake_.Script("deskStreamViewers", {FakeReply::Text(R"({"running":true,"viewers":[{"sessionId":7,"name":"nodea"},{"sessionId":8,"name":"nodec"}]})")});
  fake_.Script("deskStreamKick", {FakeReply::Held(channel::MethodResult::Success(R"({"ok":false})"))});
  Find("deskHost.kick.8")->click();
  Pump();
  ASSERT_TRUE(Answer(true));
  EXPECT_FALSE(Find("deskHost.kick.8")->isEnabled());
  EXPECT_TRUE(Find("deskHost.kick.7")->isEnabled());
  fake_.Release("deskStreamKick");
  Pump();
  EXPECT_EQ(Notice(), "Disconnect failed");
  ASSERT_NE(Find("deskHost.kick.8"), nullptr) << "the list is read again";
  EXPECT_TRUE(Find("deskHost.kick.8")->isEnabled());
}

// Port mappings.

TEST_F(FeatureCardsTest, RowsMergeSortAndShowTheirStatus) {
  (void)util::WaitFor(prefs_->addPortMapping({"pc", 3389, std::nullopt, "desk"}));
  (void)util::WaitFor(prefs_->addPortMapping({"pc", 80, std::nullopt, ""}));
  (void)util::WaitFor(prefs_->addRdpForward("pc:3389", 13389));
  // Only the Remote Desktop record of the shared key has given up: the
  // merged row must read that one.
  (void)util::WaitFor(prefs_->updateRdpForwardMeta("pc:3389", [](const std::optional<state::ForwardMeta>&) {
    state::ForwardMeta m;
    m.gaveUp = true;
    return m;
  }));
  auto* card = Open<PortMappingsCard>();
  const std::vector<ForwardEntry> rows = card->entries();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key(), "pc:80");
  EXPECT_EQ(rows[1].kind, ForwardKind::rdp);
  EXPECT_NE(root_->findChild<QLabel*>("portMappings.rdp"), nullptr);
  const auto status = root_->findChildren<QLabel*>("portMappings.status");
  ASSERT_EQ(status.size(), 2);
  EXPECT_EQ(status[0]->text(), setup_->texts().portMappingStatusInactive());
  EXPECT_EQ(status[1]->text(), setup_->texts().portMappingStatusGaveUp()) << "the Remote Desktop record";
  EXPECT_EQ(root_->findChild<QAbstractButton*>("portMappings.reactivate"), nullptr) << "nothing to reopen while stopped";
}

// The connection reopens the remembered forwards after a connect: the card
// shows what the engine lists as listening, not "Offline".
TEST_F(FeatureCardsTest, AForwardTheConnectionOpenedShowsActive) {
  (void)util::WaitFor(prefs_->addPortMapping({"pc", 80, 8080, ""}));
  fake_.Script("activeForwards",
               {FakeReply::Text(R"({"byTarget":{"pc:80":8080},"withToken":[{"target":"pc:80","localPort":8080,"token":"fw-9"}]})")});
  auto* card = Open<PortMappingsCard>();
  (void)card;
  connection_.SetRunning(true);
  Pump();
  EXPECT_EQ(forwards_->activeForwardPorts().at("pc:80"), 8080);
  EXPECT_EQ(root_->findChild<QLabel*>("portMappings.status")->text(), "Active");
  (void)util::WaitFor(forwards_->closeForward("pc:80"));
  Pump();
  ASSERT_EQ(fake_.CallsOf("closePortForward").size(), 1u);
  EXPECT_EQ(channel::Text(fake_.CallsOf("closePortForward")[0].arguments, "token"), "fw-9");
  connection_.SetRunning(false);
  Pump();
  EXPECT_EQ(root_->findChild<QLabel*>("portMappings.status")->text(), setup_->texts().portMappingStatusInactive());
}

TEST_F(FeatureCardsTest, AnAddedMappingOpensAndARemovalClosesItFirst) {
  connection_.SetRunning(true);
  fake_.Script("openPortForward",
               {FakeReply::Held(channel::MethodResult::Success(R"({"ok":true,"token":"fw-1","localPort":41000})"))});
  bool storedWhileClosing = false;
  fake_.On("closePortForward", [&](const bridge::testing::LoggedCall&) {
    storedWhileClosing = !prefs_->portMappings().empty();
    return FakeReply::Null();
  });
  auto* card = Open<PortMappingsCard>();
  (void)card->showAddDialog();
  Pump();
  auto* dialog = root_->findChild<PortMappingDialog*>();
  ASSERT_NE(dialog, nullptr);
  struct Bad {
    const char* peer;
    const char* local;
    int field;
  } bad[] = {{"0", "", 2}, {"65536", "", 2}, {"abc", "", 2}, {"8000", "70000", 3}};
  dialog->field(1)->setText("nodeb");
  for (const Bad& b : bad) {
    dialog->field(2)->setText(b.peer);
    dialog->field(3)->setText(b.local);
    dialog->submit();
    EXPECT_EQ(dialog->errorOf(b.field), "Port must be 1-65535") << b.peer << " " << b.local;
  }
  dialog->field(2)->setText("8000");
  dialog->field(3)->setText("");
  dialog->submit();
  Pump();
  EXPECT_EQ(root_->findChild<QLabel*>("portMappings.address")->text(), "127.0.0.1:\u2014") << "no port until opened";
  fake_.Release("openPortForward");
  Pump();
  EXPECT_EQ(forwards_->activeForwardPorts().at("nodeb:8000"), 41000);
  EXPECT_EQ(prefs_->portMappings()[0].localPort, 41000) << "the chosen port is kept";
  auto* status = root_->findChild<QLabel*>("portMappings.status");
  EXPECT_EQ(status->text(), "Active");
  EXPECT_EQ(root_->findChild<QLabel*>("portMappings.address")->text(), "127.0.0.1:41000");

  (void)card->confirmRemove(card->entries()[0]);
  Pump();
  ASSERT_TRUE(Answer(true));
  ASSERT_EQ(fake_.CallsOf("closePortForward").size(), 1u);
  EXPECT_EQ(channel::Text(fake_.CallsOf("closePortForward")[0].arguments, "token"), "fw-1");
  EXPECT_TRUE(storedWhileClosing) << "the forward closes before the entry goes";
  EXPECT_TRUE(prefs_->portMappings().empty());
  EXPECT_TRUE(forwards_->activeForwardPorts().empty());
  EXPECT_EQ(Notice(), "Port mapping removed");
}

TEST_F(FeatureCardsTest, StaleForwardsGoInOneCleanUp) {
  auto gaveUp = [](const std::optional<state::ForwardMeta>&) {
    state::ForwardMeta m;
    m.gaveUp = true;
    return m;
  };
  (void)util::WaitFor(prefs_->addPortMapping({"a", 1000, 1000, ""}));
  (void)util::WaitFor(prefs_->addRdpForward("b:3389", 13389));
  (void)util::WaitFor(prefs_->updatePortMappingMeta("a:1000", gaveUp));
  (void)util::WaitFor(prefs_->updateRdpForwardMeta("b:3389", gaveUp));
  Open<PortMappingsCard>();
  for (QLabel* s : root_->findChildren<QLabel*>("portMappings.status")) {
    EXPECT_EQ(s->text(), setup_->texts().portMappingStatusGaveUp());
  }
  EXPECT_EQ(Find("portMappings.cleanUp")->text(), setup_->texts().portMappingCleanUpStale(2));
  Find("portMappings.cleanUp")->click();
  Pump();
  EXPECT_TRUE(prefs_->portMappings().empty());
  EXPECT_TRUE(prefs_->rdpForwards().empty());
  EXPECT_EQ(prunes_, 1);
  EXPECT_EQ(Notice(), setup_->texts().portMappingStalePruned(2).toStdString());
}

// The row buttons stay faint until the pointer is on them; the trash is
// red while pressed, the refresh primary under the pointer and a ring while
// its reopen runs.
TEST_F(FeatureCardsTest, RowButtonsFollowThePointerAndTheReopen) {
  connection_.SetRunning(true);
  fake_.Script("openPortForward",
               {FakeReply::Held(channel::MethodResult::Success(R"({"ok":true,"token":"fw-1","localPort":41000})"))});
  (void)util::WaitFor(prefs_->addPortMapping({"nodeb", 8000, 41000, ""}));
  Open<PortMappingsCard>();
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  const QRgb muted = roles.onSurfaceVariant;
  auto faint = [](QRgb c) {
    QColor f = QColor::fromRgba(c);
    f.setAlphaF(0.45);
    return f.rgba();
  };
  auto* trash = Find<SubtleIconButton>("portMappings.remove");
  auto* again = Find<SubtleIconButton>("portMappings.reactivate");
  ASSERT_NE(trash, nullptr);
  ASSERT_NE(again, nullptr) << "a mapping with a port that is not open offers the reopen";
  const QPointF inside(trash->width() / 2.0, trash->height() / 2.0);
  auto send = [&](QWidget* w, QEvent::Type type) {
    if (type == QEvent::Enter) {
      QEnterEvent e(inside, inside, w->mapToGlobal(inside));
      QApplication::sendEvent(w, &e);
    } else if (type == QEvent::Leave) {
      QEvent e(QEvent::Leave);
      QApplication::sendEvent(w, &e);
    } else {
      QMouseEvent e(type, inside, w->mapToGlobal(inside), Qt::LeftButton,
                    type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
      QApplication::sendEvent(w, &e);
    }
  };
  struct Step {
    QEvent::Type event;
    QRgb trash;
  } steps[] = {{QEvent::None, faint(muted)},
               {QEvent::Enter, muted},
               {QEvent::MouseButtonPress, roles.error},
               {QEvent::Leave, faint(muted)}};
  for (const Step& step : steps) {
    if (step.event != QEvent::None) send(trash, step.event);
    EXPECT_EQ(trash->glyphColor().rgba(), step.trash) << "after event " << step.event;
  }
  EXPECT_EQ(again->glyphColor().rgba(), faint(muted));
  send(again, QEvent::Enter);
  EXPECT_EQ(again->glyphColor().rgba(), roles.primary);

  again->click();
  Pump();
  again = Find<SubtleIconButton>("portMappings.reactivate");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->running());
  EXPECT_FALSE(again->isEnabled()) << "one reopen at a time";
  EXPECT_NE(again->findChild<kit::ProgressRing*>(), nullptr);
  fake_.Release("openPortForward");
  Pump();
  EXPECT_EQ(Find("portMappings.reactivate"), nullptr) << "open now: nothing to reopen";
  EXPECT_EQ(fake_.CallsOf("openPortForward").size(), 1u);
}

// The page.

TEST_F(FeatureCardsTest, ThePageRebuildsOnlyWhenTheStateChanges) {
  UseTexts();
  auto* page = Mount<FeaturesPage>([this] { return new FeaturesPage(Deps(), [] {}); });
  EXPECT_EQ(page->builds(), 1);
  connection_.Notify();
  Pump();
  EXPECT_EQ(page->builds(), 1);
  connection_.SetRunning(true);
  Pump();
  EXPECT_EQ(page->builds(), 2);
}

}  // namespace
}  // namespace velmora::settings
