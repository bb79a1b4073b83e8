#include "app/ui/terminal/terminal_session.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>
#include <string>
#include <vector>

#include "app/l10n/app_localizations_delegate.h"
#include "app/l10n/locale_support.h"
#include "app/ui/terminal/terminal_test_util.h"
#include "app/util/fake_ui_clock.h"

namespace velmora::terminal {
namespace {

using namespace std::chrono_literals;
using bridge::MeshExecReadResult;

std::shared_ptr<const l10n::AppLocalizations> English() {
  auto texts = l10n::lookupAppLocalizations(*l10n::ParseLocaleTag("en"));
  return std::shared_ptr<const l10n::AppLocalizations>(std::move(*texts));
}

QString Row(const halvern::terminal::TerminalModel& m, int row) {
  QString out;
  for (const auto& cell : m.screenLine(row)) {
    out += cell.text.empty() ? QString(" ") : QString::fromStdU32String(cell.text);
  }
  while (out.endsWith(' ')) out.chop(1);
  return out;
}

QString Screen(const TerminalTab& tab) {
  QStringList rows;
  for (int r = 0; r < tab.terminal->rows(); ++r) rows << Row(*tab.terminal, r);
  while (!rows.isEmpty() && rows.last().isEmpty()) rows.removeLast();
  return rows.join('\n');
}

MeshExecReadResult Reply(const std::string& data, int64_t cursor, std::string status = "attached") {
  MeshExecReadResult r;
  r.data = QByteArray::fromStdString(data).toBase64().toStdString();
  r.cursor = cursor;
  r.status = std::move(status);
  return r;
}

struct TerminalSessionsTest : ::testing::Test {
  std::shared_ptr<test::FakeMeshExec> fake = std::make_shared<test::FakeMeshExec>();
  util::FakeUiClock clock;
  std::shared_ptr<util::MemoryPrefStore> prefs = std::make_shared<util::MemoryPrefStore>();
  bridge::PeerInfo peer;
  std::vector<QString> notices;
  std::vector<std::function<void(bool)>> guides;
  int window_closes = 0;
  std::unique_ptr<TerminalSessions> s;

  TerminalSessionsTest() {
    peer.id = "node-b";
    peer.hostname = "nodeb";
    peer.fqdn = "nodeb.corv.test";
    peer.ipv4 = "100.64.0.2";
  }

  void Make() {
    TerminalSessionsHooks hooks;
    hooks.notice = [this](const QString& t) { notices.push_back(t); };
    hooks.showGuide = [this](std::function<void(bool)> done) { guides.push_back(std::move(done)); };
    hooks.onClose = [this] { window_closes++; };
    s = std::make_unique<TerminalSessions>(fake, peer, prefs, clock, English(), std::move(hooks));
  }
  // A window with its first tab open.
  ~TerminalSessionsTest() override {
    s.reset();
    fake->Deliver();
    fake->DropPending();
  }

  void Start() {
    if (s) {
      s.reset();
      Deliver();
    }
    Make();
    s->prepare();
    Deliver();
  }
  // The replies due and the store's writes.
  void Deliver() {
    for (int i = 0; i < 20; ++i) {
      fake->Deliver();
      QCoreApplication::processEvents();
    }
  }
  void Tick(std::chrono::milliseconds by) {
    clock.Advance(by);
    Deliver();
  }
  TerminalTab& Active() { return *s->activeTab(); }
  TerminalTab& Tab(size_t i) { return *s->tabs().at(i); }
  std::vector<QString> Titles() {
    std::vector<QString> out;
    for (const auto& t : s->tabs()) out.push_back(t->title);
    return out;
  }
  std::vector<state::TerminalSessionRecord> Saved(const std::string& key = "node-b") {
    return state::TerminalSessionStore::load(prefs)->sessionsForPeer(key);
  }
  void Save(const std::string& key, const std::string& title) {
    auto store = state::TerminalSessionStore::load(prefs);
    store->touch(key, {TerminalSessions::newResumeToken(), title, util::Timestamp::Now()});
    Deliver();
  }
  // A new tab whose first connection completes.
  void NewTab() {
    s->newTerminal();
    Deliver();
  }
};

TEST_F(TerminalSessionsTest, AFreshWindowOpensOneShellAndTypedLinesGoOutAsCr) {
  Start();
  ASSERT_EQ(Titles(), std::vector<QString>{"Terminal 1"});
  ASSERT_EQ(fake->opens.size(), 1u);
  const auto& open = fake->opens[0];
  EXPECT_EQ(open.host, "nodeb.corv.test");
  EXPECT_EQ(open.displayName, "nodeb");
  EXPECT_EQ(open.resumeToken.size(), 43u);
  EXPECT_EQ(open.resumeToken.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(open.after, 0);
  EXPECT_FALSE(open.restore);
  EXPECT_TRUE(Active().established);
  EXPECT_FALSE(s->showsBadge());
  EXPECT_EQ(fake->resizes.size(), 1u);
  ASSERT_EQ(Saved().size(), 1u);
  EXPECT_EQ(Saved()[0].token, open.resumeToken);

  Active().terminal->paste("echo one\r\necho two\nend");
  Deliver();
  ASSERT_EQ(fake->writes.size(), 1u);
  EXPECT_EQ(fake->writes[0].second, "echo one\recho two\rend");
  fake->Print(Active().token, "\r\none\r\ntwo\r\n");
  Tick(50ms);
  EXPECT_EQ(Screen(Active()), "endo two\none\ntwo");
  EXPECT_EQ(Active().cursor, 33);
}

TEST_F(TerminalSessionsTest, SavedTabsComeBackAndNewOnesTakeTheFreeNumbers) {
  Save("node-b", "Terminal 3");
  Save("node-b", "Terminal 1");
  Start();
  EXPECT_EQ(Titles(), (std::vector<QString>{"Terminal 1", "Terminal 3"}));
  EXPECT_TRUE(fake->opens[0].restore);
  EXPECT_EQ(fake->opens[0].resumeToken, Saved()[0].token);
  NewTab();
  NewTab();
  EXPECT_EQ(Titles(), (std::vector<QString>{"Terminal 1", "Terminal 3", "Terminal 2", "Terminal 4"}));
}

TEST_F(TerminalSessionsTest, ASavedTitleOfThePeersNameGetsANumber) {
  Save("node-b", "nodeb");
  Start();
  EXPECT_EQ(Titles(), std::vector<QString>{"Terminal 1"});
  EXPECT_TRUE(Tab(0).restorePending || Tab(0).established);
}

TEST_F(TerminalSessionsTest, APeerWithoutIdKeepsItsSessionsUnderItsName) {
  struct Case {
    std::string fqdn, ipv4, key;
  };
  for (const Case& c : {Case{"nas.corv.test", "100.64.0.9", "nas.corv.test"}, Case{"", "100.64.0.9", "100.64.0.9"}}) {
    prefs = std::make_shared<util::MemoryPrefStore>();
    peer = {};
    peer.hostname = "nas";
    peer.fqdn = c.fqdn;
    peer.ipv4 = c.ipv4;
    Save(c.key, "Terminal 7");
    Start();
    EXPECT_EQ(s->peerKey(), c.key);
    EXPECT_EQ(Titles(), std::vector<QString>{"Terminal 7"});
    EXPECT_EQ(fake->opens.back().host, c.key);
  }
}

TEST_F(TerminalSessionsTest, SixteenTabsAreAllowedAndTheSeventeenthRefused) {
  Start();
  for (int i = 0; i < 15; ++i) NewTab();
  EXPECT_EQ(s->tabs().size(), 16u);
  EXPECT_TRUE(notices.empty());
  s->newTerminal();
  EXPECT_EQ(s->tabs().size(), 16u);
  EXPECT_EQ(notices, std::vector<QString>{"Keep at most 16 terminals; end an unused session first."});
}

TEST_F(TerminalSessionsTest, LeavingATabIsRefusedWhileItConnectsOrCannotResume) {
  Make();
  s->prepare();  // the first open is still out
  s->newTerminal();
  EXPECT_EQ(s->tabs().size(), 1u);
  EXPECT_EQ(notices.back(), "Wait for the current terminal to connect before creating or switching sessions.");
  Deliver();

  fake->resumable = false;
  NewTab();
  s->switchTab(&Tab(0));
  EXPECT_EQ(s->activeTab(), &Tab(1));
  EXPECT_EQ(notices.back(), English()->sshPersistentSessionRequired());
}

TEST_F(TerminalSessionsTest, SwitchingClosesAndResumesWithoutLosingOrRepeatingOutput) {
  Start();
  const std::string first = Active().token;
  fake->Print(first, "hello\r\n");
  Tick(50ms);
  NewTab();
  EXPECT_EQ(fake->closes, std::vector<int64_t>{1});
  fake->Print(first, "while away\r\n");
  s->switchTab(&Tab(0));
  Deliver();
  EXPECT_EQ(fake->closes, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(fake->opens.back().resumeToken, first);
  EXPECT_EQ(fake->opens.back().after, 7);
  EXPECT_FALSE(s->showsBadge());
  Tick(50ms);
  EXPECT_EQ(Screen(Tab(0)), "hello\nwhile away");
  // Clicking the active tab does nothing.
  const size_t opens = fake->opens.size();
  s->switchTab(&Tab(0));
  EXPECT_EQ(fake->opens.size(), opens);
}

TEST_F(TerminalSessionsTest, EndingATabActivatesItsNeighbourAndTheLastClosesTheWindow) {
  Start();
  NewTab();
  NewTab();
  NewTab();  // Terminal 1..4, the fourth active
  s->switchTab(&Tab(1));
  Deliver();
  const std::string ended = Tab(1).token;
  s->endTab(&Tab(1));
  Deliver();
  EXPECT_EQ(fake->terminates, std::vector<std::string>{ended});
  EXPECT_EQ(Titles(), (std::vector<QString>{"Terminal 1", "Terminal 3", "Terminal 4"}));
  EXPECT_EQ(Active().title, "Terminal 3");  // the right neighbour
  EXPECT_EQ(Saved().size(), 3u);

  s->switchTab(&Tab(2));
  Deliver();
  s->endTab(&Tab(2));
  Deliver();
  EXPECT_EQ(Active().title, "Terminal 3");  // the left neighbour of the last

  s->endTab(&Tab(0));  // not the active one
  Deliver();
  EXPECT_EQ(Titles(), std::vector<QString>{"Terminal 3"});
  EXPECT_EQ(Active().title, "Terminal 3");
  EXPECT_TRUE(s->polling());
  EXPECT_EQ(window_closes, 0);

  s->endTab(&Tab(0));
  Deliver();
  EXPECT_TRUE(s->tabs().empty());
  EXPECT_EQ(s->activeTab(), nullptr);
  EXPECT_EQ(window_closes, 1);
  EXPECT_TRUE(Saved().empty());
}

TEST_F(TerminalSessionsTest, AFailedEndKeepsTheTabShowsTheErrorAndPollsOn) {
  Start();
  fake->terminate_error = "peer unreachable";
  s->endTab(&Active());
  EXPECT_FALSE(s->polling());
  Deliver();
  EXPECT_EQ(s->tabs().size(), 1u);
  EXPECT_FALSE(Active().terminating);
  EXPECT_TRUE(Screen(Active()).contains("! peer unreachable"));
  EXPECT_TRUE(s->polling());

  // No answer at all: 18 s, then the same.
  fake->terminate_error.reset();
  fake->hold_terminates = true;
  s->endTab(&Active());
  Tick(17999ms);
  EXPECT_TRUE(Active().terminating);
  Tick(1ms);
  EXPECT_FALSE(Active().terminating);
  EXPECT_EQ(s->tabs().size(), 1u);
}

TEST_F(TerminalSessionsTest, DetachClosesEverySessionEndsNoneAndAReopenRestoresAll) {
  Start();
  NewTab();
  NewTab();
  const auto saved = Saved();
  ASSERT_EQ(saved.size(), 3u);
  bool detached = false;
  s->detach([&] { detached = true; });
  Deliver();
  EXPECT_TRUE(detached);
  EXPECT_TRUE(fake->terminates.empty());
  EXPECT_EQ(fake->closes.back(), 3);
  EXPECT_TRUE(fake->sessions.empty());
  // A second detach is the same run.
  int again = 0;
  s->detach([&] { again++; });
  EXPECT_EQ(again, 1);
  s.reset();
  EXPECT_EQ(Saved(), saved);

  Start();
  EXPECT_EQ(Titles(), (std::vector<QString>{"Terminal 3", "Terminal 2", "Terminal 1"}));
  EXPECT_TRUE(fake->opens.back().restore);
}

TEST_F(TerminalSessionsTest, WindowCloseWaitsForTheDetachAtMostThreeSeconds) {
  Start();
  int closed = 0;
  s->windowClose([&] { closed++; });
  s->windowClose([&] { closed += 10; });  // ignored while closing
  EXPECT_EQ(closed, 0);
  Deliver();
  EXPECT_EQ(closed, 1);

  // A close that never answers gets 3 s.
  Start();
  fake->hold_closes = true;
  closed = 0;
  s->windowClose([&] { closed++; });
  Tick(2999ms);
  EXPECT_EQ(closed, 0);
  clock.Advance(1ms);
  EXPECT_EQ(closed, 1);
}

TEST_F(TerminalSessionsTest, DropsReconnectWithGrowingDelaysResetByASuccess) {
  Start();
  const std::string token = Active().token;
  auto drop = [&] {
    fake->read_results.push_back(Reply("", 0, "disconnected"));
    Tick(50ms);
  };
  drop();
  EXPECT_TRUE(Active().reconnecting);
  EXPECT_TRUE(s->showsBadge());
  for (int i = 0; i < 7; ++i) fake->open_errors.push_back("dial tcp: i/o timeout");
  const std::vector<int> kDelays = {1, 2, 4, 8, 16, 30, 30, 30};
  for (size_t i = 0; i < kDelays.size(); ++i) {
    const size_t opens = fake->opens.size();
    Tick(std::chrono::seconds(kDelays[i]) - 1ms);
    EXPECT_EQ(fake->opens.size(), opens) << i;
    Tick(1ms);
    ASSERT_EQ(fake->opens.size(), opens + 1) << i;
    EXPECT_EQ(fake->opens.back().resumeToken, token);
  }
  EXPECT_TRUE(guides.empty());  // errors while established only reconnect
  EXPECT_TRUE(Active().established);
  EXPECT_FALSE(Active().reconnecting);
  drop();
  const size_t opens = fake->opens.size();
  Tick(1s);
  EXPECT_EQ(fake->opens.size(), opens + 1);
}

TEST_F(TerminalSessionsTest, AReadOverFiveSecondsReconnectsAndItsLateReplyIsDropped) {
  Start();
  fake->Print(Active().token, "abc");
  Tick(50ms);
  fake->hold_reads = true;
  Tick(50ms);
  EXPECT_TRUE(Active().pollInFlight);
  Tick(4900ms);
  EXPECT_FALSE(Active().reconnecting);
  Tick(100ms);
  EXPECT_TRUE(Active().reconnecting);
  fake->hold_reads = false;
  Tick(1s);
  EXPECT_EQ(fake->opens.back().after, 3);
  EXPECT_TRUE(Active().established);
  EXPECT_FALSE(Active().reconnecting);
}

TEST_F(TerminalSessionsTest, AWriteFailureReconnects) {
  Start();
  fake->write_error = "link down";
  Active().terminal->paste("x");
  Deliver();
  EXPECT_TRUE(Active().reconnecting);
}

TEST_F(TerminalSessionsTest, TheEndOfTheShellKeepsTheRecordOnlyWhenSuperseded) {
  struct Case {
    const char* status;
    bool eof;
    bool kept;
  };
  for (const Case& c : {Case{"superseded", false, true}, Case{"exited", false, false},
                        Case{"terminated", false, false}, Case{"attached", true, false}}) {
    prefs = std::make_shared<util::MemoryPrefStore>();
    Start();
    MeshExecReadResult end = Reply("bye\r\n", 5, c.status);
    end.eof = c.eof;
    end.error = "shell gone";
    fake->read_results.push_back(end);
    Tick(50ms);
    EXPECT_TRUE(Active().stopped) << c.status;
    EXPECT_TRUE(Active().exited);
    EXPECT_FALSE(Active().sessionId);
    EXPECT_FALSE(s->polling());
    EXPECT_TRUE(s->showsReconnect());
    EXPECT_EQ(Saved().size(), c.kept ? 1u : 0u) << c.status;
    EXPECT_EQ(Screen(Active()), "bye\n\n! shell gone\n--- session ended ---") << c.status;
  }
}

TEST_F(TerminalSessionsTest, ALineBreakInAnEndedTabStartsANewShellOnAClearScreen) {
  Start();
  const std::string old = Active().token;
  fake->Print(old, std::string(30, '\n'));
  Tick(50ms);
  ASSERT_GT(Active().terminal->scrollbackSize(), 0u);
  MeshExecReadResult end = Reply("\033]7;file:///tmp\a$ exit\r\n", 20, "exited");
  fake->read_results.push_back(end);
  Tick(50ms);
  EXPECT_EQ(Active().cwd, "/tmp");
  const size_t opens = fake->opens.size();
  Active().terminal->unichar('x', VTERM_MOD_NONE);
  Deliver();
  EXPECT_EQ(fake->opens.size(), opens);
  EXPECT_TRUE(fake->writes.empty());
  Active().terminal->key(VTERM_KEY_ENTER, VTERM_MOD_NONE);
  Deliver();
  ASSERT_EQ(fake->opens.size(), opens + 1);
  EXPECT_NE(fake->opens.back().resumeToken, old);
  EXPECT_EQ(fake->opens.back().resumeToken, Active().token);
  EXPECT_EQ(fake->opens.back().after, 0);
  EXPECT_EQ(Screen(Active()), "");
  EXPECT_EQ(Active().terminal->scrollbackSize(), 0u);
  EXPECT_EQ(Active().cwd, std::nullopt);
  EXPECT_TRUE(Active().established);
}

TEST_F(TerminalSessionsTest, NoOpenIsSentAfterADetachCancelsAReconnect) {
  Start();
  fake->read_results.push_back(Reply("", 0, "not_found"));
  Tick(50ms);
  ASSERT_TRUE(Active().reconnecting);
  const size_t opens = fake->opens.size();
  s->detach();
  Tick(60s);
  EXPECT_EQ(fake->opens.size(), opens);
}

TEST_F(TerminalSessionsTest, FirstOpenErrorsShowInRedAndOnlyUnreachableOnesOfferTheGuide) {
  struct Case {
    const char* error;
    bool guide;
  };
  for (const Case& c : {Case{"dial tcp 100.64.0.2:22: connection refused", true},
                        Case{"connection refused", false},
                        Case{"Dial TCP: I/O TIMEOUT", true},
                        Case{"dial tcp: connect: no route to host", true},
                        Case{"RPC error", false}}) {
    guides.clear();
    fake->open_errors = {c.error};
    Start();
    EXPECT_TRUE(Active().stopped) << c.error;
    EXPECT_FALSE(Active().connecting);
    EXPECT_TRUE(s->showsReconnect());
    EXPECT_EQ(Screen(Active()), QString("! ") + c.error);
    const auto red = Active().terminal->cell(0, 0);
    EXPECT_EQ(red.fg.kind, halvern::terminal::TerminalColor::Kind::kIndexed);
    EXPECT_EQ(red.fg.index, 1);
    EXPECT_EQ(guides.size(), c.guide ? 1u : 0u) << c.error;
  }
  // Dismissing the guide leaves the tab failed; "Try again" opens again.
  fake->open_errors = {"dial tcp: connection refused"};
  Start();
  const size_t opens = fake->opens.size();
  ASSERT_EQ(guides.size(), 1u);
  guides.back()(false);
  Deliver();
  EXPECT_EQ(fake->opens.size(), opens);
  EXPECT_TRUE(Active().stopped);
  fake->open_errors = {"dial tcp: connection refused"};
  Start();
  ASSERT_EQ(guides.size(), 2u);
  guides.back()(true);
  Deliver();
  EXPECT_TRUE(Active().established);
}

TEST_F(TerminalSessionsTest, OutputSplitAcrossPollsDecodesOnceAndReportsTheDirectory) {
  Start();
  const std::string bytes = "\342\202\254\n\033]7;file://nas/home/u\033\\\033]7;file:///C:/Users/u\a";
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    Start();
    fake->read_results.push_back(Reply(bytes.substr(0, cut), static_cast<int64_t>(cut)));
    fake->read_results.push_back(Reply(bytes.substr(cut), static_cast<int64_t>(bytes.size())));
    Tick(50ms);
    if (cut == 20) {
      EXPECT_EQ(Active().cwd, std::nullopt);
    }
    Tick(50ms);
    EXPECT_EQ(Row(*Active().terminal, 0), QString::fromUtf8("€")) << cut;
    EXPECT_EQ(Active().cwd, "C:\\Users\\u") << cut;
    EXPECT_EQ(Active().cursor, static_cast<int64_t>(bytes.size()));
  }
}

TEST_F(TerminalSessionsTest, AResumeThePeerCouldNotKeepClearsTheScreenAndAnnouncesALossInYellow) {
  Start();
  fake->Print(Active().token, "old output");
  Tick(50ms);
  fake->shells.clear();  // the peer lost the shell
  fake->read_results.push_back(Reply("", 0, "disconnected"));
  Tick(50ms);
  Tick(1s);
  EXPECT_TRUE(Active().established);
  EXPECT_EQ(Screen(Active()), "");
  EXPECT_EQ(Active().cursor, 0);

  fake->replay_truncated = true;
  fake->read_results.push_back(Reply("", 0, "disconnected"));
  Tick(50ms);
  Tick(2s);
  EXPECT_EQ(Screen(Active()).remove(QChar('\n')), English()->sshReplayTruncated());
  EXPECT_EQ(Active().terminal->cell(0, 0).fg.index, 3);
}

TEST(TerminalTabTest, ChipLabelsOfWorkingDirectories) {
  struct Case {
    const char* cwd;
    const char* label;
  };
  for (const Case& c : {Case{"/", "/"}, Case{"C:\\", "C:\\"}, Case{"/home/user/", "user"}, Case{"/home/user", "user"},
                        Case{"C:\\Users\\u", "u"}, Case{"//nas/home/u", "u"}, Case{"C:", "C:\\"}, Case{"///", "/"}}) {
    EXPECT_EQ(DirectoryLabel(c.cwd), c.label) << c.cwd;
  }
  TerminalTab tab;
  tab.title = "Terminal 2";
  EXPECT_EQ(tab.displayTitle(), "Terminal 2");
  EXPECT_EQ(tab.tooltip(), "Terminal 2");
  tab.cwd = "/srv/www";
  EXPECT_EQ(tab.displayTitle(), "www");
  EXPECT_EQ(tab.tooltip(), QString::fromUtf8("Terminal 2 · /srv/www"));
}

}  // namespace
}  // namespace velmora::terminal
