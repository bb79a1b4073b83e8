// The remote-files window against a second engine (files_window_test_util.h)
// on a real X server: xdotool drags a file's row onto an X Direct Save
// target of the test's own (xds_drop_target.py): the file lands where the
// target asked, whole, recorded once; Escape mid-drag writes nothing. A
// 256 MiB download shows its progress and speed; one cancelled at half
// leaves nothing; a cancelled upload over an existing remote file leaves
// it as it was. Texts reach the other device once, one sent while it was
// away once it is back; a file it drops here raises the unread count,
// shows in its conversation, and Save moves it out of the inbox.
//
// Needs root, ip, Xvfb, xdotool and python3 with Xlib: exits 77 without.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/state/message_flow.h"
#include "app/state/message_sender.h"
#include "app/state/tunnel_test_util.h"
#include "app/ui/messages/chat_page.h"
#include "app/window/xvfb/files_window_test_util.h"
#include "app/window/xvfb/qt_on_xvfb.h"
#include "corvcfg/capability.h"
#include "nlohmann/json.hpp"
#include "build_paths.h"

namespace velmora::filestest {
namespace {

using nlohmann::json;

// Where the drop target sits: right of the files window, which is at 0,0.
constexpr int kTargetX = 1150, kTargetY = 150;

std::string g_python;  // one with Xlib

Nodes* g_nodes = nullptr;

// A drop target of the test's own, its events read line by line.
class DropTarget {
 public:
  explicit DropTarget(const std::string& folder, const std::string& log) : log_(log) {
    fs::create_directories(folder);
    auto p = nstest::Process::Start(
        {g_python, XDS_DROP_TARGET, folder, std::to_string(kTargetX) + "," + std::to_string(kTargetY) + ",300,300"},
        {.stdout_path = log});
    if (p.ok()) process_ = std::move(*p);
  }
  std::vector<json> Events() const {
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }
  std::optional<json> Find(const std::string& kind) const {
    for (const json& e : Events()) {
      if (e.value("event", "") == kind) return e;
    }
    return std::nullopt;
  }

 private:
  std::string log_;
  nstest::Process process_;
};

// xdotool steps, run while the GUI thread keeps handling events (the drag
// runs its own loop inside them).
bool Xdotool(const std::vector<std::string>& steps) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), steps.begin(), steps.end());
  auto p = nstest::Process::Start(argv);
  if (!p.ok()) return false;
  int status = -1;
  // Wait answers the status once, then -1.
  (void)WaitUntil([&] {
    if (status < 0) status = p->Wait(0);
    return status >= 0;
  });
  return status == 0;
}

// Presses on the row and moves onto the target in small steps, so the
// drag starts and the target sees positions; `finish` ends it.
std::vector<std::string> DragSteps(QWidget& row, std::vector<std::string> finish) {
  const QPoint from = row.mapToGlobal(row.rect().center());
  std::vector<std::string> steps{
      "mousemove", std::to_string(from.x()), std::to_string(from.y()), "sleep", "0.3", "mousedown", "1"};
  for (int i = 0; i < 4; ++i) {
    steps.insert(steps.end(), {"mousemove_relative", "6", "2", "sleep", "0.1"});
  }
  for (const int dx : {0, 20, 40}) {
    steps.insert(steps.end(),
                 {"mousemove", std::to_string(kTargetX + 100 + dx), std::to_string(kTargetY + 100), "sleep", "0.4"});
  }
  steps.insert(steps.end(), finish.begin(), finish.end());
  return steps;
}

class FilesWindowInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    static const std::string failed = [] {
      g_nodes = new Nodes;
      return g_nodes->Start({DEVNET_CONTROL_PROGRAM, DEVNET_ZUZU_PROGRAM, DEVNET_SVC_PROGRAM, VELMORA_HOST_PROGRAM});
    }();
    ASSERT_TRUE(failed.empty()) << failed;
    n_ = g_nodes;
  }
  QWidget& Row(const std::string& name) {
    auto* row = n_->page->findChild<QWidget*>(QString::fromStdString("files-row-" + name));
    EXPECT_NE(row, nullptr) << name;
    return row != nullptr ? *row : *n_->page;
  }
  std::vector<std::string> DragFolders() const {
    std::vector<std::string> left;
    for (const std::string& name : FolderNames(QDir::tempPath().toStdString())) {
      if (name.starts_with(files::kDragFolderPrefix)) left.push_back(name);
    }
    return left;
  }

  Nodes* n_ = nullptr;
};

TEST_F(FilesWindowInterop, ARowDraggedOntoADirectSaveTargetLandsThereWhole) {
  const std::string folder = n_->dir + "/drop";
  DropTarget target(folder, n_->dir + "/target.jsonl");
  ASSERT_TRUE(WaitUntil([&] { return target.Find("ready").has_value(); })) << "the drop target did not start";
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(Xdotool(DragSteps(Row("a-drag.bin"), {"mouseup", "1"})));

  ASSERT_TRUE(WaitUntil([&] { return target.Find("drop").has_value(); }, std::chrono::seconds(30)))
      << "no drop within 30 s";
  const json drop = *target.Find("drop");
  std::printf("drop answered %s after %.1f s\n", drop.dump().c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  const json types = target.Find("enter").value_or(json::object()).value("types", json::array());
  EXPECT_NE(std::find(types.begin(), types.end(), files::kXdsAtom), types.end()) << types.dump();
  EXPECT_NE(std::find(types.begin(), types.end(), files::kRemoteFileMime), types.end()) << types.dump();
  EXPECT_EQ(drop.value("name", ""), "a-drag.bin");
  EXPECT_EQ(drop.value("reply", ""), "S");
  EXPECT_TRUE(SameBytes(folder + "/a-drag.bin", n_->share + "/a-drag.bin"));
  EXPECT_EQ(FolderNames(folder), std::vector<std::string>{"a-drag.bin"}) << "no .part left";
  EXPECT_TRUE(WaitUntil([&] { return DragFolders().empty() && n_->page->transfers().empty(); }));
  EXPECT_TRUE(WaitUntil([&] { return n_->FileMessages("sftp-dl:", "a-drag.bin") == 1; }));
}

TEST_F(FilesWindowInterop, EscapeMidDragWritesNothing) {
  const std::string folder = n_->dir + "/escape";
  DropTarget target(folder, n_->dir + "/escape.jsonl");
  ASSERT_TRUE(WaitUntil([&] { return target.Find("ready").has_value(); }));
  const int before = n_->FileMessages("sftp-dl:", "a-drag.bin");
  // The key goes to the window that has the keyboard: the files window.
  const std::string window = std::to_string(n_->registry->Widget(n_->child)->winId());
  ASSERT_TRUE(Xdotool({"windowfocus", window, "sleep", "0.2"}));
  ASSERT_TRUE(Xdotool(DragSteps(Row("a-drag.bin"), {"key", "Escape", "sleep", "0.5", "mouseup", "1"})));
  ASSERT_TRUE(WaitUntil([&] { return !n_->page->draggingOut(); }));
  EXPECT_TRUE(target.Find("enter").has_value()) << "the drag never reached the target";
  EXPECT_TRUE(WaitUntil([&] { return target.Find("leave").has_value(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(target.Find("drop").has_value());
  EXPECT_TRUE(FolderNames(folder).empty());
  EXPECT_TRUE(DragFolders().empty());
  EXPECT_EQ(n_->FileMessages("sftp-dl:", "a-drag.bin"), before);
}

TEST_F(FilesWindowInterop, ADownloadShowsItsProgressAndOneCancelledAtHalfLeavesNothing) {
  const std::string whole = n_->dir + "/b-big.bin";
  const std::optional<bridge::SftpEntry> big = n_->Entry("b-big.bin");
  ASSERT_TRUE(big.has_value());
  n_->dialogs.next = whole;
  const auto started = std::chrono::steady_clock::now();
  n_->page->download(*big);
  std::vector<int> percents;
  bool shot = false;
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<files::TransferRow>& rows = n_->page->transfers();
    if (rows.empty()) return !percents.empty();
    const files::TransferRow& r = rows.front();
    if (r.total > 0) {
      const int percent = static_cast<int>(r.bytes * 100 / r.total);
      if (percents.empty() || percent != percents.back()) percents.push_back(percent);
      if (!shot && r.rate && *r.rate > 0 && percent >= 40) {
        shot = true;
        const QImage image = n_->registry->Widget(n_->child)->grab().toImage();
        fs::create_directories(VELMORA_SHOTS_DIR);
        image.save(QString(VELMORA_SHOTS_DIR) + "/files-window-transfer.png");
        std::printf("transfer shown as %s\n", files::RemoteFilesPage::TransferFigures(r).toStdString().c_str());
      }
    }
    return false;
  }));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("the download took %lld ms\n", static_cast<long long>(took.count()));
  // The page samples a row's speed once a second, from its second second on:
  // a download over within two seconds may end before any sample.
  if (took >= std::chrono::seconds(2)) {
    EXPECT_TRUE(shot) << "no speed shown during a download of " << took.count() << " ms";
  }
  EXPECT_GE(percents.size(), 2u);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_TRUE(SameBytes(whole, n_->share + "/b-big.bin"));
  EXPECT_TRUE(WaitUntil([&] { return n_->FileMessages("sftp-dl:", "b-big.bin") == 1; }));

  const std::string cut = n_->dir + "/cut/b-big.bin";
  fs::create_directories(n_->dir + "/cut");
  n_->dialogs.next = cut;
  n_->page->download(*big);
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<files::TransferRow>& rows = n_->page->transfers();
    return !rows.empty() && rows.front().total > 0 && rows.front().bytes * 2 >= rows.front().total;
  }));
  n_->page->cancelTransfer(n_->page->transfers().front().id);
  ASSERT_TRUE(WaitUntil([&] { return n_->page->transfers().empty(); }));
  EXPECT_TRUE(FolderNames(n_->dir + "/cut").empty());
  EXPECT_EQ(n_->FileMessages("sftp-dl:", "b-big.bin"), 1) << "a cancelled download is not recorded";
}

TEST_F(FilesWindowInterop, ACancelledUploadLeavesTheRemoteFileAsItWas) {
  n_->page->uploadFiles({n_->dir + "/up/c-keep.bin"}, n_->share);
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<files::TransferRow>& rows = n_->page->transfers();
    return !rows.empty() && rows.front().total > 0 && rows.front().bytes * 2 >= rows.front().total;
  }));
  n_->page->cancelTransfer(n_->page->transfers().front().id);
  ASSERT_TRUE(WaitUntil([&] { return n_->page->transfers().empty(); }));
  EXPECT_TRUE(SameBytes(n_->share + "/c-keep.bin", n_->dir + "/c-keep.orig"));
  EXPECT_EQ(n_->FileMessages("sftp-up:", "c-keep.bin"), 0);
}

// The texts velmora-host drained so far, one entry per copy received.
std::vector<std::string> DrainedTexts(Nodes& n) {
  const size_t before = devnettest::ReadFile(n.peerOut).size();
  EXPECT_EQ(n.Tell("msg drain"), "");
  std::vector<std::string> texts;
  (void)WaitUntil([&] { return devnettest::ReadFile(n.peerOut).size() > before; }, std::chrono::seconds(30));
  std::istringstream lines(devnettest::ReadFile(n.peerOut).substr(before));
  for (std::string line; std::getline(lines, line);) {
    const json items = json::parse(line, nullptr, false);
    if (!items.is_array()) continue;
    for (const json& item : items) {
      const json payload = json::parse(item.value("payload", ""), nullptr, false);
      if (payload.is_object()) texts.push_back(payload.value("text", ""));
    }
  }
  return texts;
}

TEST_F(FilesWindowInterop, TextsReachTheOtherDeviceOnceAndAnOfflineOneOnceItReturns) {
  bridge::Halvern& halvern = bridge::Halvern::instance(0);
  state::MeshMessageFlow flow(
      halvern, *n_->messages, *n_->prefs,
      [](const std::string&) { return util::Pending<util::Unit>::Ready(util::Unit{}); }, n_->dir + "/documents");
  // The flow resends once it sees nodeb come back: it first learns who is on.
  const auto online = [&](bool want) {
    flow.resendPending();
    const std::optional<bridge::PeerInfo> b = n_->Nodeb();
    return b && b->online == want;
  };
  ASSERT_TRUE(WaitUntil([&] { return online(true); }));
  const std::optional<bridge::PeerInfo> nodeb = n_->Nodeb();
  ASSERT_TRUE(nodeb.has_value());
  const std::string host = !nodeb->fqdn.empty() ? nodeb->fqdn : nodeb->ipv4;
  const auto send = [&](bool isOnline, const std::string& text) {
    util::Pending<state::FileMessage> sent =
        state::sendText(halvern, *n_->messages, isOnline, host, nodeb->id, "nodeb", text);
    EXPECT_TRUE(WaitUntil([&] { return sent.done(); }));
    return sent.done() && sent.outcome()->ok() ? (*sent.outcome())->status : state::MessageStatus::failed;
  };
  EXPECT_EQ(send(true, "hi"), state::MessageStatus::sent);
  EXPECT_EQ(DrainedTexts(*n_), std::vector<std::string>{"hi"});

  n_->peer.Stop();
  ASSERT_TRUE(WaitUntil([&] { return online(false); })) << "nodeb still online after it stopped";
  EXPECT_EQ(send(false, "while away"), state::MessageStatus::pending);
  ASSERT_EQ(n_->StartPeer(n_->programs.host), "");
  // The flow tries once, when it sees nodeb come back: it looks only once
  // nodeb answers over the mesh.
  ASSERT_TRUE(WaitUntil([&] { return n_->Answers(nodeb->ipv4); })) << "nodeb does not answer since its return";
  const auto delivered = [&] {
    (void)online(true);
    for (const state::FileMessage& m : n_->messages->all()) {
      if (m.text == "while away") return m.status == state::MessageStatus::sent;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil(delivered)) << "the text waiting for nodeb (" << nodeb->id
                                    << ") was not sent when it returned as "
                                    << n_->Nodeb().value_or(bridge::PeerInfo{}).id;
  EXPECT_EQ(DrainedTexts(*n_), std::vector<std::string>{"while away"});
}

TEST_F(FilesWindowInterop, AFileTheOtherDeviceDropsShowsWithItsBadgeAndSaveMovesIt) {
  bridge::Halvern& halvern = bridge::Halvern::instance(0);
  state::MeshMessageFlow flow(
      halvern, *n_->messages, *n_->prefs,
      [](const std::string&) { return util::Pending<util::Unit>::Ready(util::Unit{}); }, n_->dir + "/documents");
  int64_t seq = 1000;
  flow.refreshIncomingCount(++seq);  // the first count learns what already waits
  auto self = std::make_shared<std::optional<bridge::SelfStatus>>();
  halvern.selfStatus(&n_->alive, [self](halvern::Result<bridge::SelfStatus> s) {
    if (s.ok()) *self = *s;
  });
  ASSERT_TRUE(WaitUntil([&] { return self->has_value(); }));
  // The coordination server lets both devices share files.
  halvern::Result<std::string> nodes = n_->servers.Admin("GET", "/admin/nodes", "");
  ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
  for (const json& node : json::parse(*nodes, nullptr, false)) {
    const std::string name = node.is_object() ? node.value("name", "") : "";
    if (!name.starts_with("nodea") && !name.starts_with("nodeb")) continue;
    const json caps{{halvern::corvcfg::CapabilityName("file-sharing"), json::array()}};
    halvern::Result<std::string> set = n_->servers.Admin(
        "POST", "/admin/nodes/" + std::to_string(node.value("id", int64_t{0})) + "/attributes", caps.dump());
    ASSERT_TRUE(set.ok()) << set.error().Message();
  }
  const std::string gift = n_->dir + "/b/gift.bin";
  WriteRandom(gift, 300'000, 5);
  // Sent again until nodeb has heard that it may.
  ASSERT_TRUE(WaitUntil([&] {
    const size_t before = devnettest::ReadFile(n_->peerOut).size();
    if (!n_->Tell("send " + (*self)->nodeID + " " + gift + " gift.bin").empty()) return false;
    std::string reply;
    (void)WaitUntil(
        [&] {
          reply = devnettest::ReadFile(n_->peerOut).substr(before);
          return reply.find("\"ok\"") != std::string::npos;
        },
        std::chrono::seconds(10));
    if (reply.find("\"ok\":true") != std::string::npos) return true;
    (void)WaitUntil([] { return false; }, std::chrono::seconds(1));
    return false;
  })) << "nodeb could not send the file";
  ASSERT_TRUE(WaitUntil([&] {
    flow.refreshIncomingCount(++seq);
    return flow.unreadIncomingCount() == 1;
  })) << "the dropped file never raised the unread count";

  // The messages page over the engine.
  state::FakeTunnel tunnel;
  tunnel.SetNodeId((*self)->nodeID);
  tunnel.SetPeers({*n_->Nodeb()});
  tunnel.Set(bridge::TunnelState::running);
  QWidget root;
  if (auto texts = l10n::AppLocalizations::delegate().load(*l10n::ParseLocaleTag("en")); texts.ok()) {
    l10n::LocalizationScope::Install(&root, *texts);
  }
  kit::NoticeHost::Install(&root, &n_->clock);
  auto* layout = new QVBoxLayout(&root);
  auto* page = new messages::CorvdropPage(
      {tunnel, [&flow] { flow.markIncomingSeen(); }, halvern, *n_->messages, n_->dialogs, n_->dir + "/documents", {}},
      &root);
  layout->addWidget(page);
  root.resize(760, 620);
  root.show();
  page->refresh(++seq, false);
  ASSERT_TRUE(WaitUntil([&] { return page->waiting().size() == 1; }));
  std::optional<state::FileMessage> offered;
  for (const state::FileMessage& m : n_->messages->all()) {
    if (m.name == "gift.bin" && m.kind == state::MessageKind::incoming) offered = m;
  }
  ASSERT_TRUE(offered.has_value()) << "the count did not record the offered file";
  // The badge is the unread count above; the file shows in the timeline of
  // its sender, nodeb.
  EXPECT_EQ(offered->peerLabel, "nodeb");
  page->openConversation(offered->peerId);
  ASSERT_TRUE(WaitUntil([&] {
    if (page->timeline() == nullptr) return false;
    for (const state::FileMessage& m : page->timeline()->entries()) {
      if (m.id == offered->id) return true;
    }
    return false;
  })) << "gift.bin is not in its sender's conversation";
  const std::string saved = n_->dir + "/saved-gift.bin";
  n_->dialogs.next = saved;
  page->accept(*offered);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(saved) && page->waiting().empty(); }));
  EXPECT_TRUE(SameBytes(saved, gift));
  EXPECT_TRUE(WaitUntil([&] {
    for (const state::FileMessage& m : n_->messages->all()) {
      if (m.id == offered->id) return m.kind == state::MessageKind::saved && m.savedPath == saved;
    }
    return false;
  }));
  flow.refreshIncomingCount(++seq);
  EXPECT_TRUE(WaitUntil([&] { return flow.unreadIncomingCount() == 0; })) << "a saved file leaves the inbox";
}

// The python that has Xlib: scripts/setup installs python3-xlib for the
// system's, which an earlier python3 on PATH may not see.
std::string PythonWithXlib() {
  for (const char* candidate : {"python3", "/usr/bin/python3"}) {
    if (!nstest::Run({candidate, "-c", "import Xlib"})) return candidate;
  }
  return "";
}

}  // namespace
}  // namespace velmora::filestest

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  using namespace velmora;
  using namespace velmora::filestest;
  if (geteuid() != 0) {
    std::printf("skipped: needs root (network namespaces, a tmpfs mount)\n");
    return 77;
  }
  if (std::string why = nstest::Unavailable({"ip", "xdotool", "Xvfb", "mount"}); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 77;
  }
  g_python = PythonWithXlib();
  if (g_python.empty()) {
    std::printf("skipped: no python3 with Xlib (scripts/setup installs python3-xlib)\n");
    return 77;
  }
  std::string why;
  std::unique_ptr<xvfb::QtOnXvfb> x = xvfb::QtOnXvfb::Start("1600x900x24", &why);
  if (!x) {
    std::printf("skipped: no X server: %s\n", why.c_str());
    return 77;
  }
  QApplication app(argc, argv);
  const int result = RUN_ALL_TESTS();
  // The nodes go while the application and its X connection still exist.
  if (g_nodes != nullptr && result != 0) {
    g_nodes->keep = true;
    std::printf("the nodes' files stay in %s\n", g_nodes->dir.c_str());
  }
  delete g_nodes;
  return result;
}
