// File: app/ui/devices/devices_test_util.h (tests only; header-only)
//
// Scripted seams for the devices pages: a connection whose status and
// engine peers the test sets, a service with a call log whose answers the
// test sets (or holds open), windows that record what they opened, and a
// fixture with preferences, a ping store, a fake clock and a log.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/api_error.h"
#include "app/state/app_prefs.h"
#include "app/state/ping_state_store.h"
#include "app/ui/devices/devices_deps.h"
#include "app/ui/devices/peers_feed.h"
#include "app/ui/kit/confirm_dialog.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/page_stack.h"
#include "app/ui/kit/screenshot_test_util.h"
#include "app/util/fake_ui_clock.h"
#include "app/util/pref_store.h"
#include "app/util/test_wait.h"

namespace velmora::devices {

using halvern::Result;
using util::Pending;
using util::Unit;

// A record with the fields the list reads most.
inline PeerInfo Node(std::string id, std::string host, bool online, std::string ipv4 = "") {
  PeerInfo p;
  p.id = std::move(id);
  p.hostname = std::move(host);
  p.online = online;
  p.ipv4 = std::move(ipv4);
  // Reads the member, not the parameter id, which has already been moved from. A test that needs
  // the two ids to differ sets this field afterwards.
  p.corvheadNodeId = p.id;
  return p;
}

// Scales seconds by a million: 1900000000 becomes 1900000000000000, which fits easily in 64 bits.
inline util::Timestamp At(int64_t seconds) { return util::Timestamp{seconds * 1000000, true}; }
// Takes the record by value and returns the changed copy, so calls can be nested, as in
// Seen(Node(...), seconds).
inline PeerInfo Seen(PeerInfo p, int64_t seconds) {
  p.lastSeen = At(seconds);
  return p;
}

inline PeerInfo Shared(PeerInfo p) {
  p.isShared = true;
  return p;
}

inline constexpr int64_t kNowSeconds = 1900000000;  // 2030-03-17

// Tests write the public fields directly and the overrides read them back. Writing a field tells
// no listener; SetRunning() or Notify() does that.
class FakeConnection final : public DevicesConnection {
 public:
  bridge::TunnelStatus statusDoc;
  bridge::SelfStatus self;
  std::string exitNode;
  std::vector<PeerInfo> engine;
  int engineCalls = 0;
  std::vector<std::optional<std::string>> exitCalls;
  std::optional<bridge::BridgeError> exitRefusal;
  std::optional<util::Completer<std::optional<bridge::BridgeError>>> heldExit;  // set: the next call waits
  bridge::WakePeerResult wakeResult;
  std::vector<std::string> wakeCalls;

  // Changes state and sequence number before notifying, so listeners read the new status. The
  // number does not rise by itself: a test that needs a newer event passes a higher seq.
  void SetRunning(bool on, int64_t seq = 1) {
    statusDoc.state = on ? bridge::TunnelState::running : bridge::TunnelState::stopped;
    statusDoc.eventSeq = seq;
    NotifyListeners();
  }
  void Notify() { NotifyListeners(); }

  const bridge::TunnelStatus& status() const override { return statusDoc; }
  const bridge::SelfStatus& selfStatus() const override { return self; }
  std::string effectiveExitNodeID() const override { return exitNode; }
  // Every call is logged, then heldExit wins over exitRefusal. While held or refused, exitNode
  // keeps its old value, even if the test later completes the held answer with success. Otherwise
  // nullopt clears it to an empty string.
  Pending<std::optional<bridge::BridgeError>> setExitNode(std::optional<std::string> id) override {
    exitCalls.push_back(id);
    if (heldExit) return heldExit->pending();
    if (!exitRefusal) exitNode = id.value_or("");
    return Pending<std::optional<bridge::BridgeError>>::Ready(exitRefusal);
  }
  Pending<std::vector<PeerInfo>> enginePeers() override {
    engineCalls++;
    return Pending<std::vector<PeerInfo>>::Ready(engine);
  }
  Pending<bridge::WakePeerResult> wakePeer(const std::string& mac) override {
    wakeCalls.push_back(mac);
    return Pending<bridge::WakePeerResult>::Ready(wakeResult);
  }
};

// Answers from fields the test sets and does not act on its own data: deleting a node, or creating
// or revoking a share, leaves nodes and shares as they were. A test that expects a changed list on
// the next GET has to change the field itself.
class FakeService final : public DevicesService {
 public:
  std::vector<PeerInfo> nodes;
  std::optional<halvern::Error> nodesFailure;  // answered instead of nodes while set
  std::vector<services::NodeShare> shares;
  std::optional<halvern::Error> callFailure;   // answered by every other call while set
  std::vector<std::string> calls;              // "GET nodes force=0", "DELETE node 7", ...
  int logouts = 0;
  std::optional<util::Completer<std::vector<PeerInfo>>> heldNodes;  // set: the next GET waits
  std::optional<util::Completer<Unit>> heldRevoke;
  int64_t nextShareId = 100;

  static halvern::Error Api(int status, std::string message) {
    return services::MakeApiException(status, "E", std::move(message));
  }
  // rfind with position 0 can match only at the start, so this counts calls that begin with the
  // prefix. After "GET nodes force=0", "GET nodes force=1" and "GET shares", count("GET nodes") is
  // 2 and count("GET") is 3.
  int count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  // Stands in for a completed sign-in. The callbacks run at once, in the order they were
  // registered, because ids rise and the map is sorted by id.
  void SignIn() {
    for (auto& [id, fn] : signedIn_) fn();
  }

  Pending<std::vector<PeerInfo>> getMyNodes(bool force) override {
    calls.push_back(std::string("GET nodes force=") + (force ? "1" : "0"));
    // A held answer comes before a failure, and a failure before the nodes. callFailure has no
    // effect here.
    if (heldNodes) return heldNodes->pending();
    if (nodesFailure) return Pending<std::vector<PeerInfo>>::Ready(*nodesFailure);
    return Pending<std::vector<PeerInfo>>::Ready(nodes);
  }
  Pending<Unit> deleteMyNode(const std::string& id) override {
    calls.push_back("DELETE node " + id);
    return Answer(Unit());
  }
  Pending<std::vector<services::NodeShare>> getMyShares() override {
    calls.push_back("GET shares");
    return Answer(shares);
  }
  Pending<services::NodeShare> createMyNodeShare(const std::string& nodeId, const std::string& duration,
                                                 const std::string& email) override {
    calls.push_back("POST share " + nodeId + " " + duration + " " + email);
    services::NodeShare s;
    // The id is not advanced, so two creations both return 100 unless the test changes
    // nextShareId. The duration shows up only in the call log.
    s.id = nextShareId;
    s.nodeId = nodeId;
    s.recipientEmail = email;
    s.status = "active";
    return Answer(s);
  }
  Pending<Unit> revokeMyShare(int64_t id) override {
    calls.push_back("DELETE share " + std::to_string(id));
    // Checked before Answer(), so callFailure is ignored while the revoke is held.
    if (heldRevoke) return heldRevoke->pending();
    return Answer(Unit());
  }
  // Counted in logouts but not written to calls, and it succeeds even while callFailure is set.
  Pending<Unit> logout() override {
    logouts++;
    return Pending<Unit>::Ready(Unit());
  }
  int onSignedIn(std::function<void()> fn) override {
    // Ids start at 1 and are not reused after a removal.
    signedIn_[++nextListener_] = std::move(fn);
    return nextListener_;
  }
  void removeSignedIn(int id) override { signedIn_.erase(id); }

 private:
  // The common ending of the calls that callFailure can fail: a set failure replaces the value.
  // getMyNodes and logout do not pass through here.
  template <typename T>
  Pending<T> Answer(T value) {
    if (callFailure) return Pending<T>::Ready(*callFailure);
    return Pending<T>::Ready(std::move(value));
  }
  std::map<int, std::function<void()>> signedIn_;
  int nextListener_ = 0;
};

class FakeWindows final : public DeviceWindows {
 public:
  // Both windows and reveals go into this one list, so a test can check their order too.
  std::vector<std::string> opened;  // "files <id>", "terminal <id>", "reveal <path>"
  bool revealOk = true;
  void openFileBrowser(const PeerInfo& p) override { opened.push_back("files " + p.id); }
  void openTerminal(const PeerInfo& p) override { opened.push_back("terminal " + p.id); }
  Pending<bool> revealInFileManager(const QString& path) override {
    opened.push_back("reveal " + path.toStdString());
    return Pending<bool>::Ready(revealOk);
  }
};

// Records the launcher's calls; the .rdp files live in a folder of the test.
class FakeRemoteDesktop final : public DeviceRemoteDesktop {
 public:
  std::vector<std::string> calls;  // "launch RDP <id>", "guide <id>", "export <id>", "import <file>"
  std::optional<std::filesystem::path> folder;  // none: no application data directory
  bool exportOk = true;
  std::optional<util::Completer<bool>> heldExport;

  Pending<util::Unit> launch(QWidget*, const remote_desktop::RemoteDesktopKind& kind, const PeerInfo& p) override {
    calls.push_back("launch " + kind.protocol + " " + p.id);
    return Pending<util::Unit>::Ready(util::Unit());
  }
  Pending<util::Unit> launchRdpWithGuide(QWidget*, const PeerInfo& p) override {
    calls.push_back("guide " + p.id);
    return Pending<util::Unit>::Ready(util::Unit());
  }
  Pending<bool> exportRdpFile(QWidget*, const remote_desktop::RemoteDesktopKind&, const PeerInfo& p) override {
    calls.push_back("export " + p.id);
    // The file is written before heldExport is looked at, so it already exists while the answer is
    // still open. With exportOk but no folder, the answer is true and nothing is written.
    if (exportOk && folder) {
      std::filesystem::create_directories(*folder);
      // Dereferencing the path is fine here because rdpFileForPeer returns nullopt only without a
      // folder, which the condition has ruled out.
      std::ofstream(*rdpFileForPeer(p)) << "full address:s:127.0.0.1:13390\r\n";
    }
    if (heldExport) return heldExport->pending();
    return Pending<bool>::Ready(exportOk);
  }
  // Builds the path from the hostname and does not check that the file exists. A peer named
  // "studio-pc" gives "studio-pc.rdp" in the folder.
  std::optional<std::filesystem::path> rdpFileForPeer(const PeerInfo& p) override {
    if (!folder) return std::nullopt;
    return *folder / (p.hostname + ".rdp");
  }
  bool importRdpFile(const std::filesystem::path& file) override {
    calls.push_back("import " + file.filename().string());
    return importClient;
  }
  bool importClient = false;  // whether an RDP client takes imports
};

// Wires the fakes to a real ping store, preferences kept in memory and a logger whose lines are
// collected. The two callbacks capture this, so the fixture has to outlive whatever uses pings_
// and log_.
class DevicesTest : public ::testing::Test {
 protected:
  DevicesTest()
      : prefs_(state::AppPrefs::load(std::make_shared<util::MemoryPrefStore>())),
        pings_([this](const std::string& address, std::chrono::milliseconds) {
          // Records the address before answering, so a ping that is still held already counts as
          // sent. The timeout argument is ignored.
          pinged_.push_back(address);
          if (heldPing_) return heldPing_->pending();
          return Pending<state::PingResult>::Ready(pingResult_);
        }),
        log_(true, [this](std::string_view line) { logLines_.emplace_back(line); }) {
    (void)util::WaitFor(prefs_->setCustomDeviceName(std::string("my-box")));
  }

  PeersFeedDeps FeedDeps() {
    // The time given here is constant. Advancing clock_ fires timers but does not move it, so ages
    // and expiries shown by pages stay the same.
    return {connection_, service_, *prefs_, pings_, clock_, [] { return At(kNowSeconds); }, log_};
  }
  // Runs the queued continuations (the fakes answer on the next turn).
  static void Settle() { util::RunQueued(); }
  bool Logged(const std::string& needle) const {
    for (const std::string& l : logLines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  FakeConnection connection_;
  FakeService service_;
  FakeWindows windows_;
  util::FakeUiClock clock_;
  std::unique_ptr<state::AppPrefs> prefs_;
  std::vector<std::string> pinged_;
  state::PingResult pingResult_{true, 12.3, "[2001:db8:1:2:3:4:5:6]:41641", ""};
  std::optional<util::Completer<state::PingResult>> heldPing_;
  // Declared after pinged_, pingResult_ and heldPing_, which its callback uses, so it is built
  // after them and destroyed before them. log_ follows logLines_ for the same reason.
  state::PingStateStore pings_;
  std::vector<std::string> logLines_;
  util::Logger log_;
  FakeRemoteDesktop remote_;
};

// A left click in the middle of the widget.
inline void Click(QWidget* widget) {
  // In the widget's own coordinates: a 40 by 20 widget is hit at (20, 10).
  const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  // The button that caused the event is still the left one, but the set of buttons held down is
  // now empty, as in a real release.
  QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  // sendEvent delivers at once and directly to this widget, even if another one covers it, and
  // leaves the events on the stack to the caller. Work the click queues still needs Settle().
  QApplication::sendEvent(widget, &press);
  QApplication::sendEvent(widget, &release);
}

// The texts of a widget's labels and buttons, joined by "|".
inline std::string TextsIn(const QWidget* w) {
  // Labels come first and buttons after them, whatever their place on screen, and hidden children
  // are included. A label "Delete?" with buttons "No" and "Yes" gives "Delete?|No|Yes|". A null
  // widget gives an empty string.
  std::string out;
  if (w == nullptr) return out;
  for (const QLabel* l : w->findChildren<QLabel*>()) {
    if (!l->text().isEmpty()) out += l->text().toStdString() + "|";
  }
  for (const QPushButton* b : w->findChildren<QPushButton*>()) {
    if (!b->text().isEmpty()) out += b->text().toStdString() + "|";
  }
  return out;
}

// A window with the English texts and a notice host, a page stack at its
// root; the pages under test go into `root()`.
class DevicesPageTest : public DevicesTest {
 protected:
  DevicesPageTest() : setup_(kit::Brightness::kLight, "en") {
    window_ = std::make_unique<QWidget>();
    window_->setAttribute(Qt::WA_DontShowOnScreen);
    setup_.Install(window_.get());
    kit::NoticeHost::Install(window_.get(), &clock_);
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    root_ = new QWidget;
    auto* rootLayout = new QVBoxLayout(root_);
    rootLayout->setContentsMargins(0, 0, 0, 0);
    stack_ = new kit::PageStack(root_);
    layout->addWidget(stack_);
  }
  // Destroys the window first, and with it root_, stack_ and the pages, while setup_ and the fakes
  // are still there.
  ~DevicesPageTest() override { window_.reset(); }

  DevicesContext Context() {
    return {connection_, service_, windows_, *prefs_, pings_, clock_, setup_.texts(), [] { return At(kNowSeconds); },
            log_, remote_};
  }
  // Puts the page at the root and shows the window at that size.
  template <typename P>
  P* Show(P* page, int w, int h) {
    // The layout gives the page to root_, so the window deletes it and the returned pointer is
    // only borrowed.
    root_->layout()->addWidget(page);
    window_->resize(w, h);
    window_->show();
    Settle();
    return page;
  }
  void Resize(int w, int h) {
    window_->resize(w, h);
    Settle();
  }
  // The confirmation dialog on screen, answered.
  void Answer(bool yes) {
    // The dialog may open from a queued continuation, so the queue runs before the search.
    Settle();
    kit::ConfirmDialog* dialog = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      // Closed dialogs can still be in the list of top level widgets, so only a visible one
      // counts; if several are visible, the last one found is used.
      if (auto* d = qobject_cast<kit::ConfirmDialog*>(w); d != nullptr && d->isVisible()) dialog = d;
    }
    // A failure here returns from this helper only; the calling test goes on.
    ASSERT_NE(dialog, nullptr) << "no confirmation shown";
    // Read before the click, which may close the dialog. Tests check the wording in lastConfirm_
    // afterwards.
    lastConfirm_ = TextsIn(dialog);
    (yes ? dialog->confirmButton() : dialog->cancelButton())->click();
    Settle();
  }
  std::string Notice() const {
    kit::NoticeHost* host = kit::NoticeHost::Of(window_.get());
    // With a host but no current notice, TextsIn gets null and returns an empty string, the same
    // result as having no host.
    return host != nullptr ? TextsIn(host->current()) : std::string();
  }
  // The label must match the button's text exactly. Null means no host, no current notice or no
  // such button.
  QPushButton* NoticeButton(const QString& label) const {
    kit::NoticeHost* host = kit::NoticeHost::Of(window_.get());
    if (host == nullptr || host->current() == nullptr) return nullptr;
    for (QPushButton* b : host->current()->findChildren<QPushButton*>()) {
      if (b->text() == label) return b;
    }
    return nullptr;
  }

  kit::ShotSetup setup_;
  std::unique_ptr<QWidget> window_;
  QWidget* root_;
  kit::PageStack* stack_;
  std::string lastConfirm_;
};

}  // namespace velmora::devices
