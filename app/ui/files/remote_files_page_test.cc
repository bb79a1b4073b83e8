// The remote-files page offscreen over a scripted back end: the cache and
// its background revalidation, the drive scan, navigation keys, the error
// banner, transfers with their figures and cancel, the operations, and
// screenshots of each state in both themes and languages.
#include "app/ui/files/remote_files_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QDialog>
#include <QDragEnterEvent>
#include <QUrl>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <deque>
#include <map>
#include <memory>
#include <utility>

#include "app/ui/kit/confirm_dialog.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/screenshot_test_util.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/pref_store.h"
#include "app/util/test_wait.h"

namespace velmora::files {
namespace {

using bridge::SftpEntry;
using bridge::SftpListResult;
using bridge::SftpTransferResult;
using kit::Brightness;
using namespace std::chrono_literals;

// The mode string follows `dir`, and the fields not set here keep their defaults, so the same tree
// yields equal listings until a test changes an entry.
SftpEntry Entry(std::string name, bool dir = false, int64_t size = 0) {
  SftpEntry e;
  e.name = std::move(name);
  e.dir = dir;
  e.size = size;
  e.mode = dir ? "drwxr-xr-x" : "-rw-r--r--";
  return e;
}

// Answers listings from a tree (or holds them), drive probes from a set of
// letters, and keeps transfers open until the test ends them.
class FakeFilesBackend final : public RemoteFilesBackend {
 public:
  // One transfer the page has started. The fake neither reports progress nor finishes it by
  // itself: the test calls `progress` and `done`, so the page's row and busy path can be checked
  // at any point in between.
  struct Transfer {
    std::string local, remote, id;
    bool upload;
    Progress progress;
    Then<SftpTransferResult> done;
  };

  // The path is recorded before anything else, so a test can count a request as soon as the page
  // makes it, even while the answer is held. The answer itself is built when it is delivered, so
  // it reflects changes made to the tree after the request.
  void sftpList(std::string, std::string path, Then<SftpListResult> done) override {
    lists.push_back(path);
    if (hold_lists) {
      held.emplace_back(path, std::move(done));
      return;
    }
    Later([this, path, done] { done(Listing(path)); });
  }
  // A four-character path with a colon at index 2 is a drive probe: "/C:/" looks up "C" in
  // `drives` and succeeds even when `stat_times_out` is set. Any other path is looked up in the
  // tree and obeys that flag. Unlike a listing, the result is fixed at the time of the call.
  void sftpStat(std::string, std::string path, std::chrono::milliseconds, Then<bridge::SftpStatResult> done) override {
    stats.push_back(path);
    bridge::SftpStatResult s;
    s.ok = !stat_times_out;
    s.error = stat_times_out ? "deadline exceeded" : "";
    if (path.size() == 4 && path[2] == ':') {
      s.ok = true;
      s.exists = drives.contains(path.substr(1, 1));
    } else {
      s.exists = tree.contains(path);
    }
    Later([done, s] { done(s); });
  }
  // The local path comes before the remote one here and in `Transfer`, with the progress callback
  // between them in the signature. Both are strings, so a swap would still compile.
  void sftpDownload(std::string, std::string local, Progress p, std::string remote, std::string id,
                    Then<SftpTransferResult> done) override {
    transfers.push_back({local, remote, id, false, std::move(p), std::move(done)});
  }
  void sftpUpload(std::string, std::string local, Progress p, std::string remote, std::string id,
                  Then<SftpTransferResult> done) override {
    transfers.push_back({local, remote, id, true, std::move(p), std::move(done)});
  }
  // Only records the request and answers `confirm_cancel`. The transfer stays open, so a test that
  // wants it to end as cancelled must still call its `done` with the last field true.
  void sftpCancel(std::string id, Then<bool> done) override {
    cancels.push_back(id);
    Later([this, done] { done(confirm_cancel); });
  }
  // The tree is left as it was, so a deleted entry still appears in later listings, and a test can
  // go on using the same names.
  void sftpDelete(std::string, bool recursive, std::string path, Then<ErrorText> done) override {
    deletes.emplace_back(path, recursive);
    Later([done] { done(std::nullopt); });
  }
  void sftpMkdir(std::string, std::string path, Then<ErrorText> done) override {
    mkdirs.push_back(path);
    Later([done] { done(std::nullopt); });
  }
  // The new path arrives before the old one, but the pair is stored as from, then to.
  void sftpRename(std::string, std::string to, std::string from, Then<ErrorText> done) override {
    renames.emplace_back(from, to);
    Later([done] { done(std::nullopt); });
  }
  void addFileMessage(state::FileMessage m) override { messages.push_back(std::move(m)); }

  // An empty path and "~" both stand for the home folder, "/home/ada". A non-empty `error` wins
  // over the tree and fails every listing; otherwise a path that is not a key of the tree fails
  // with its own message.
  SftpListResult Listing(const std::string& path) const {
    SftpListResult r;
    const std::string shown = path.empty() || path == "~" ? "/home/ada" : path;
    const auto it = tree.find(shown);
    if (!error.empty() || it == tree.end()) {
      r.error = error.empty() ? "no such folder: " + shown : error;
      return r;
    }
    r.ok = true;
    r.path = shown;
    // Cuts at the last slash but keeps at least one character: "/home/ada" has it at 5 and gives
    // "/home", while "/home" has it at 0 and gives "/" rather than an empty string.
    r.parent = shown == "/" ? "/" : shown.substr(0, std::max<size_t>(1, shown.rfind('/')));
    // A drive root is its own parent, as "/" is. The cut above would turn "/C:/" into "/C:".
    if (IsDriveRoot(shown)) r.parent = shown;
    r.entries = it->second;
    r.readOnly = read_only.contains(shown);
    return r;
  }
  // Answers the held requests in the order they came, from the tree as it is now, and directly
  // rather than through the event loop. `hold_lists` is left alone, so later requests are held
  // again unless the test clears it.
  void ReleaseLists() {
    while (!held.empty()) {
      auto [path, done] = std::move(held.front());
      // The request leaves the queue before its answer runs, because the answer may make the page
      // ask for another listing. If that one is held too, it joins the queue and this loop answers
      // it as well.
      held.pop_front();
      done(Listing(path));
    }
  }

  std::map<std::string, std::vector<SftpEntry>> tree;
  std::set<std::string> drives;
  std::set<std::string> read_only;  // folders whose listing says so
  std::string error;
  bool hold_lists = false;
  bool stat_times_out = false;
  // False by default, so a cancel counts as not confirmed unless a test says otherwise.
  bool confirm_cancel = false;
  std::deque<std::pair<std::string, Then<SftpListResult>>> held;
  std::vector<std::string> lists, stats, cancels, mkdirs;
  std::vector<std::pair<std::string, bool>> deletes;
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<Transfer> transfers;
  std::vector<state::FileMessage> messages;

 private:
  // Puts the answer off to a later turn of the event loop, so the page does not get it inside its
  // own call. Tests can then look at the state between request and answer, and must pump the queue
  // to go on.
  static void Later(std::function<void()> fn) { QTimer::singleShot(0, qApp, std::move(fn)); }
};

// Open and save dialogs draw on one queue of answers. What is left in it also shows whether a
// dialog was asked for at all, which the tests on refused changes rely on.
class ScriptedDialogs final : public kit::FileDialogs {
 public:
  util::Pending<kit::ChosenPath> openFile(QWidget*) override { return Next(); }
  util::Pending<kit::ChosenPath> saveFile(QWidget*, const QString&) override { return Next(); }
  std::deque<kit::ChosenPath> answers;

 private:
  // With no answers left it gives a default-constructed `ChosenPath` instead of failing the test.
  util::Pending<kit::ChosenPath> Next() {
    kit::ChosenPath a;
    if (!answers.empty()) {
      a = answers.front();
      answers.pop_front();
    }
    return util::Pending<kit::ChosenPath>::Ready(a);
  }
};

// A test may call `Open` several times: each call replaces the page, and with it the listing
// cache, while the back end, the preferences and the clock carry on. Recorded calls therefore add
// up across pages, and a remembered folder carries over to the next one.
class RemoteFilesPageTest : public ::testing::Test {
 protected:
  RemoteFilesPageTest() {
    peer_.id = "node-b";
    peer_.hostname = "nodeb";
    peer_.fqdn = "nodeb.corv.test";
    peer_.os = "linux";
    // "/home/ada" holds three entries, one of them a dot file. "/home/ada/hidden" holds only dot
    // files and is not listed in its parent, so tests reach it by path.
    backend_.tree = {{"/", {Entry("home", true)}},
                     {"/home", {Entry("ada", true)}},
                     {"/home/ada", {Entry("docs", true), Entry("report.pdf", false, 2'400'000), Entry(".profile")}},
                     {"/home/ada/docs", {Entry("notes.txt", false, 120)}},
                     {"/home/ada/hidden", {Entry(".a"), Entry(".b")}}};
  }
  // The page goes first, then the queue is drained while the back end still exists, because
  // answers waiting there capture a pointer to it.
  ~RemoteFilesPageTest() override {
    root_.reset();
    util::RunQueued();
  }

  // The page takes its own copy of `peer_` and starts from the stored preferences, so a test sets
  // the system and the remembered folder before this call. On return the first answers have been
  // delivered, unless listings are held. The returned pointer belongs to `root_` and dangles after
  // the next `Open`.
  RemoteFilesPage* Open(int width = 1000, int height = 680, Brightness brightness = Brightness::kLight,
                        const char* language = "en") {
    root_ = std::make_unique<QWidget>();
    kit::ShotSetup setup(brightness, language);
    setup.Install(root_.get());
    kit::NoticeHost::Install(root_.get(), &clock_);
    auto* layout = new QVBoxLayout(root_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    page_ = new RemoteFilesPage({peer_, backend_, *prefs_, dialogs_, clock_,
                                 [this](const QString& t) { title_ = t; }, [this] { ++closes_; }},
                                root_.get());
    layout->addWidget(page_);
    // Has to be set before `show()`, so that the widgets are laid out as shown without a window
    // appearing on the screen.
    root_->setAttribute(Qt::WA_DontShowOnScreen);
    root_->resize(width, height);
    root_->show();
    Tick(1ms);
    return page_;
  }
  // Several passes, because one answer can lead to another request: a remembered folder is first
  // checked with a stat and only then listed. The fake clock does not move here.
  void Pump() {
    for (int i = 0; i < 5; ++i) util::RunQueued();
  }
  // The clock moves first, so work that its timers put in the queue is run by the same call.
  void Tick(std::chrono::milliseconds by) {
    clock_.Advance(by);
    Pump();
  }
  // The event goes straight to the page, so the shortcut does not depend on which widget has the
  // focus.
  void Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent e(QEvent::KeyPress, key, mods);
    QApplication::sendEvent(page_, &e);
    Pump();
  }
  // Joins the texts of all labels in the current notice, and is empty when no notice is up.
  QString Notice() const {
    QFrame* notice = kit::NoticeHost::Of(root_.get())->current();
    QString all;
    if (notice) {
      for (auto* label : notice->findChildren<QLabel*>()) all += label->text();
    }
    return all;
  }
  // Skips matches that are hidden within the window, so a null result means that the user is not
  // offered the control, whether it is absent or only hidden.
  template <typename T>
  T* Find(const QString& name) const {
    for (T* w : root_->findChildren<T*>(name)) {
      if (w->isVisibleTo(root_.get())) return w;
    }
    return nullptr;
  }
  // Returns a copy, which stays usable after the page has replaced its entries. A missing name
  // marks the test as failed but lets it run on with an empty entry.
  SftpEntry Named(const std::string& name) const {
    for (const SftpEntry& e : page_->entries()) {
      if (e.name == name) return e;
    }
    ADD_FAILURE() << "no entry " << name;
    return {};
  }
  // Counts the path exactly as the page sent it: a request for "~" is not counted under
  // "/home/ada", although it lists that folder.
  size_t Lists(const std::string& path) const { return std::count(backend_.lists.begin(), backend_.lists.end(), path); }

  bridge::PeerInfo peer_;
  FakeFilesBackend backend_;
  ScriptedDialogs dialogs_;
  std::shared_ptr<util::MemoryPrefStore> store_ = std::make_shared<util::MemoryPrefStore>();
  // Loaded from `store_` in its initializer, so it has to be declared after it.
  std::unique_ptr<state::AppPrefs> prefs_ = state::AppPrefs::load(store_);
  util::FakeUiClock clock_;
  // Declared after the back end, preferences, dialogs and clock, to which the page keeps
  // references, so it is destroyed before them.
  std::unique_ptr<QWidget> root_;
  RemoteFilesPage* page_ = nullptr;
  QString title_;
  int closes_ = 0;
};

TEST_F(RemoteFilesPageTest, AFolderSeenNineSecondsAgoShowsAtOnceAndElevenSecondsAgoIsFetched) {
  Open();
  ASSERT_EQ(page_->currentPath(), "/home/ada");
  EXPECT_EQ(title_, "/home/ada — nodeb — Velmora");
  EXPECT_EQ(prefs_->getLastFilesPath("node-b"), "/home/ada");
  page_->refresh("/home/ada/docs");
  Pump();
  page_->goUp();
  Pump();
  ASSERT_EQ(page_->currentPath(), "/home/ada");
  Tick(9s);
  // Holding the answer separates the two halves: what the page shows next can only come from the
  // cache.
  backend_.hold_lists = true;
  page_->refresh("/home/ada/docs");
  EXPECT_EQ(page_->currentPath(), "/home/ada/docs") << "shown from the cache";
  EXPECT_FALSE(page_->loading());
  EXPECT_EQ(Lists("/home/ada/docs"), 2u) << "and asked again in the background";
  backend_.ReleaseLists();
  Pump();
  page_->refresh("/home/ada");
  backend_.ReleaseLists();
  Pump();
  // Whether or not the revalidation renewed its age, the docs listing is now at least 11 seconds
  // old.
  Tick(11s);
  page_->refresh("/home/ada/docs");
  EXPECT_TRUE(page_->loading());
  EXPECT_EQ(page_->currentPath(), "/home/ada") << "the previous folder stays until the answer";
  EXPECT_FALSE(page_->entries().empty());
  // A second navigation meanwhile is dropped.
  page_->refresh("/home");
  // Requests are recorded at the moment they are made, so a count of zero means that the
  // navigation was dropped, not that it is waiting.
  EXPECT_EQ(Lists("/home"), 0u);
  backend_.ReleaseLists();
  Pump();
  EXPECT_EQ(page_->currentPath(), "/home/ada/docs");
}

TEST_F(RemoteFilesPageTest, RevalidationThatDiffersOnlyInModTimeRebuildsNothingAndALeftFolderIsNotShown) {
  Open();
  page_->refresh("/home/ada/docs");
  Pump();
  page_->refresh("/home/ada");
  Pump();
  backend_.hold_lists = true;
  page_->refresh("/home/ada/docs");  // from the cache; revalidation held
  // The held answer is built on release, so it will carry this new time while everything else
  // equals the cached listing.
  backend_.tree["/home/ada/docs"][0].modUnix = util::Timestamp{99, false};
  Pump();
  // A rebuild would make a new list widget, so the same pointer after the release shows that the
  // old one was kept.
  const QWidget* list = Find<QWidget>("files-list");
  ASSERT_NE(list, nullptr);
  backend_.ReleaseLists();
  Pump();
  EXPECT_EQ(Find<QWidget>("files-list"), list) << "no rebuild for modUnix alone";

  // A fourth entry, which the cached listing of three does not have yet. It can reach the cache
  // only through the held revalidation.
  backend_.tree["/home/ada"].push_back(Entry("new.txt"));
  page_->refresh("/home/ada");  // cached; its revalidation held
  page_->refresh("/home/ada/docs");
  // Cleared before the release, so that requests made in response to the answers are not held in
  // turn.
  backend_.hold_lists = false;
  backend_.ReleaseLists();
  Pump();
  EXPECT_EQ(page_->currentPath(), "/home/ada/docs");
  ASSERT_TRUE(page_->cache().peekListing("node-b", "/home/ada"));
  EXPECT_EQ(page_->cache().peekListing("node-b", "/home/ada")->entries.size(), 4u) << "stored, not shown";
}

TEST_F(RemoteFilesPageTest, HiddenOnlyFolderAndTheKeys) {
  Open();
  page_->refresh("/home/ada/hidden");
  Pump();
  EXPECT_NE(Find<QWidget>("files-only-hidden"), nullptr);
  Key(Qt::Key_H, Qt::ControlModifier);
  EXPECT_TRUE(page_->showHidden());
  EXPECT_EQ(Find<QWidget>("files-only-hidden"), nullptr);
  // Backspace goes up; at "/" (its own parent) it does nothing.
  page_->refresh("/");
  Pump();
  // The baseline for the counts below, as opening the page and the earlier navigation have already
  // made requests.
  const size_t asked = backend_.lists.size();
  Key(Qt::Key_Backspace);
  EXPECT_EQ(backend_.lists.size(), asked);
  // F5 while a listing runs does nothing; after it, F5 reloads past the cache.
  backend_.hold_lists = true;
  Key(Qt::Key_F5);
  EXPECT_EQ(backend_.lists.size(), asked + 1);
  Key(Qt::Key_F5);
  EXPECT_EQ(backend_.lists.size(), asked + 1);
  // Listings are still held after this, so the next F5 needs a release of its own.
  backend_.ReleaseLists();
  Pump();
  Key(Qt::Key_F5);
  EXPECT_EQ(backend_.lists.size(), asked + 2);
  backend_.ReleaseLists();
  Pump();
  Key(Qt::Key_R);
  EXPECT_EQ(backend_.lists.size(), asked + 2) << "R alone is no shortcut";
  Key(Qt::Key_W, Qt::ControlModifier);
  EXPECT_EQ(closes_, 1);
}

TEST_F(RemoteFilesPageTest, RememberedFolderThatIsGoneStartsAtTheDefaultAndATimedOutStatIsListedAnyway) {
  prefs_->setLastFilesPath("node-b", "/gone");
  Open();
  EXPECT_EQ(page_->currentPath(), "/home/ada");
  prefs_->setLastFilesPath("node-b", "/home/ada/docs");
  // The stat now answers `ok` as false, which says nothing about whether the folder exists, unlike
  // the clean "does not exist" for "/gone". Listings ignore this flag, so the attempt succeeds.
  backend_.stat_times_out = true;
  Open();
  EXPECT_EQ(page_->currentPath(), "/home/ada/docs");
}

TEST_F(RemoteFilesPageTest, WindowsDrivesPickerAndTheRememberedDriveThatIsGone) {
  peer_.os = "windows";
  backend_.tree["/C:/"] = {Entry("Users", true)};
  backend_.tree["/D:/"] = {Entry("Games", true)};
  backend_.drives = {"C", "D"};
  Open();
  EXPECT_EQ(backend_.stats.size(), 26u) << "every letter at once";
  EXPECT_EQ(page_->drives(), std::vector<std::string>({"C", "D"}));
  EXPECT_NE(Find<QPushButton>("files-drive-C"), nullptr);
  EXPECT_NE(Find<QPushButton>("files-drive-D"), nullptr);
  Find<QPushButton>("files-drive-C")->click();
  Pump();
  ASSERT_EQ(page_->currentPath(), "/C:/");
  const size_t asked = backend_.lists.size();
  Key(Qt::Key_Backspace);
  EXPECT_TRUE(page_->currentPath().empty());
  EXPECT_EQ(backend_.lists.size(), asked) << "the tiles come back without a request";
  EXPECT_NE(Find<QPushButton>("files-drive-D"), nullptr);

  // New folder with no folder open sends the bare name.
  page_->makeFolder("photos");
  Pump();
  EXPECT_EQ(backend_.mkdirs, std::vector<std::string>({"photos"}));

  // Remembered on D, but the scan finds only C: forgotten, and C opens.
  prefs_->setLastFilesPath("node-b", "/D:/Games");
  // With a single drive left the page opens it directly instead of showing the picker, and the
  // remembered path is overwritten with it.
  backend_.drives = {"C"};
  Open();
  EXPECT_EQ(page_->currentPath(), "/C:/");
  EXPECT_EQ(prefs_->getLastFilesPath("node-b"), "/C:/");

  // A darwin peer is no Windows peer.
  peer_.os = "darwin";
  Open();
  // "darwin" contains "win", so a plain substring check would take this peer for a Windows one.
  EXPECT_FALSE(page_->isWindowsPeer());
  EXPECT_EQ(Find<QPushButton>("files-drives"), nullptr);
}

TEST_F(RemoteFilesPageTest, ErrorBannerHintOnlyForTheFileServiceSigns) {
  backend_.error = "dial tcp 100.64.0.2:22: connection refused";
  Open();
  ASSERT_EQ(page_->error(), std::optional<std::string>(backend_.error));
  EXPECT_NE(Find<QLabel>("files-error-hint"), nullptr);
  backend_.error = "permission denied";
  // The error text was changed beforehand, so the new text in the banner shows that the retry
  // really listed again.
  Find<QPushButton>("files-retry")->click();
  Pump();
  EXPECT_EQ(Find<QLabel>("files-error-text")->text(), "permission denied");
  EXPECT_EQ(Find<QLabel>("files-error-hint"), nullptr);
}

TEST_F(RemoteFilesPageTest, DownloadShowsFiguresAndSpeedKeepsItsPathBusyAndRecordsItsMessage) {
  Open();
  const SftpEntry report = Named("report.pdf");
  // The second answer is there for the repeated download: if that one starts no transfer, it is
  // because the path is busy and not because the dialog had nothing to give.
  dialogs_.answers = {std::string("/tmp/out/report.pdf"), std::string("/tmp/out/again.pdf")};
  page_->download(report);
  Pump();
  ASSERT_EQ(backend_.transfers.size(), 1u);
  const FakeFilesBackend::Transfer t = backend_.transfers[0];
  EXPECT_EQ(t.remote, "/home/ada/report.pdf");
  EXPECT_TRUE(t.id.starts_with("sftp-"));
  EXPECT_TRUE(page_->busyPaths().contains("/home/ada/report.pdf"));
  page_->download(report);
  Pump();
  EXPECT_EQ(backend_.transfers.size(), 1u) << "one transfer per path";

  t.progress({t.id, "download", 50, 200});
  Pump();
  // No speed yet, since no second has passed on the fake clock: 50 of 200 bytes gives only the
  // sizes and 25%.
  EXPECT_EQ(Find<QLabel>(QString::fromStdString("sftp-figures-" + t.id))->text(), "50 B / 200 B\n25%");
  Tick(1s);
  t.progress({t.id, "download", 150, 200});
  Tick(1s);
  // The sample taken at the first second saw 50 bytes and the next one sees 150, so the speed is
  // 100 bytes over one second.
  EXPECT_EQ(Find<QLabel>(QString::fromStdString("sftp-figures-" + t.id))->text(), "150 B / 200 B\n75%\n100 B/s");

  // A cancel the main window does not confirm leaves the row cancellable.
  page_->cancelTransfer(t.id);
  Pump();
  EXPECT_EQ(Notice(), "Could not cancel the transfer. Please try again.");
  EXPECT_FALSE(page_->transfers()[0].cancelling);
  EXPECT_TRUE(Find<QPushButton>(QString::fromStdString("sftp-cancel-" + t.id))->isEnabled());

  // The fields are success, size, saved path, error text and cancelled.
  t.done({true, 200, "/tmp/out/report.pdf", "", false});
  Pump();
  EXPECT_TRUE(page_->transfers().empty());
  EXPECT_TRUE(page_->busyPaths().empty());
  ASSERT_EQ(backend_.messages.size(), 1u);
  const state::FileMessage& m = backend_.messages[0];
  EXPECT_TRUE(m.id.starts_with("sftp-dl:"));
  EXPECT_TRUE(m.id.ends_with(":report.pdf")) << m.id;
  EXPECT_EQ(m.kind, state::MessageKind::saved);
  EXPECT_EQ(m.savedPath, "/tmp/out/report.pdf");
  EXPECT_EQ(m.size, 200);
  EXPECT_EQ(Notice(), "Downloaded report.pdf");

  // A cancelled one records nothing.
  dialogs_.answers = {std::string("/tmp/out/report.pdf")};
  page_->download(report);
  Pump();
  backend_.transfers.back().done({false, 0, "", "", true});
  Pump();
  EXPECT_EQ(backend_.messages.size(), 1u);
  EXPECT_TRUE(page_->transfers().empty());
}

// The local files do not exist, which does not matter to the fake, as it only notes the paths. The
// page reads the local size itself for the message of a failed upload, hence the 0.
TEST_F(RemoteFilesPageTest, UploadsRefetchTheFolderOnceAndAFailedOneRecordsTheLocalSize) {
  Open();
  const size_t before = Lists("/home/ada");
  page_->uploadFiles({"/no/such/a.txt", "/no/such/b.txt"}, "/home/ada");
  Pump();
  ASSERT_EQ(backend_.transfers.size(), 1u) << "one after another";
  backend_.transfers[0].done({true, 10, "/home/ada/a.txt", "", false});
  Pump();
  ASSERT_EQ(backend_.transfers.size(), 2u);
  // The folder is not listed between two files of one batch. The single refetch comes after the
  // last one, and it comes although that one failed, since the first got through.
  EXPECT_EQ(Lists("/home/ada"), before);
  backend_.transfers[1].done({false, 0, "", "disk full", false});
  Pump();
  EXPECT_EQ(Lists("/home/ada"), before + 1);
  ASSERT_EQ(backend_.messages.size(), 2u);
  EXPECT_EQ(backend_.messages[0].savedPath, "/home/ada/a.txt");
  EXPECT_EQ(backend_.messages[1].size, 0) << "an unreadable local file counts 0";
  EXPECT_EQ(backend_.messages[1].error, "disk full");
  EXPECT_EQ(backend_.messages[1].direction, state::MessageDirection::send);
}

// A read-only share refuses every change: the reason shows on the page, and
// that folder offers no upload any more (button, menu, keys, drops); other
// folders still do until they refuse too. Another failure keeps the offer.
TEST_F(RemoteFilesPageTest, ARefusedUploadShowsTheReasonAndIsNotOfferedThereAgain) {
  Open();
  // Gives two answers: whether the Upload button is visible, and whether the menu has the upload
  // action.
  auto offered = [this] {
    bool menu = false;
    for (QAction* a : Find<QToolButton>("files-more")->menu()->actions()) menu |= a->text() == "Upload file here…";
    return std::pair(Find<QPushButton>("files-upload") != nullptr, menu);
  };
  ASSERT_EQ(page_->currentPath(), "/home/ada");
  EXPECT_EQ(offered(), std::pair(true, true));
  page_->uploadFiles({"/no/such/a.txt"}, "/home/ada");
  Pump();
  ASSERT_EQ(backend_.transfers.size(), 1u);
  backend_.transfers[0].done({false, 0, "", "disk full", false});
  Pump();
  EXPECT_EQ(Notice(), "disk full");
  EXPECT_TRUE(page_->canUpload()) << "not a refusal";

  page_->uploadFiles({"/no/such/a.txt"}, "/home/ada");
  Pump();
  ASSERT_EQ(backend_.transfers.size(), 2u);
  // The refusal sits at the end of a longer text and has a capital P, so it has to be recognised
  // inside the message and whatever its case.
  backend_.transfers[1].done({false, 0, "", "open remote: sftp: Permission denied", false});
  Pump();
  EXPECT_EQ(Notice(), "open remote: sftp: Permission denied");
  EXPECT_FALSE(page_->canUpload());
  EXPECT_EQ(offered(), std::pair(false, false));
  // With an answer ready, a dialog opened by the shortcut would lead to an upload, so the
  // unchanged counts show that the key itself was ignored.
  dialogs_.answers = {std::string("/no/such/b.txt")};
  Key(Qt::Key_U, Qt::ControlModifier);
  EXPECT_EQ(backend_.transfers.size(), 2u) << "Ctrl+U offers nothing";
  EXPECT_EQ(dialogs_.answers.size(), 1u) << "no dialog either";

  // The refusal is kept for the one folder it came from, so its subfolder is still offered for
  // uploads.
  page_->openEntry(Named("docs"));
  Pump();
  ASSERT_EQ(page_->currentPath(), "/home/ada/docs");
  EXPECT_EQ(offered(), std::pair(true, true));
}

// A folder whose listing says the peer refuses changes offers none: no
// upload button, no new folder or upload in the menu, no rename or delete
// on its rows, no keys, no drops. A writable folder offers them all, and a
// revalidation that finds writing turned on offers them again.
TEST_F(RemoteFilesPageTest, AReadOnlyFolderOffersNoChange) {
  backend_.read_only = {"/home/ada"};
  Open();
  ASSERT_EQ(page_->currentPath(), "/home/ada");
  // Collects the texts of the page menu and of each visible row menu, which are recognised by
  // their "…" button, and adds a made-up text for the Upload button so that one set covers all the
  // offers.
  auto offered = [this] {
    std::set<QString> texts;
    for (QAction* a : Find<QToolButton>("files-more")->menu()->actions()) texts.insert(a->text());
    for (QToolButton* row : root_->findChildren<QToolButton*>()) {
      if (row->text() != "…" || !row->isVisibleTo(root_.get())) continue;
      for (QAction* a : row->menu()->actions()) texts.insert(a->text());
    }
    if (Find<QPushButton>("files-upload") != nullptr) texts.insert("the Upload button");
    return texts;
  };
  const std::set<QString> changes = {"New folder", "Upload file here…", "Rename…", "Delete…", "the Upload button"};
  // Two checks are needed: a read-only folder must offer none of the changes and a writable one
  // all of them. The opposite of either would let a partial offer pass.
  auto offersAny = [&] {
    const std::set<QString> texts = offered();
    return std::any_of(changes.begin(), changes.end(), [&](const QString& c) { return texts.contains(c); });
  };
  auto offersAll = [&] {
    const std::set<QString> texts = offered();
    return std::all_of(changes.begin(), changes.end(), [&](const QString& c) { return texts.contains(c); });
  };
  EXPECT_FALSE(page_->canChange());
  EXPECT_FALSE(page_->canUpload());
  EXPECT_FALSE(offersAny()) << offered().size();
  EXPECT_TRUE(offered().contains("Download")) << "reading stays";
  dialogs_.answers = {std::string("/no/such/b.txt")};
  Key(Qt::Key_U, Qt::ControlModifier);
  Key(Qt::Key_N, Qt::ControlModifier);
  EXPECT_TRUE(backend_.transfers.empty());
  EXPECT_EQ(dialogs_.answers.size(), 1u) << "no file dialog";
  EXPECT_EQ(root_->findChild<QDialog*>(), nullptr) << "no name dialog";
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile("/no/such/c.txt")});
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(page_, &enter);
  EXPECT_FALSE(enter.isAccepted()) << "a drop is refused";

  page_->openEntry(Named("docs"));
  Pump();
  ASSERT_EQ(page_->currentPath(), "/home/ada/docs");
  EXPECT_TRUE(offersAll());
  QDragEnterEvent again(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(page_, &again);
  EXPECT_TRUE(again.isAccepted());
  // Ends the hover that the accepted enter began, as no drop follows.
  QDragLeaveEvent leave;
  QApplication::sendEvent(page_, &leave);

  backend_.read_only.clear();  // the owner turned writing on
  // The cached listing still says read-only and is shown first. The revalidated one has the same
  // entries and differs only in that flag, so comparing entries alone would miss the change.
  page_->refresh("/home/ada");
  Pump();
  ASSERT_EQ(page_->currentPath(), "/home/ada");
  EXPECT_TRUE(offersAll()) << "the background revalidation found it writable";
}

TEST_F(RemoteFilesPageTest, DeleteRenameAndNewFolder) {
  Open();
  const SftpEntry docs = Named("docs");
  page_->deleteEntry(docs);
  Pump();
  auto* dialog = root_->findChild<kit::ConfirmDialog*>();
  ASSERT_NE(dialog, nullptr);
  dialog->confirmButton()->click();
  Pump();
  page_->deleteEntry(Named("report.pdf"));
  Pump();
  // The first dialog may still be among the children, so only a visible one is confirmed.
  for (auto* d : root_->findChildren<kit::ConfirmDialog*>()) {
    if (d->isVisible()) d->confirmButton()->click();
  }
  Pump();
  // A folder is deleted recursively, a file is not.
  EXPECT_EQ(backend_.deletes, (std::vector<std::pair<std::string, bool>>{{"/home/ada/docs", true},
                                                                        {"/home/ada/report.pdf", false}}));
  // An unchanged, an empty and a blank name are all dropped without a request.
  page_->renameEntry(docs, "docs");
  page_->renameEntry(docs, "");
  page_->makeFolder("  ");
  Pump();
  EXPECT_TRUE(backend_.renames.empty());
  EXPECT_TRUE(backend_.mkdirs.empty());
  // The spaces around the name are trimmed before it is joined to the folder of the old path.
  page_->renameEntry(docs, " papers ");
  Pump();
  EXPECT_EQ(backend_.renames, (std::vector<std::pair<std::string, std::string>>{{"/home/ada/docs", "/home/ada/papers"}}));
}

// A listing with a transfer, the drive picker and the error banner with its
// hint, in both themes and languages.
TEST_F(RemoteFilesPageTest, Screenshots) {
  for (Brightness brightness : {Brightness::kLight, Brightness::kDark}) {
    for (const char* language : {"en", "zh"}) {
      peer_.os = "linux";
      // Undoes what the last round left behind: with its error still set, the listing would fail
      // and there would be no file to download.
      backend_.error.clear();
      backend_.transfers.clear();
      Open(1000, 680, brightness, language);
      dialogs_.answers = {std::string("/tmp/out/report.pdf")};
      page_->download(Named("report.pdf"));
      Pump();
      const FakeFilesBackend::Transfer t = backend_.transfers.back();
      t.progress({t.id, "download", 600'000, 2'400'000});
      Tick(1s);
      t.progress({t.id, "download", 1'250'000, 2'400'000});
      // The second sample sees 650,000 bytes more than the first, so the picture includes a speed,
      // at about 52%.
      Tick(1s);
      kit::TakeShot(*root_, {"files", "listing-transfer", 1000, 680, brightness, language});
      // Ends the transfer as cancelled while its page still exists, as the next `Open` replaces
      // that page.
      t.done({false, 0, "", "", true});
      Pump();

      peer_.os = "windows";
      backend_.drives = {"C", "D", "E"};
      Open(600, 400, brightness, language);
      kit::TakeShot(*root_, {"files", "drive-picker", 600, 400, brightness, language});

      peer_.os = "linux";
      backend_.error = "dial tcp 100.64.0.2:22: connection refused";
      Open(600, 400, brightness, language);
      const QImage shot = kit::TakeShot(*root_, {"files", "error-hint", 600, 400, brightness, language});
      QWidget* banner = Find<QWidget>("files-error");
      ASSERT_NE(banner, nullptr);
      // The strip sampled below is 6 pixels high: it starts 10 above the banner's lower edge,
      // stops 4 short of it and keeps 4 clear on both sides. The most frequent colour there is
      // taken as the fill.
      const QRect r = kit::RectIn(*root_, *banner);
      // The banner's fill: the error red at 8 % over the page.
      const QColor fill(kit::DominantColor(shot, r.adjusted(4, r.height() - 10, -4, -4)));
      const QColor page(kit::themeRoles(brightness).surface);
      const QColor red(0xFFDC2626);
      // On a white page, for example, red would come to 255 × 0.92 + 220 × 0.08, about 252, and
      // green to 255 × 0.92 + 38 × 0.08, about 238. Green shows the tint far more clearly there,
      // so both are checked, with 4 steps of tolerance.
      EXPECT_NEAR(fill.red(), page.red() * 0.92 + red.red() * 0.08, 4) << fill.name().toStdString();
      EXPECT_NEAR(fill.green(), page.green() * 0.92 + red.green() * 0.08, 4) << fill.name().toStdString();
    }
  }
}

}  // namespace
}  // namespace velmora::files
