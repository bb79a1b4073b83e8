// The messages page offscreen over a scripted engine: layouts by width,
// waiting files and ghosts, saving, deleting, broadcasting, retention and
// the timeline's composer, with screenshots of two panes and one.
#include "app/ui/messages/chat_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/bridge/halvern/testing/fake_channel_host.h"
#include "app/state/tunnel_test_util.h"
#include "app/ui/kit/confirm_dialog.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/screenshot_test_util.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/test_wait.h"
#include "host/testing/temp_dir.h"

namespace velmora::messages {
namespace {

using bridge::testing::FakeChannelHost;
using bridge::testing::FakeReply;
using kit::Brightness;
using state::FileMessage;
using state::MessageDirection;
using state::MessageKind;
using state::MessageStatus;

// SetUp opens the fake channel under this token and Open asks Halvern::instance for the same one,
// so the two uses have to stay equal.
constexpr int64_t kToken = 0;
// One minute in microseconds, the unit of Timestamp::micros. Being 64-bit, it widens the products
// below: a day, 24 * 60 * kMinute, is 86'400'000'000 and would not fit in 32 bits.
constexpr int64_t kMinute = 60'000'000;

// Stands in for the file dialogs: open and save requests draw from one queue, front first, and get
// a pending value that is already complete, so no test has to wait for a user.
class ScriptedDialogs final : public kit::FileDialogs {
 public:
  util::Pending<kit::ChosenPath> openFile(QWidget*) override { return Next(); }
  util::Pending<kit::ChosenPath> saveFile(QWidget*, const QString& name) override {
    suggested.push_back(name);
    return Next();
  }
  std::deque<kit::ChosenPath> answers;
  std::vector<QString> suggested;

 private:
  // With the queue empty it hands out a default-constructed path instead of failing, so a test
  // that forgets to queue an answer sees no crash here.
  util::Pending<kit::ChosenPath> Next() {
    kit::ChosenPath a;
    if (!answers.empty()) {
      a = answers.front();
      answers.pop_front();
    }
    return util::Pending<kit::ChosenPath>::Ready(a);
  }
};

// A missing key and a value that is not a string both give "", so comparing with a non-empty text
// fails cleanly instead of dereferencing null. It cannot tell an absent argument from an empty
// one.
std::string Arg(const bridge::testing::LoggedCall& call, const char* key) {
  const channel::Value* v = call.arguments.Find(key);
  const std::string* s = v != nullptr ? v->As<std::string>() : nullptr;
  return s != nullptr ? *s : "";
}

class ChatPageTest : public ::testing::Test {
 protected:
  // Brings up a running engine with an empty inbox and two online peers before any page exists. A
  // test that needs other replies scripts the same method again before Open, because the page asks
  // the engine as soon as it is shown.
  void SetUp() override {
    bridge::Halvern::Attach(fake_.host(), "http://control.test");
    fake_.Open(kToken);
    fake_.Script("corvdropIncoming", {FakeReply::Text("[]")});
    fake_.Script("peers", {FakeReply::Text(R"([{"id":"n-lap","hostname":"laptop","os":"darwin","online":true,"ipv4":"100.64.0.2"},
                                               {"id":"n-pc","hostname":"gaming-pc","os":"windows","online":true,"ipv4":"100.64.0.3"}])")});
    fake_.Script("meshMsgSend", {FakeReply::Text(R"({"ok":true})")});
    fake_.Script("corvdropSend", {FakeReply::Text(R"({"ok":true})")});
    fake_.Script("corvdropAccept", {FakeReply::Text(R"({"ok":true})")});
    fake_.Script("corvdropDelete", {FakeReply::Text(R"({"ok":true})")});
    // Time stands still here. The store's clock reads now_ through the lambda and the tests date
    // their records relative to it, so message ages do not depend on when the test runs.
    now_ = *util::ParseIsoLenient("2024-05-01T15:00:00");
    store_ = state::PersistedMessagesStore::load(prefs_, [this] { return now_; });
    tunnel_.Set(bridge::TunnelState::running);
  }
  // The widgets go first because the page holds references to the tunnel, the store and the
  // dialogs. Work they leave queued is then run while the fake host is still attached, and the
  // host is detached last.
  void TearDown() override {
    root_.reset();
    Pump();
    bridge::Halvern::Attach(nullptr, "");
  }

  // Builds a fresh window and page over the same store and preferences. Calling it again destroys
  // the previous window, which is how a restart is imitated; page_ is replaced, and widget
  // pointers obtained before the call are dangling afterwards.
  CorvdropPage* Open(int width, int height, Brightness brightness = Brightness::kLight, const char* language = "en") {
    root_ = std::make_unique<QWidget>();
    setup_ = std::make_unique<kit::ShotSetup>(brightness, language);
    setup_->Install(root_.get());
    kit::NoticeHost::Install(root_.get(), &clock_);
    auto* layout = new QVBoxLayout(root_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // Lets show() run real layout and visibility handling without a window appearing on the
    // screen.
    root_->setAttribute(Qt::WA_DontShowOnScreen);
    root_->resize(width, height);
    // The braces fill ChatPageDeps by position, so their order must follow its fields.
    // accountDevices_ is copied at this point, so assigning it after Open has no effect on the
    // page.
    page_ = new CorvdropPage({tunnel_, [this] { ++seen_; }, bridge::Halvern::instance(kToken), *store_, dialogs_,
                              (tmp_ / "docs").string(), accountDevices_},
                             root_.get());
    layout->addWidget(page_);
    root_->show();
    Pump();
    return page_;
  }
  // A reply can queue interface work that makes another engine call, so the two queues are drained
  // in turn. Ten rounds is a fixed bound, not a wait for idleness; tests with longer chains, such
  // as sending a text, pump several times.
  void Pump() {
    for (int i = 0; i < 10; ++i) {
      fake_.RunPending();
      util::RunQueued();
    }
  }
  // Waits for the store to finish, then pumps so that a page already open reacts to the change. A
  // timeout or a failed write returns a default record without failing the test, so a missing
  // record shows up in later expectations.
  FileMessage Add(FileMessage m) {
    auto added = util::WaitFor(store_->add(std::move(m)));
    Pump();
    return added && added->ok() ? **added : FileMessage{};
  }
  // The label is derived from the id, "n-lap" giving "n-lap-label", so it differs from the
  // scripted host name "laptop". Tests that care about the label overwrite it.
  static FileMessage Record(std::string id, std::string peer, MessageKind kind, MessageDirection dir, int64_t ts) {
    FileMessage m;
    m.id = std::move(id);
    m.peerId = std::move(peer);
    m.peerLabel = m.peerId + "-label";
    m.kind = kind;
    m.direction = dir;
    m.ts = util::Timestamp{ts, false};
    return m;
  }
  // Joins the text of all labels in the current notice, so an exact comparison holds only if
  // nothing but the message has text. Without a notice the result is empty, which tests use to
  // check that none was raised.
  QString Notice() const {
    QFrame* notice = kit::NoticeHost::Of(root_.get())->current();
    QString all;
    if (notice) {
      for (auto* label : notice->findChildren<QLabel*>()) all += label->text();
    }
    return all;
  }
  // Answers the open confirmation dialog.
  void Confirm(bool yes) {
    // Pumping first lets a dialog whose opening is still queued come into being. The assertion
    // below leaves just this helper, not the calling test, which carries on after a failure.
    Pump();
    auto* dialog = root_->findChild<kit::ConfirmDialog*>();
    ASSERT_NE(dialog, nullptr);
    (yes ? dialog->confirmButton() : dialog->cancelButton())->click();
    Pump();
  }
  // The one shown: replaced widgets linger hidden until their deletion.
  template <typename T>
  T* Find(const QString& name) const {
    // The name must match in full: "chat-row-" finds the unknown sender's row, whose peer id is
    // empty, and not "chat-row-n-lap". Null means that no such widget is shown, even if a hidden
    // one still exists.
    for (T* w : root_->findChildren<T*>(name)) {
      if (w->isVisibleTo(root_.get())) return w;
    }
    return nullptr;
  }
  // Every kind of bubble in one conversation, and two more conversations.
  void FillConversations() {
    // Call this before Open, since the inbox reply scripted at the end has to be in place when the
    // page first asks for it.
    const int64_t t = now_.micros;
    // 26 hours before the fixed 15:00 is 13:00 on the previous day, so this conversation spans two
    // dates.
    FileMessage hi = Record("t1", "n-lap", MessageKind::text, MessageDirection::receive, t - 26 * 60 * kMinute);
    hi.text = "Are the photos from Sunday ready?";
    // Sent five minutes before it arrived, so the record carries two different times.
    hi.sentTs = util::Timestamp{hi.ts.micros - 5 * kMinute, true};
    Add(hi);
    FileMessage reply = Record("t2", "n-lap", MessageKind::text, MessageDirection::send, t - 50 * kMinute);
    reply.text = "Sending them now";
    Add(reply);
    FileMessage sent = Record("f1", "n-lap", MessageKind::sent, MessageDirection::send, t - 45 * kMinute);
    sent.name = "sunday-photos.zip";
    sent.size = 48'500'000;
    sent.sourcePath = "/home/ada/sunday-photos.zip";
    Add(sent);
    FileMessage failed = Record("f2", "n-lap", MessageKind::sent, MessageDirection::send, t - 40 * kMinute);
    failed.name = "video.mov";
    failed.size = 1'200'000;
    failed.error = "peer went offline";
    failed.status = MessageStatus::failed;
    Add(failed);
    FileMessage saved = Record("f3", "n-lap", MessageKind::saved, MessageDirection::receive, t - 30 * kMinute);
    saved.name = "notes.pdf";
    saved.size = 220'000;
    saved.savedPath = "/home/ada/Downloads/notes.pdf";
    Add(saved);
    // Matches an entry of the inbox scripted below by name, size and sender, so this file can
    // still be saved.
    FileMessage waiting = Record("f4", "n-lap", MessageKind::incoming, MessageDirection::receive, t - 20 * kMinute);
    waiting.name = "slides.key";
    waiting.size = 3'400'000;
    Add(waiting);
    // Has the same kind as slides.key but no entry in the scripted inbox, which is what makes it
    // expired.
    FileMessage expired = Record("f5", "n-lap", MessageKind::incoming, MessageDirection::receive, t - 10 * kMinute);
    expired.name = "old-draft.docx";
    expired.size = 90'000;
    Add(expired);
    FileMessage pending = Record("t3", "n-lap", MessageKind::text, MessageDirection::send, t - 2 * kMinute);
    pending.text = "Got them, thanks!";
    pending.status = MessageStatus::pending;
    Add(pending);
    // Three days old against two minutes for the last n-lap message, so n-lap is the newest
    // conversation and the one a wide page shows first.
    FileMessage other = Record("t4", "n-pc", MessageKind::text, MessageDirection::receive, t - 3 * 24 * 60 * kMinute);
    other.text = "gg";
    Add(other);
    // slides.key belongs to record f4. stray.bin has no sender and no record, so it alone forms
    // the unknown-sender conversation.
    fake_.Script("corvdropIncoming",
                 {FakeReply::Text(R"([{"name":"slides.key","size":3400000,"senderId":"n-lap"},{"name":"stray.bin","size":10}])")});
  }

  FakeChannelHost fake_;
  state::FakeTunnel tunnel_;
  std::shared_ptr<util::MemoryPrefStore> prefs_ = std::make_shared<util::MemoryPrefStore>();
  std::unique_ptr<state::PersistedMessagesStore> store_;
  util::Timestamp now_;
  ScriptedDialogs dialogs_;
  hosttest::TempDir tmp_{"chat-page"};
  util::FakeUiClock clock_;
  std::unique_ptr<kit::ShotSetup> setup_;
  // Declared after the tunnel, store, dialogs and clock that its widgets use: members are
  // destroyed in reverse order, so the window would still go before them without TearDown.
  std::unique_ptr<QWidget> root_;
  CorvdropPage* page_ = nullptr;
  int seen_ = 0;
  // Unset by default, in which case the page knows just the engine's peers.
  std::function<util::Pending<std::vector<bridge::PeerInfo>>()> accountDevices_;
};

TEST_F(ChatPageTest, TwoPanesFromSevenHundredThirtyFiveAndAPushBelowFiveHundredTwenty) {
  FillConversations();
  CorvdropPage* page = Open(735, 620);
  EXPECT_EQ(page->layoutShown(), ChatLayout::kWide);
  // The newest conversation is shown and highlighted.
  ASSERT_TRUE(page->shownPeerId());
  EXPECT_EQ(*page->shownPeerId(), "n-lap");
  EXPECT_TRUE(Find<QWidget>("chat-row-n-lap")->property("highlighted").toBool());
  EXPECT_FALSE(Find<QWidget>("chat-row-n-pc")->property("highlighted").toBool());
  EXPECT_GE(seen_, 1);

  // One pixel under the wide limit. The list returns alone although n-lap was on show, because the
  // conversation a wide page picks by itself does not count as chosen. Opening n-pc does, and that
  // gives the middle layout.
  root_->resize(734, 620);
  Pump();
  EXPECT_EQ(page->layoutShown(), ChatLayout::kNarrow);
  page->openConversation("n-pc");
  Pump();
  EXPECT_EQ(page->layoutShown(), ChatLayout::kMiddle);
  ASSERT_NE(Find<QPushButton>("chat-back"), nullptr);
  // Going back drops the choice, so the same 734 pixels yield the narrow layout again.
  Find<QPushButton>("chat-back")->click();
  Pump();
  EXPECT_EQ(page->layoutShown(), ChatLayout::kNarrow);

  // One pixel under the middle limit. Opening a conversation now pushes a timeline over the list,
  // and layoutShown() stays narrow even with a conversation open.
  root_->resize(519, 480);
  Pump();
  page->openConversation("n-pc");
  Pump();
  ASSERT_NE(page->pushedTimeline(), nullptr);
  EXPECT_EQ(page->pushedTimeline()->peerId(), "n-pc");
  EXPECT_EQ(page->layoutShown(), ChatLayout::kNarrow);
}

TEST_F(ChatPageTest, EmptyWidePageShowsTheEmptyStateWithNoRowHighlighted) {
  // Two peers are online in the default script, yet the list is empty: a conversation needs a
  // message or a waiting file, not merely a reachable device.
  CorvdropPage* page = Open(900, 620);
  EXPECT_FALSE(page->shownPeerId());
  EXPECT_NE(Find<QWidget>("chat-right-empty"), nullptr);
  EXPECT_NE(Find<QWidget>("chat-no-conversations"), nullptr);
}

TEST_F(ChatPageTest, UnknownSenderRowCountsOnlyUndescribedFilesAndSavingAGhostStoresNothing) {
  FillConversations();
  CorvdropPage* page = Open(900, 620);
  // slides.key is described by n-lap's incoming record; stray.bin is not.
  ASSERT_EQ(page->visibleWaiting().size(), 1u);
  ASSERT_NE(Find<QWidget>("chat-row-"), nullptr);
  EXPECT_EQ(Find<QLabel>("chat-row-badge")->text(), "1");

  // The count taken before both attempts shows at the end that saving a ghost added no record.
  const size_t stored = store_->all().size();
  dialogs_.answers = {std::nullopt};
  FileMessage ghost;
  // Built by hand with an empty peer id and never added to the store, like the entry the page
  // makes for a waiting file that no message describes.
  ghost.id = "ghost:stray.bin";
  ghost.name = "stray.bin";
  ghost.kind = MessageKind::incoming;
  page->accept(ghost);
  Pump();
  EXPECT_TRUE(fake_.CallsOf("corvdropAccept").empty()) << "a cancelled save dialog asks nothing";

  dialogs_.answers = {std::string("/tmp/out/stray.bin")};
  page->accept(ghost);
  Pump();
  ASSERT_EQ(fake_.CallsOf("corvdropAccept").size(), 1u);
  EXPECT_EQ(Arg(fake_.CallsOf("corvdropAccept")[0], "savePath"), "/tmp/out/stray.bin");
  EXPECT_EQ(Notice(), "Saved to /tmp/out/stray.bin");
  EXPECT_EQ(store_->all().size(), stored);

  // A stored incoming record is marked saved where it was chosen.
  dialogs_.answers = {std::string("/tmp/out/slides.key")};
  // Here the entry comes from the store, so a successful save has to change its kind and record
  // the chosen path. It is looked up again afterwards to read the state after the update.
  page->accept(*std::find_if(store_->all().begin(), store_->all().end(), [](const FileMessage& m) { return m.id == "f4"; }));
  Pump();
  const auto f4 = std::find_if(store_->all().begin(), store_->all().end(), [](const FileMessage& m) { return m.id == "f4"; });
  EXPECT_EQ(f4->kind, MessageKind::saved);
  EXPECT_EQ(f4->savedPath, "/tmp/out/slides.key");
}

TEST_F(ChatPageTest, DeletesKeepChosenFilesRemoveDocumentsCopiesAndGhostsOnlyLeaveTheInbox) {
  // The same directory Open passes as documentsDir. Relative saved paths resolve against it, so
  // kept-here.txt counts as the application's own copy.
  const std::filesystem::path docs = tmp_ / "docs";
  std::filesystem::create_directories(docs);
  std::ofstream(docs / "kept-here.txt") << "x";
  std::ofstream(tmp_ / "chosen.txt") << "x";
  FileMessage relative = Record("r1", "n-lap", MessageKind::saved, MessageDirection::receive, now_.micros - kMinute);
  relative.name = "kept-here.txt";
  relative.savedPath = "kept-here.txt";
  relative.savedPathIsRelative = true;
  Add(relative);
  FileMessage absolute = Record("a1", "n-lap", MessageKind::saved, MessageDirection::receive, now_.micros);
  absolute.name = "chosen.txt";
  // An absolute path marks a place the user chose. Deleting the message must leave this file on
  // disk, while the relative one is removed along with its record.
  absolute.savedPath = (tmp_ / "chosen.txt").string();
  Add(absolute);
  fake_.Script("corvdropIncoming", {FakeReply::Text(R"([{"name":"stray.bin","size":10}])")});
  Open(900, 620);
  page_->openConversation("n-lap");
  Pump();
  ChatTimeline* timeline = page_->timeline();
  ASSERT_NE(timeline, nullptr);

  timeline->deleteMessage(absolute);
  Pump();
  auto* dialog = root_->findChild<kit::ConfirmDialog*>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_NE(dialog->findChild<QLabel*>(QString(), Qt::FindChildrenRecursively), nullptr);
  bool asked_keep = false;
  // The wording matters as much as the effect: for a file at a chosen place the question has to
  // say that it will be kept.
  for (auto* l : dialog->findChildren<QLabel*>()) asked_keep |= l->text() == "Delete this message? The file you saved to disk will be kept.";
  EXPECT_TRUE(asked_keep);
  Confirm(true);
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "chosen.txt"));

  timeline->deleteMessage(relative);
  Confirm(true);
  EXPECT_FALSE(std::filesystem::exists(docs / "kept-here.txt"));
  EXPECT_TRUE(store_->all().empty());

  // The ghost of the unknown sender: only the engine's inbox loses it.
  page_->openConversation("");
  Pump();
  ASSERT_NE(page_->timeline(), nullptr);
  // A copy is taken because the deletion below changes what the timeline lists.
  const std::vector<FileMessage> ghosts = page_->timeline()->entries();
  ASSERT_EQ(ghosts.size(), 1u);
  page_->timeline()->deleteMessage(ghosts[0]);
  Confirm(true);
  // The count covers the whole test, so it also shows that deleting the two saved messages asked
  // nothing of the engine's inbox.
  ASSERT_EQ(fake_.CallsOf("corvdropDelete").size(), 1u);
  EXPECT_EQ(Arg(fake_.CallsOf("corvdropDelete")[0], "name"), "stray.bin");
}

TEST_F(ChatPageTest, WaitingFileTheEngineNoLongerListsShowsADisabledExpiredButton) {
  FillConversations();
  Open(900, 620);
  // slides.key is still listed, old-draft.docx is not.
  QPushButton* save = nullptr;
  QPushButton* expired = nullptr;
  // Both buttons carry the same object name and are told apart by their text. Hidden ones are
  // skipped, as they may belong to a list that has since been replaced.
  for (auto* b : root_->findChildren<QPushButton*>("chat-save")) {
    if (!b->isVisibleTo(root_.get())) continue;
    if (b->text() == "Save") save = b;
    if (b->text() == "Expired") expired = b;
  }
  ASSERT_NE(save, nullptr);
  ASSERT_NE(expired, nullptr);
  EXPECT_TRUE(save->isEnabled());
  EXPECT_FALSE(expired->isEnabled());
}

TEST_F(ChatPageTest, BroadcastCountsTheDevicesThatAcknowledged) {
  // The replies are used in order: the first device acknowledges and the second refuses, so one of
  // the two messages sent counts as delivered.
  fake_.Script("meshMsgSend", {FakeReply::Text(R"({"ok":true})"), FakeReply::Text(R"({"ok":false,"error":"no route"})")});
  Open(900, 620);
  page_->startNewConversation();
  Pump();
  auto* chooser = root_->findChild<QDialog*>("chat-new-message");
  ASSERT_NE(chooser, nullptr);
  const QList<QPushButton*> options = chooser->findChildren<QPushButton*>();
  // One button for the broadcast and one for each of the two online peers, with the broadcast
  // first.
  ASSERT_EQ(options.size(), 3);
  EXPECT_EQ(options[0]->objectName(), QString("chooser-") + kBroadcastChoice);
  options[0]->click();
  Pump();
  auto* dialog = root_->findChild<QDialog*>("chat-broadcast");
  ASSERT_NE(dialog, nullptr);
  dialog->findChild<QPlainTextEdit*>()->setPlainText("  lunch?  ");
  dialog->findChild<QPushButton*>("chat-broadcast-send")->click();
  // The sends and the store updates that follow them take more rounds than a single Pump is sure
  // to cover; this allows fifty.
  for (int i = 0; i < 5; ++i) Pump();
  ASSERT_EQ(fake_.CallsOf("meshMsgSend").size(), 2u);
  EXPECT_EQ(Notice(), "Broadcast sent to 1 devices");
  // The one that did not take it waits for the resend.
  int pending = 0;
  // The refused text is kept as pending instead of being dropped or marked failed.
  for (const FileMessage& m : store_->all()) pending += m.status == MessageStatus::pending ? 1 : 0;
  EXPECT_EQ(pending, 1);
}

TEST_F(ChatPageTest, OneOnlinePeerGetsNoBroadcastOption) {
  // With one peer online a broadcast would equal a plain message, and the offline peer is not
  // offered, so a single button remains.
  fake_.Script("peers", {FakeReply::Text(R"([{"id":"n-lap","hostname":"laptop","online":true,"ipv4":"100.64.0.2"},
                                             {"id":"n-off","hostname":"old","online":false}])")});
  Open(900, 620);
  page_->startNewConversation();
  Pump();
  auto* chooser = root_->findChild<QDialog*>("chat-new-message");
  ASSERT_NE(chooser, nullptr);
  ASSERT_EQ(chooser->findChildren<QPushButton*>().size(), 1);
  chooser->findChild<QPushButton*>("chooser-n-lap")->click();
  Pump();
  // The chosen peer has no messages yet; picking it is enough to open its conversation.
  EXPECT_EQ(page_->shownPeerId(), std::optional<std::string>("n-lap"));
}

// A guest's engine lists only its own devices; the device shared with it
// comes from the service's list, and a first text to it is sent.
TEST_F(ChatPageTest, ANewMessageReachesAnOnlineSharedDeviceThatNeverWrote) {
  fake_.Script("peers", {FakeReply::Text("[]")});
  // Has to be assigned before Open, which copies it into the page. The second device differs from
  // the first in id and in being offline, so its absence from the chooser comes from that state.
  accountDevices_ = [] {
    bridge::PeerInfo shared;
    shared.id = "n-demo";
    shared.hostname = "demo-node";
    shared.online = true;
    shared.ipv4 = "100.64.0.7";
    shared.isShared = true;
    bridge::PeerInfo offline = shared;
    offline.id = "n-off";
    offline.online = false;
    return util::Pending<std::vector<bridge::PeerInfo>>::Ready(std::vector<bridge::PeerInfo>{shared, offline});
  };
  Open(900, 620);
  page_->startNewConversation();
  Pump();
  EXPECT_EQ(Notice(), "");
  auto* chooser = root_->findChild<QDialog*>("chat-new-message");
  ASSERT_NE(chooser, nullptr) << "no chooser; the notice said: " << Notice().toStdString();
  ASSERT_EQ(chooser->findChildren<QPushButton*>().size(), 1);
  chooser->findChild<QPushButton*>("chooser-n-demo")->click();
  Pump();
  ChatTimeline* timeline = page_->timeline();
  ASSERT_NE(timeline, nullptr);
  ASSERT_EQ(timeline->peerId(), "n-demo");
  timeline->input()->setPlainText("hello there");
  timeline->handleSend();
  for (int i = 0; i < 5; ++i) Pump();
  const auto calls = fake_.CallsOf("meshMsgSend");
  ASSERT_EQ(calls.size(), 1u);
  const channel::Value* host = calls[0].arguments.Find("host");
  ASSERT_NE(host, nullptr);
  // The address is found in the service's list, since the engine's own list is empty here. A send
  // that looked at the engine's peers alone would have nowhere to go.
  EXPECT_EQ(*host->As<std::string>(), "100.64.0.7");
  // The newest record reads sent because the scripted reply acknowledged it; without an
  // acknowledgement it would stay pending.
  EXPECT_EQ(store_->all().back().status, MessageStatus::sent);
}

TEST_F(ChatPageTest, TextsGoToTheConversationsOwnNodeAndBlanksAreKept) {
  FileMessage old = Record("t1", "n-gone", MessageKind::text, MessageDirection::receive, now_.micros - kMinute);
  old.peerLabel = "laptop";  // the name another device (n-lap) now has
  old.text = "hello";
  Add(old);
  Open(900, 620);
  ChatTimeline* timeline = page_->timeline();
  ASSERT_NE(timeline, nullptr);
  ASSERT_EQ(timeline->peerId(), "n-gone");
  // Blank input sends nothing, and the field keeps its spaces instead of being cleared as it is
  // after a real send.
  timeline->input()->setPlainText("   ");
  timeline->handleSend();
  Pump();
  EXPECT_EQ(timeline->input()->toPlainText(), "   ");
  timeline->input()->setPlainText(" are you there? ");
  // Return without modifiers sends the text. sendEvent delivers the key directly, before the
  // queues are pumped.
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(timeline->input(), &enter);
  Pump();
  EXPECT_TRUE(timeline->input()->toPlainText().isEmpty());
  EXPECT_TRUE(fake_.CallsOf("meshMsgSend").empty()) << "n-gone is not online: nothing is dialled";
  const FileMessage& sent = store_->all().back();
  // The label matches an online device, but the peer id decides the recipient. Matching by name
  // would have delivered the text to n-lap, a different device.
  EXPECT_EQ(sent.peerId, "n-gone");
  EXPECT_EQ(sent.text, "are you there?");
  EXPECT_EQ(sent.status, MessageStatus::pending);
}

TEST_F(ChatPageTest, RetentionForeverStoresZeroAndSevenDaysPrunesTheOlderOnes) {
  // The records are 10, 11 and 12 days old: inside the default 30 days but outside 7, so just the
  // later change to 7 removes them.
  for (int i = 0; i < 3; ++i) {
    FileMessage m = Record("old" + std::to_string(i), "n-lap", MessageKind::text, MessageDirection::receive,
                           now_.micros - (10 + i) * 24 * 60 * kMinute);
    Add(m);
  }
  Add(Record("new", "n-lap", MessageKind::text, MessageDirection::receive, now_.micros - kMinute));
  Open(900, 620);
  auto* menu = Find<RetentionMenu>("chat-retention");
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->days(), 30);
  menu->set(0);
  Pump();
  // Zero means keep forever and is written out as a value; it must not be confused with an unset
  // preference, which shows as 30 days.
  EXPECT_EQ(prefs_->GetInt("velmora.retentionDays"), std::optional<int64_t>(0));
  EXPECT_EQ(store_->all().size(), 4u);
  // Looked up afresh because changing the setting may have rebuilt the header and replaced the
  // menu.
  Find<RetentionMenu>("chat-retention")->set(7);
  Pump();
  EXPECT_EQ(store_->all().size(), 1u);
  EXPECT_EQ(Notice(), "Removed 3 old messages");
}

TEST_F(ChatPageTest, EngineStopClearsWaitingFilesAndRunningAgainRefreshes) {
  fake_.Script("corvdropIncoming", {FakeReply::Text(R"([{"name":"stray.bin","size":10}])")});
  Open(900, 620);
  ASSERT_EQ(page_->waiting().size(), 1u);
  // The number of requests so far is the baseline: restarting the engine must add exactly one, not
  // one for each change notification.
  const size_t asked = fake_.CallsOf("corvdropIncoming").size();
  tunnel_.Set(bridge::TunnelState::stopped);
  Pump();
  EXPECT_TRUE(page_->waiting().empty());
  tunnel_.Set(bridge::TunnelState::running);
  Pump();
  EXPECT_EQ(fake_.CallsOf("corvdropIncoming").size(), asked + 1);
  EXPECT_EQ(page_->waiting().size(), 1u);
}

TEST_F(ChatPageTest, ClearingTheUnknownSenderHidesItAcrossRestartsUntilAnEmptyIdMessage) {
  FillConversations();
  Open(900, 620);
  page_->openConversation("");
  Pump();
  page_->timeline()->clearConversation();
  Confirm(true);
  ASSERT_EQ(fake_.CallsOf("corvdropDelete").size(), 1u);
  EXPECT_EQ(Arg(fake_.CallsOf("corvdropDelete")[0], "name"), "stray.bin") << "slides.key belongs to n-lap";
  // The list holds one empty string, the unknown sender's peer id. That differs from an empty
  // list, which would mean nothing has been cleared.
  EXPECT_EQ(prefs_->GetStringList(CorvdropPage::kClearedPeersKey), std::optional<std::vector<std::string>>({""}));
  // The new page reads the same preferences, and the fake still lists stray.bin because its delete
  // reply changes no state. The file is therefore hidden by the remembered clearing and not by an
  // empty inbox.
  Open(900, 620);
  EXPECT_TRUE(page_->visibleWaiting().empty());
  EXPECT_EQ(Find<QWidget>("chat-row-"), nullptr);
  // A new message with an empty peer id lifts the clearing, so later files from unknown senders
  // are not hidden for good.
  Add(Record("anon", "", MessageKind::incoming, MessageDirection::receive, now_.micros));
  EXPECT_TRUE(page_->clearedPeerIds().empty());
}

// Two panes and one, with every kind of bubble, in both themes and languages.
TEST_F(ChatPageTest, Screenshots) {
  FillConversations();
  for (Brightness brightness : {Brightness::kLight, Brightness::kDark}) {
    for (const char* language : {"en", "zh"}) {
      Open(760, 620, brightness, language);
      const QImage wide = kit::TakeShot(*root_, {"messages", "two-panes", 760, 620, brightness, language});
      // A sent bubble is tinted with the primary colour.
      QWidget* bubble = Find<QWidget>("chat-bubble-t3");
      ASSERT_NE(bubble, nullptr);
      const QRect r = kit::RectIn(*root_, *bubble);
      // Samples a ten-pixel strip inside the right edge, from 12 to 2 pixels in, and takes its
      // dominant colour so that a few stray text or border pixels do not matter.
      const QColor tint(kit::DominantColor(wide, r.adjusted(r.width() - 12, 2, -2, -2)));
      const QColor surface(kit::themeRoles(brightness).surface);
      const QColor primary(kit::themeRoles(brightness).primary);
      // The tint is 15 percent primary over 85 percent surface. With surface blue 255 and primary
      // blue 100, for example, 231.75 is expected and a difference below 8 is accepted.
      EXPECT_LT(std::abs(tint.blue() - (surface.blue() * 0.85 + primary.blue() * 0.15)), 8) << tint.name().toStdString();

      // This replaces the window, so the bubble found above must not be used from here on. At 519
      // pixels the conversation has to be opened explicitly, as no timeline is beside the list.
      Open(519, 480, brightness, language);
      page_->openConversation("n-lap");
      Pump();
      kit::TakeShot(*root_, {"messages", "pushed-timeline", 519, 480, brightness, language});
    }
  }
}

}  // namespace
}  // namespace velmora::messages
