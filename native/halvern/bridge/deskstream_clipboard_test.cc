// Desk clipboard sync: the host pump and a viewer's messages against a
// recording clipboard with a change token, and text and images crossing
// between two bridges over the test bed (images over B's remote files
// server).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "halvern/bridge/deskstream_clipboard.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_viewer_session.h"
#include "halvern/bridge/mesh_fs.h"
#include "halvern/bridge/mesh_fs_test_util.h"

namespace halvern::bridge {
namespace {
namespace clipboard_test {

using bridgetest::PathExists;
using bridgetest::ReadAll;
using bridgetest::WaitUntil;
using std::chrono::seconds;

std::string TextLine(const std::string& text) {
  return wire::Marshal(deskCtlClipboard{.text = text}).value_or("");
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// XDG_CACHE_HOME points into a temporary folder while it lives (host and
// viewer share it: both run in this process).
class ScopedCache {
 public:
  ScopedCache() {
    if (const char* old = std::getenv("XDG_CACHE_HOME")) old_ = old;
    ::setenv("XDG_CACHE_HOME", dir_.c_str(), 1);
  }
  ~ScopedCache() {
    if (old_) {
      ::setenv("XDG_CACHE_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
  }
  std::string File(const std::string& hash) const { return dir_ + "/Velmora/clipboard/clip-" + hash + ".png"; }

 private:
  halvern::basetest::TempDir tmp_{"bridge_test"};
  std::string dir_ = tmp_.str();
  std::optional<std::string> old_;
};

TEST(Sha256Hex, KnownDigestsAndTheCheck) {
  EXPECT_EQ(sha256Hex(Bytes("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex(Bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(isSha256Hex(sha256Hex(Bytes("abc"))));
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                                 std::string(63, 'a') + "g", std::string("../../etc/passwd")}) {
    EXPECT_FALSE(isSha256Hex(bad)) << bad;
  }
}

TEST(ResolveInboxClipboardPath, StaysInTheClipboardFolder) {
  struct Case {
    std::string img;
    std::string want;  // the name below .clipboard, or the error
  };
  for (const Case& c : std::vector<Case>{
           {".clipboard/clip-a.png", "clip-a.png"},
           {"/.clipboard/clip-a.png", "clip-a.png"},  // always joined to the inbox
           {".clipboard/sub/../clip-a.png", "clip-a.png"},
           {"", "empty path"},
           {"../../x", "path outside clipboard inbox"},
           {".clipboard/../../x", "path outside clipboard inbox"},
           {".clipboard", "path outside clipboard inbox"},  // the folder is no file
           {".clipboardx/a.png", "path outside clipboard inbox"},
           {"a.png", "path outside clipboard inbox"},
       }) {
    Result<std::string> r = resolveInboxClipboardPath("/home/u/Downloads/Velmora", c.img);
    EXPECT_EQ(r.ok() ? *r : r.error().Message(), c.want) << c.img;
  }
}

TEST(DeskClipboardSweep, RemovesOnlyFilesAnHourOld) {
  const halvern::basetest::TempDir tmp("bridge_test");
  const std::string dir = tmp.str();
  for (const char* name : {"old", "new"}) WriteFile(dir + "/" + name, "x");
  ASSERT_EQ(::mkdir((dir + "/old-dir").c_str(), 0755), 0);
  const timespec hour_ago[2] = {{::time(nullptr) - 3601, 0}, {::time(nullptr) - 3601, 0}};
  for (const char* name : {"old", "old-dir"}) ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + name).c_str(), hour_ago, 0), 0);
  deskClipboardSweep(dir);
  EXPECT_FALSE(PathExists(dir + "/old"));
  EXPECT_TRUE(PathExists(dir + "/new"));
  EXPECT_TRUE(PathExists(dir + "/old-dir"));
}

// ---- the host ----

// A running desk host on B with sessions opened through its hooks, each
// with a loopback connection for its viewer's control connection. The
// pump's ticks are the test's own (nothing moves B's clock).
class DeskClipboardHostTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(t.b.b->EnableDeskStream(true).find(R"("running":true)"), std::string::npos); }

  struct Viewer {
    std::shared_ptr<deskSession> s;
    std::unique_ptr<DeskLineReader> reader;
    // The next clipboard line, past the other messages the host writes.
    std::string Next() {
      for (;;) {
        Result<std::string> l = reader->ReadLine();
        if (!l.ok()) return "error: " + l.error().Message();
        if (l->starts_with(R"({"t":"ctl.clipboard")")) return *l;
      }
    }
  };
  Viewer Open(const std::string& name) {
    auto [near, far] = bridgetest::LoopbackConnPair();
    (void)far->SetReadDeadline(Time::Now().Add(seconds(30)));
    Result<DeskOpened> r = h()->hooks->Open(DeskPeer{.name = name, .stable_id = "n" + name},
                                            netip::MustParseAddrPort("127.0.0.1:5000"), {.videoPort = 5000},
                                            std::make_shared<DeskCtlWriter>(near));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return Viewer{r->session, std::make_unique<DeskLineReader>(far)};
  }
  std::shared_ptr<deskStreamHost> h() { return t.b.b->DeskHostForTest(); }
  void Tick() { deskClipboardPumpTick(*t.b.b, *h()); }
  void From(Viewer& v, const std::string& line) { serveDeskClipboard(*t.b.b, *h(), *v.s, line); }
  // A copy on the host that every viewer in `vs` must see next: whatever
  // the test checks as unsent came to nobody before it.
  void Mark(std::initializer_list<Viewer*> vs, const std::string& text) {
    t.host_clipboard->CopyLocally(text);
    Tick();
    for (Viewer* v : vs) EXPECT_EQ(v->Next(), TextLine(text));
  }
  bool Logged(const std::string& line) {
    return WaitUntil([&] { return t.b.BackendLog().find(line) != std::string::npos; });
  }

  ScopedCache cache;
  desktest::TwoBridges t;
};

TEST_F(DeskClipboardHostTest, HostTextReachesEveryViewerAndAViewersTextNoOne) {
  t.host_clipboard->CopyLocally("before");
  Viewer a = Open("a"), b = Open("b");
  Tick();  // the first look sends nothing
  From(a, R"({"t":"ctl.clipboard"})");
  EXPECT_EQ(a.Next(), TextLine("before")) << "a request answers at once, to the asker only";

  t.host_clipboard->CopyLocally("hello");
  Tick();
  EXPECT_EQ(a.Next(), TextLine("hello"));
  EXPECT_EQ(b.Next(), TextLine("hello")) << "b never got the text from before the session";
  t.host_clipboard->CopyLocally("hello");  // copied again: a new token, the same text
  Tick();

  From(a, TextLine("from a"));
  EXPECT_EQ(t.host_clipboard->text(), "from a");
  Tick();
  Tick();
  Mark({&a, &b}, "mark");
}

TEST_F(DeskClipboardHostTest, ImagesAreAnnouncedOnceAndTextAfterThemIsNew) {
  t.host_clipboard->CopyLocally("same");
  Viewer a = Open("a");
  Tick();
  const std::vector<uint8_t> png = Bytes("\x89PNG pixels");
  const std::string hash = sha256Hex(png);
  t.host_clipboard->CopyImageLocally(png);
  Tick();
  EXPECT_EQ(a.Next(), Sprintf(R"({"t":"ctl.clipboard","img":"%s","imgHash":"%s"})", cache.File(hash), hash));
  EXPECT_EQ(ReadAll(cache.File(hash)), "\x89PNG pixels");
  struct stat st {};
  ASSERT_EQ(::stat(cache.File(hash).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  t.host_clipboard->CopyImageLocally(png);  // the same image again
  Tick();
  Mark({&a}, "same");  // equal to the text before the image, and still sent
}

TEST_F(DeskClipboardHostTest, OversizedTextIsDroppedAndTheSessionStays) {
  Viewer a = Open("a");
  Tick();
  From(a, TextLine(std::string(kDeskClipboardMaxText + 1, 'x')));
  EXPECT_TRUE(Logged("deskstream: session 1: clipboard text 102401 bytes over 102400 cap, skipped"));
  EXPECT_EQ(t.host_clipboard->text(), "") << "nothing set";

  // Each quote doubles on the wire: lines of 122,880 and 122,881 bytes
  // with their line feed, from texts within the text cap.
  const size_t overhead = std::string_view(R"({"t":"ctl.clipboard","text":""})").size() + 1;
  const auto text_of_line = [&](size_t line) {
    const size_t quotes = 20'449;
    return std::string(quotes, '"') + std::string(line - overhead - 2 * quotes, 'a');
  };
  t.host_clipboard->CopyLocally(text_of_line(kDeskClipboardMaxHostLine));
  Tick();
  EXPECT_EQ(a.Next().size() + 1, kDeskClipboardMaxHostLine);
  t.host_clipboard->CopyLocally(text_of_line(kDeskClipboardMaxHostLine + 1));
  Tick();
  EXPECT_TRUE(Logged("deskstream: session 1: clipboard wire 122881 bytes (text 102400) over cap, not sent"));
  Mark({&a}, "still here");
}

TEST_F(DeskClipboardHostTest, MessagesThatCannotBeApplied) {
  Viewer a = Open("a");
  From(a, "{not json");
  EXPECT_TRUE(Logged("deskstream: session 1: malformed clipboard message"));
  t.host_clipboard->calls.Fail("SetText", Error::New("pasteboard busy"));
  From(a, TextLine("x"));
  EXPECT_TRUE(Logged("deskstream: session 1: clipboard write: pasteboard busy"));
  t.b.b->SetDeskClipboard(nullptr);
  From(a, TextLine("y"));
  EXPECT_TRUE(Logged("deskstream: session 1: clipboard sync dropped, no clipboard backend"));
}

// A viewer's image message names a file it put into the inbox's
// ".clipboard" folder; the host reads no other file and follows no link.
TEST_F(DeskClipboardHostTest, ViewerImagesAreReadOnlyFromTheClipboardInbox) {
  bridgetest::ScopedHome home;
  const std::string folder = home.Inbox() + "/.clipboard";
  ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
  Viewer a = Open("a");

  WriteFile(home.dir() + "/x", "secret");
  From(a, R"({"t":"ctl.clipboard","img":"../../x","imgHash":"00"})");
  EXPECT_TRUE(Logged("deskstream: session 1: reject clipboard image path: path outside clipboard inbox"));
  EXPECT_EQ(ReadAll(home.dir() + "/x"), "secret");

  ASSERT_EQ(::symlink((home.dir() + "/x").c_str(), (folder + "/clip-link.png").c_str()), 0);
  From(a, R"({"t":"ctl.clipboard","img":".clipboard/clip-link.png","imgHash":"00"})");
  EXPECT_TRUE(Logged("deskstream: session 1: read clipboard image: not a file"));
  EXPECT_FALSE(PathExists(folder + "/clip-link.png")) << "the link goes";
  EXPECT_EQ(ReadAll(home.dir() + "/x"), "secret") << "its target stays";
  EXPECT_TRUE(t.host_clipboard->calls.Calls().empty());

  // Links that lead out once renamed, or ".clipboard" itself swapped for
  // one: the host reads and removes nothing behind them.
  WriteFile(home.dir() + "/victim.txt", "victim");
  ASSERT_EQ(::symlink("../../..", (folder + "/h").c_str()), 0);
  From(a, R"({"t":"ctl.clipboard","img":".clipboard/h/victim.txt","imgHash":"00"})");
  EXPECT_TRUE(Logged("deskstream: session 1: read clipboard image: not a file"));
  EXPECT_EQ(ReadAll(home.dir() + "/victim.txt"), "victim");
  ASSERT_EQ(::rename(folder.c_str(), (folder + ".real").c_str()), 0);
  ASSERT_EQ(::symlink("../..", folder.c_str()), 0);
  From(a, R"({"t":"ctl.clipboard","img":".clipboard/victim.txt","imgHash":"00"})");
  EXPECT_TRUE(WaitUntil([&] {
    const std::string log = t.b.BackendLog();
    size_t n = 0;
    for (size_t at = log.find("read clipboard image: not a file"); at != std::string::npos;
         at = log.find("read clipboard image: not a file", at + 1)) {
      ++n;
    }
    return n == 3;
  }));
  EXPECT_EQ(ReadAll(home.dir() + "/victim.txt"), "victim");
  ASSERT_EQ(::unlink(folder.c_str()), 0);
  ASSERT_EQ(::rename((folder + ".real").c_str(), folder.c_str()), 0);
  EXPECT_TRUE(t.host_clipboard->calls.Calls().empty());

  for (int i = 0; i < 2; ++i) {
    WriteFile(folder + "/clip-1.png", "image");
    From(a, R"({"t":"ctl.clipboard","img":".clipboard/clip-1.png","imgHash":"ignored"})");
    EXPECT_FALSE(PathExists(folder + "/clip-1.png"));
  }
  EXPECT_EQ(t.host_clipboard->calls.Calls(), std::vector<std::string>{"SetImage 5 bytes"}) << "set once";
  Tick();
  Tick();
  Mark({&a}, "mark");  // the viewer's image is not echoed back
}

// ---- both ends ----

class DeskClipboardEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(host()->EnableDeskStream(true).find(R"("running":true)"), std::string::npos);
  }
  void TearDown() override { viewer()->CloseAllDeskStreams(); }
  std::shared_ptr<Bridge> host() { return t.b.b; }
  std::shared_ptr<Bridge> viewer() { return t.a.b; }
  std::string Connect() { return viewer()->DeskStreamConnect(t.mesh.b()->addr().String(), "", false); }
  std::string Poll() { return viewer()->DeskStreamClipboardPoll(1); }
  std::shared_ptr<deskViewerSession> Session() { return DeskViewerBridge::Get(*viewer(), 1); }
  bool ViewerLogged(const std::string& line) {
    return WaitUntil([&] { return t.a.BackendLog().find(line) != std::string::npos; });
  }

  ScopedCache cache;
  desktest::TwoBridges t{{.drive_clocks = true}};
};

TEST_F(DeskClipboardEndToEndTest, TextBothWays) {
  EXPECT_EQ(Poll(), R"({"text":""})") << "no session";
  ASSERT_NE(Connect().find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(Poll(), R"({"text":""})") << "nothing sent yet";

  // The pump's first look takes what was there; a later copy goes out.
  EXPECT_TRUE(WaitUntil([&] { return t.host_clipboard->calls.Called("ReadText"); }));
  t.host_clipboard->CopyLocally("from host");
  EXPECT_TRUE(WaitUntil([&] { return Poll() == R"({"text":"from host"})"; })) << Poll();

  EXPECT_EQ(viewer()->DeskStreamClipboard(1, TextLine("from viewer")), R"({"ok":true})");
  EXPECT_TRUE(WaitUntil([&] { return t.host_clipboard->text() == "from viewer"; }));

  const std::string big = R"({"t":"ctl.clipboard","text":")" + std::string(kDeskClipboardMaxViewerMsg, 'x') + R"("})";
  EXPECT_EQ(viewer()->DeskStreamClipboard(1, big), R"({"ok":false,"error":"clipboard message too large"})");
  EXPECT_EQ(viewer()->DeskStreamClipboard(9, TextLine("x")), R"({"ok":false,"error":"session not found"})");
  // B's remote files server is off, so its welcome named no receive folder.
  EXPECT_EQ(viewer()->DeskStreamClipboardImage(1, "/nonexistent.png"),
            R"({"ok":false,"error":"host does not accept clipboard images"})");
}

TEST_F(DeskClipboardEndToEndTest, HostImagesAreDownloadedOnceAndChecked) {
  bridgetest::ScopedHome home;
  ASSERT_EQ(host()->EnableMeshFS(true, false, "").rfind(R"({"ok":true,"running":true)", 0), 0u);
  ASSERT_NE(Connect().find(R"("ok":true)"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return t.host_clipboard->calls.Called("ReadText"); }));

  const std::vector<uint8_t> png = Bytes("\x89PNG first");
  const std::string hash = sha256Hex(png);
  t.host_clipboard->CopyImageLocally(png);
  const std::string want = Sprintf(R"({"text":"","img":"%s","imgHash":"%s"})", cache.File(hash), hash);
  EXPECT_TRUE(WaitUntil([&] { return Poll() == want; })) << Poll();
  // Polling again answers the same file without asking the host: its
  // server is gone now.
  (void)host()->EnableMeshFS(false, false, "");
  EXPECT_EQ(Poll(), want);
  EXPECT_EQ(t.a.BackendLog().find("clipboard image download"), std::string::npos);
}

TEST_F(DeskClipboardEndToEndTest, AChangedHostFileIsNotTaken) {
  bridgetest::ScopedHome home;
  ASSERT_EQ(host()->EnableMeshFS(true, false, "").rfind(R"({"ok":true,"running":true)", 0), 0u);
  ASSERT_NE(Connect().find(R"("ok":true)"), std::string::npos);
  const std::string hash = sha256Hex(Bytes("announced"));
  const std::string file = cache.File(hash);
  ASSERT_EQ(std::system(("mkdir -p '" + file.substr(0, file.rfind('/')) + "'").c_str()), 0);
  WriteFile(file, "changed");
  viewerApplyClipboard(*Session(), {.img = file, .imgHash = hash});
  EXPECT_EQ(Poll(), R"({"text":""})");
  EXPECT_TRUE(ViewerLogged("deskstream: viewer 1: clipboard image download: image hash mismatch"));
  EXPECT_FALSE(PathExists(file + ".part"));

  viewerApplyClipboard(*Session(), {.img = file, .imgHash = "ABC"});
  EXPECT_EQ(Poll(), R"({"text":""})");
  EXPECT_TRUE(ViewerLogged("deskstream: viewer 1: clipboard image download: malformed image hash"));
}

TEST_F(DeskClipboardEndToEndTest, ViewerImagesReachTheHostClipboard) {
  bridgetest::ScopedHome home;
  const std::string local = home.dir() + "/copied.png";
  ASSERT_EQ(host()->EnableMeshFS(true, false, "").rfind(R"({"ok":true,"running":true)", 0), 0u);
  ASSERT_NE(Connect().find(R"("fileRecv":true)"), std::string::npos);
  WriteFile(local, std::string(kDeskClipboardMaxImage, 'i'));
  EXPECT_EQ(viewer()->DeskStreamClipboardImage(1, local), R"({"ok":true})");
  EXPECT_TRUE(WaitUntil([&] { return t.host_clipboard->image().size() == kDeskClipboardMaxImage; }));
  EXPECT_FALSE(PathExists(home.Inbox() + "/.clipboard/clip-" + sha256Hex(t.host_clipboard->image()) + ".png"));

  WriteFile(local, std::string(kDeskClipboardMaxImage + 1, 'i'));
  EXPECT_EQ(viewer()->DeskStreamClipboardImage(1, local),
            R"({"ok":false,"error":"read image: image 67108865 bytes over cap"})");
  EXPECT_EQ(viewer()->DeskStreamClipboardImage(1, home.dir() + "/missing.png").rfind(
                R"({"ok":false,"error":"read image: open )", 0),
            0u);
}

}  // namespace clipboard_test
}  // namespace
}  // namespace halvern::bridge
