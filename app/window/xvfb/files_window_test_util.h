// File: app/window/xvfb/files_window_test_util.h
//
// For the remote-files window's interop test and benchmark: two nodes on a
// devnet and the window between them.
//
//   ns srv: bridge 10.132.0.1/24, devnet-control, devnet-zuzu, devnet-svc
//   ns A:   10.132.0.2, the calling process (its GUI thread moves in): the
//           engine, the main window's file-browser RPC and a child window
//           with the files page at 1000 x 680
//   ns B:   10.132.0.3, velmora-host "nodeb" serving files read-write from
//           its working folder, a tmpfs holding a-drag.bin (20 MiB),
//           b-big.bin (256 MiB) and c-keep.bin (4 MiB)
//
// Needs root. GUI thread only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLayout>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "app/bridge/halvern/halvern.h"
#include "app/l10n/app_localizations_delegate.h"
#include "app/l10n/locale_support.h"
#include "app/l10n/localization_scope.h"
#include "app/state/app_host_interop_test_util.h"
#include "app/state/app_prefs.h"
#include "app/state/messages_store.h"
#include "app/ui/files/remote_files_page.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/notice_host.h"
#include "app/util/pref_store.h"
#include "app/util/ui_clock.h"
#include "app/window/ipc_remote_files.h"
#include "app/window/open_window_request.h"
#include "app/window/rpc_backends.h"
#include "app/window/window_registry.h"
#include "app/window/window_rpc.h"
#include "devnettest/devnet.h"
#include "platform/nstest/nstest.h"

namespace velmora::filestest {

namespace fs = std::filesystem;
namespace nstest = halvern::nstest;
namespace devnettest = halvern::devnettest;

// Guards against hangs only: three times what a quiet machine needs.
constexpr auto kWait = std::chrono::seconds(90);
// Shifting by 20 multiplies by 1 MiB: 20 << 20 is 20,971,520 bytes.
constexpr int64_t kDragSize = int64_t{20} << 20;
constexpr int64_t kBigSize = int64_t{256} << 20;
constexpr int64_t kKeptSize = int64_t{4} << 20;
// Pumps Qt's events until the condition holds or the guard runs out. The condition is asked once
// more at the end, so one that came true in the last turn counts; it must therefore bear being
// called repeatedly.
template <typename F>
bool WaitUntil(F done, std::chrono::seconds guard = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return done();
}

// The same seed and size give the same bytes on every run. The block is 1 << 17 words of 8 bytes,
// so 1 MiB; a 20 MiB file takes 20 writes, and a size that is no multiple of it ends with a
// shortened one.
inline void WriteRandom(const fs::path& path, int64_t size, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> block(1 << 17);
  std::ofstream out(path, std::ios::binary);
  for (int64_t left = size; left > 0;) {
    for (uint64_t& v : block) v = gen();
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(block.size() * sizeof(uint64_t)));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
}

// Missing files, non-files and unequal sizes are simply not the same. The rest is compared in 1
// MiB pieces: a short last read ends the loop but its bytes are still compared, and a 4 MiB file
// takes a fifth read of 0 bytes to reach the end.
inline bool SameBytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (!fs::is_regular_file(a, ec) || !fs::is_regular_file(b, ec) || fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
  return true;
}

// In no particular order; a folder that is missing or cannot be opened gives an empty list, not an
// exception.
inline std::vector<std::string> FolderNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

// Answers the page's file dialogs at once with the path a test put into `next`. Open and save
// share that one path, and taking it resets it, so a second dialog gets an empty choice unless
// `next` is set again.
class ScriptedDialogs final : public kit::FileDialogs {
 public:
  util::Pending<kit::ChosenPath> openFile(QWidget*) override { return Next(); }
  util::Pending<kit::ChosenPath> saveFile(QWidget*, const QString&) override { return Next(); }
  kit::ChosenPath next;

 private:
  util::Pending<kit::ChosenPath> Next() { return util::Pending<kit::ChosenPath>::Ready(std::exchange(next, {})); }
};

// Both nodes, the main window's RPC and the child window with the page,
// made once for all tests.
struct Nodes {
  std::string dir, share;
  devnettest::Servers servers;
  // Empty until the node has joined the devnet in Start.
  std::optional<nstest::Namespace> nsA, nsB;
  std::unique_ptr<state::InNetns> netns;
  state::InProcessAppHost host;
  std::shared_ptr<util::MemoryPrefStore> store = std::make_shared<util::MemoryPrefStore>();
  std::unique_ptr<state::AppPrefs> prefs;
  std::unique_ptr<state::PersistedMessagesStore> messages;
  std::unique_ptr<window::WindowRegistry> registry;
  std::unique_ptr<window::WindowChannelHub> hub;
  int64_t child = 0;
  std::unique_ptr<window::MultiWindowBackend> rpc;
  std::unique_ptr<window::IpcRemoteFilesBackend> backend;
  ScriptedDialogs dialogs;
  util::QtUiClock clock;
  files::RemoteFilesPage* page = nullptr;
  nstest::Process peer;
  std::string peerKey, peerOut;
  int peerStarts = 0;
  // The write end of the peer's input, or -1 before the first start.
  int input = -1;
  bool mounted = false;
  bool keep = false;
  // The context object handed over with the engine calls below.
  QObject alive;

  // Also runs after a Start that stopped halfway, hence the tests for what exists. The child
  // window is closed first, since its page uses the back end, preferences, dialogs and clock. The
  // tmpfs has to be detached before the folder is removed, or the removal would walk into the
  // mount; -l detaches it even while something still uses it.
  ~Nodes() {
    if (registry && child != 0) registry->Close(child);
    rpc.reset();
    host.Stop();
    peer.Stop();
    if (input >= 0) close(input);
    netns.reset();
    if (mounted) (void)nstest::Run({"umount", "-l", share});
    // Half a gigabyte of transfers: only a failed run keeps its folder.
    std::error_code ec;
    if (!dir.empty() && !keep) fs::remove_all(dir, ec);
  }

  struct Programs {
    std::string control, zuzu, svc, host;
  };

  Programs programs;

  // Returns an empty string on success, otherwise the reason. It stops at the first failed step
  // and leaves what was made so far to the destructor.
  std::string Start(const Programs& given) {
    programs = given;
    std::string tmpl = fs::temp_directory_path().string() + "/files-window-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable string.
    if (mkdtemp(tmpl.data()) == nullptr) return "mkdtemp failed";
    dir = tmpl;
    const std::string sfx = nstest::UniqueSuffix();
    if (halvern::Error e = servers.Start({.dir = dir,
                                          .ns_name = "h132srv-" + sfx,
                                          .subnet = "10.132.0",
                                          .control_program = programs.control,
                                          .zuzu_program = programs.zuzu,
                                          .svc_program = programs.svc,
                                          .wait = kWait})) {
      return e.Message();
    }
    // Linux takes interface names of at most 15 characters. The prefix fills 5, which leaves 10
    // for the suffix, and the differing prefixes keep the names apart after the cut.
    auto a = servers.Join("h132a-" + sfx, ("v132a" + sfx).substr(0, 15), ("p132a" + sfx).substr(0, 15), "10.132.0.2");
    if (!a.ok()) return a.error().Message();
    nsA.emplace(std::move(*a));
    auto b = servers.Join("h132b-" + sfx, ("v132b" + sfx).substr(0, 15), ("p132b" + sfx).substr(0, 15), "10.132.0.3");
    if (!b.ok()) return b.error().Message();
    nsB.emplace(std::move(*b));

    // B's shared root: a tmpfs holding the files A fetches and overwrites.
    share = dir + "/b/share";
    fs::create_directories(share);
    // The files below take 20 + 256 + 4 = 280 MiB, which leaves 360 MiB, room for a second 256 MiB
    // file next to them.
    if (halvern::Error e = nstest::Run({"mount", "-t", "tmpfs", "-o", "size=640m", "tmpfs", share})) return e.Message();
    mounted = true;
    WriteRandom(share + "/a-drag.bin", kDragSize, 1);
    WriteRandom(share + "/b-big.bin", kBigSize, 2);
    WriteRandom(share + "/c-keep.bin", kKeptSize, 3);
    // A reference copy outside the share, to tell later whether c-keep.bin was changed.
    fs::copy_file(share + "/c-keep.bin", dir + "/c-keep.orig");
    fs::create_directories(dir + "/up");
    // Same name as the small file in the share, but 256 MiB from another seed, so the two cannot
    // be mistaken for each other.
    WriteRandom(dir + "/up/c-keep.bin", kBigSize, 4);

    // A socket belongs to the network namespace of the thread that creates it, so the thread
    // enters A's before the engine starts.
    netns = std::make_unique<state::InNetns>(nsA->name());
    if (!netns->entered()) return "cannot enter " + nsA->name();
    if (halvern::Error e = host.Start(servers, dir, store)) return e.Message();
    prefs = state::AppPrefs::load(store);
    messages = state::PersistedMessagesStore::load(store);
    registry = std::make_unique<window::WindowRegistry>(host.windows(), host.main());
    hub = std::make_unique<window::WindowChannelHub>(host.main());
    window::RegisterFileBrowserRpcHandler(*hub, *registry, bridge::Halvern::instance(0), messages.get());

    if (std::string e = Up(); !e.empty()) return e;
    if (std::string e = StartPeer(programs.host); !e.empty()) return e;
    std::optional<bridge::PeerInfo> nodeb;
    // Each try asks the engine anew through Nodeb, which itself waits for up to 10 s, so the whole
    // wait can run a little past its guard.
    const bool online = WaitUntil([&] {
      nodeb = Nodeb();
      return nodeb && nodeb->online;
    });
    if (!online) return "nodeb never came online: " + devnettest::ReadFile(dir + "/b/host.log");
    OpenPage(*nodeb);
    // The server's root is its working folder: paths stay absolute.
    page->refresh(share);
    // The share holds exactly the files written above, so three entries with loading over mean a
    // complete listing.
    if (!WaitUntil([&] { return page->entries().size() == 3 && !page->loading(); })) {
      return "no listing of the shared root: " + page->error().value_or("(none)");
    }
    return "";
  }

  std::string Up() {
    halvern::Result<std::string> key = servers.NewAuthKey();
    if (!key.ok()) return key.error().Message();
    // Shared with the callback, so an answer after the wait has given up still writes to live
    // memory. An empty optional means no answer yet; an error that tests false means success.
    auto up = std::make_shared<std::optional<halvern::Error>>();
    bridge::Halvern::instance(0).up(*key, "nodea", false, &alive, [up](halvern::Error e) { *up = e; });
    if (!WaitUntil([&] { return up->has_value(); })) return "no answer to up";
    if (**up) return (*up)->Message();
    return "";
  }

  // nodeb as A's engine lists it.
  std::optional<bridge::PeerInfo> Nodeb() {
    // The outer optional tells whether an answer came, the inner one whether nodeb was in it. A
    // failed request counts as not found, so a caller that polls just tries again.
    auto got = std::make_shared<std::optional<std::optional<bridge::PeerInfo>>>();
    bridge::Halvern::instance(0).peers(&alive, [got](halvern::Result<std::vector<bridge::PeerInfo>> peers) {
      got->emplace(peers.ok() ? window::FindPeerByAddress(*peers, "nodeb") : std::nullopt);
    });
    if (!WaitUntil([&] { return got->has_value(); }, std::chrono::seconds(10))) return std::nullopt;
    return **got;
  }

  // Whether a ping over the mesh reaches the host.
  bool Answers(const std::string& host) {
    auto got = std::make_shared<std::optional<bool>>();
    bridge::Halvern::instance(0).ping(host, std::chrono::seconds(2), &alive,
                                      [got](halvern::Result<bridge::PingResult> r) { *got = r.ok() && r->ok; });
    // No answer within 10 s and a failed ping both give false; the ping's own limit of 2 s runs
    // out first.
    return WaitUntil([&] { return got->has_value(); }, std::chrono::seconds(10)) && **got;
  }

  // velmora-host in namespace B, running while its input stays open; a
  // restart keeps its state (and so its node).
  std::string StartPeer(const std::string& program) {
    // The key is made once and used again for later starts.
    if (peerKey.empty()) {
      halvern::Result<std::string> key = servers.NewAuthKey();
      if (!key.ok()) return key.error().Message();
      peerKey = *key;
    }
    const std::string pdir = dir + "/b";
    // Every start gets its own pipe and output file. The search for "Running" below would
    // otherwise find the line of an earlier run and take a starting peer for a ready one.
    const std::string fifo = pdir + "/in-" + std::to_string(++peerStarts);
    if (mkfifo(fifo.c_str(), 0600) != 0) return "mkfifo failed";
    if (input >= 0) close(input);
    // Opening for reading and writing keeps open() from waiting for a reader, which does not exist
    // yet. O_CLOEXEC keeps started programs from inheriting the descriptor; one that held it would
    // keep the pipe open after it is closed here.
    input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (input < 0) return "cannot open the peer's input";
    peerOut = pdir + "/out-" + std::to_string(peerStarts) + ".jsonl";
    auto p = nstest::Process::Start(
        devnettest::WithLog(*nsB, pdir + "/host.log",
                            {program, "--state", pdir, "--control", servers.https(), "--control-ca", servers.roots(),
                             "--authkey", peerKey, "--hostname", "nodeb"}),
        {.stdin_path = fifo, .stdout_path = peerOut});
    if (!p.ok()) return p.error().Message();
    peer = std::move(*p);
    if (!WaitUntil([&] { return devnettest::ReadFile(peerOut).find("\"state\":\"Running\"") != std::string::npos; })) {
      return "nodeb never ran: " + devnettest::ReadFile(pdir + "/host.log");
    }
    // Sent only once the node runs; the share is named by its absolute path.
    return Tell("sftp on rw " + share);
  }
  // One line command to velmora-host.
  std::string Tell(const std::string& command) {
    // The newline ends the command, and a partial write counts as failure. An empty result means
    // that the line was written, not that the peer has carried it out.
    const std::string line = command + "\n";
    if (write(input, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "write failed";
    return "";
  }

  // The files page in a child window of its own, talking to the main
  // window over the window channels as the app's does.
  void OpenPage(const bridge::PeerInfo& nodeb) {
    child = host.windows().OpenChild();
    rpc = std::make_unique<window::MultiWindowBackend>(*hub, *registry, child);
    // Wraps the RPC back end by reference, so `rpc` has to be made first.
    backend = std::make_unique<window::IpcRemoteFilesBackend>(*rpc);
    QWidget* top = registry->Widget(child);
    kit::ApplyAppTheme(*qApp, kit::Brightness::kLight);
    if (auto texts = l10n::AppLocalizations::delegate().load(*l10n::ParseLocaleTag("en")); texts.ok()) {
      l10n::LocalizationScope::Install(top, *texts);
    }
    kit::NoticeHost::Install(top, &clock);
    // Runs before the page exists: the direct children of the window are hidden here, and the page
    // would be one of them.
    for (QWidget* placeholder : top->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) placeholder->hide();
    // The window owns the page as its parent, so this pointer is good only while the child window
    // exists.
    page = new files::RemoteFilesPage({nodeb, *backend, *prefs, dialogs, clock, [](const QString&) {}, [] {}}, top);
    top->layout()->addWidget(page);
    top->move(0, 0);
    top->resize(1000, 680);
    top->show();
  }

  // Counts the main window's records whose id starts with the prefix and whose name matches, as
  // with "sftp-dl:" and "a-drag.bin". Each match adds 1, so a record stored twice shows as 2.
  int FileMessages(const std::string& prefix, const std::string& name) const {
    int n = 0;
    for (const state::FileMessage& m : messages->all()) n += m.id.starts_with(prefix) && m.name == name;
    return n;
  }
  // Looks in the listing the page holds now, without refreshing it. The entry is a copy and so
  // outlasts a later refresh; nullopt means that no entry has the name.
  std::optional<bridge::SftpEntry> Entry(const std::string& name) const {
    for (const bridge::SftpEntry& e : page->entries()) {
      if (e.name == name) return e;
    }
    return std::nullopt;
  }
};

}  // namespace velmora::filestest
