// The clipboard on a headless GNOME session, both ways, through Mutter's
// remote-desktop session, with wl-clipboard's tools as the Wayland side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QBuffer>
#include <QImage>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/basetest/temp_dir.h"
#include "host/halvern/desk/clipboard/mutter_clipboard.h"
#include "host/testing/wayland/gnome_desktop.h"

// Passed to posix_spawnp so that wl-copy inherits this process's environment, from which a Wayland
// client learns its display.
extern char** environ;

namespace velmora::desk {
namespace {

// Far beyond what a quiet machine needs; only stops a hang.
constexpr auto kHangGuard = std::chrono::seconds(15);

// Polls every 50 ms and returns as soon as the condition holds, so the 15 seconds are spent only
// on failure. Needed because another process takes the clipboard at its own pace.
template <typename F>
bool Eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + kHangGuard; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// What a command writes, read to its end.
std::string Output(const std::string& command) {
  // Stays empty if the command cannot be started. The exit status is not looked at, so callers
  // judge by the output alone.
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// `wl-copy --foreground`, which owns the clipboard until it is stopped.
class WlCopy {
 public:
  WlCopy(std::vector<std::string> args, const std::string& input) {
    // Inserted before argv is built: argv points into these strings, and changing the vector
    // afterwards could leave the pointers dangling.
    args.insert(args.begin(), {"wl-copy", "--foreground"});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // The argument list must end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens the input file as its standard input, so wl-copy takes the bytes exactly as
    // they are in the file, with no shell in between.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The pid is unspecified after a failed spawn. Resetting it to 0 lets started() report the
    // failure and keeps the destructor from signalling some other process.
    if (posix_spawnp(&pid_, "wl-copy", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~WlCopy() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Collects the child after the signal, so no zombie is left and the clipboard's owner is gone
    // before the next test starts.
    waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

std::vector<uint8_t> SmallPng(QColor fill) {
  QImage image(8, 6, QImage::Format_ARGB32);
  image.fill(fill);
  // One half-transparent pixel of another colour, so the picture is neither uniform nor fully
  // opaque.
  image.setPixelColor(1, 2, QColor(250, 0, 0, 128));
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return std::vector<uint8_t>(out.begin(), out.end());
}

class MutterClipboardTest : public ::testing::Test {
 protected:
  // Missing tools or desktop programs skip the test; a desktop that is installed but does not
  // start fails it. No recording is started here, which lets a test look at the clipboard without
  // a session.
  void SetUp() override {
    if (std::system("command -v wl-copy >/dev/null && command -v wl-paste >/dev/null") != 0) {
      GTEST_SKIP() << "needs wl-copy and wl-paste (wl-clipboard)";
    }
    std::string why;
    desktop_ = hosttest::GnomeDesktop::Start(&why);
    if (!desktop_) {
      if (why.find("is not installed") != std::string::npos) GTEST_SKIP() << why;
      FAIL() << why;
    }
    auto desk = MutterDesk::Connect();
    ASSERT_TRUE(desk.ok()) << desk.error().Message();
    desk_ = *desk;
    clipboard_ = std::make_unique<MutterClipboard>(desk_);
  }

  void Record() {
    auto monitors = MutterMonitors(desk_->bus());
    ASSERT_TRUE(monitors.ok() && !monitors->empty());
    auto recording = desk_->Record(monitors->front());
    ASSERT_TRUE(recording.ok()) << recording.error().Message();
    // MutterClipboard holds the recording through a weak pointer, so the fixture keeps a share for
    // the length of the test.
    recording_ = *recording;
  }

  std::string File(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = (dir_ / name).string();
    // The temporary stream is flushed and closed at the end of this statement, so the whole file
    // is there before its path reaches wl-copy.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Members are destroyed in reverse order: the clipboard goes first, then the recording and the
  // desk, and the desktop they talk to after them.
  halvern::basetest::TempDir dir_{"velmora-mutter-clipboard"};
  std::unique_ptr<hosttest::GnomeDesktop> desktop_;
  std::shared_ptr<MutterDesk> desk_;
  std::shared_ptr<MutterRecording> recording_;
  std::unique_ptr<MutterClipboard> clipboard_;
};

TEST_F(MutterClipboardTest, TextGoesBothWays) {
  Record();
  // Besides giving the starting value, this first use takes up the session's selection, so it is
  // already in place when wl-copy becomes the owner.
  const int64_t before = clipboard_->ChangeToken();
  const std::string from_wayland = "hello from w\u00e4yland";
  WlCopy copy({}, File("text", std::vector<uint8_t>(from_wayland.begin(), from_wayland.end())));
  ASSERT_TRUE(copy.started());
  ASSERT_TRUE(Eventually([&] { return clipboard_->ChangeToken() > before; }));
  EXPECT_EQ(clipboard_->ReadText(), from_wayland);

  const int64_t seen = clipboard_->ChangeToken();
  ASSERT_FALSE(clipboard_->SetText("from the host \u2713"));
  // Our own write moves the token before the setter returns, and only once.
  EXPECT_EQ(clipboard_->ChangeToken(), seen + 1);
  // wl-paste is a separate client, so this goes through a real transfer of the offered content.
  // The next line asks for another of the offered text types and must get the same bytes.
  EXPECT_EQ(Output("wl-paste --no-newline"), "from the host \u2713");
  EXPECT_EQ(Output("wl-paste --no-newline --type text/plain"), "from the host \u2713");
  EXPECT_EQ(clipboard_->ReadText(), "from the host \u2713");
  // Neither the pastes nor our own read may count as a change.
  EXPECT_EQ(clipboard_->ChangeToken(), seen + 1);
}

TEST_F(MutterClipboardTest, ImagesGoBothWaysAsPng) {
  Record();
  const std::vector<uint8_t> png = SmallPng(QColor(10, 200, 30));
  ASSERT_FALSE(clipboard_->SetImage(png));
  std::string pasted = Output("wl-paste --type image/png");
  // The bytes must match exactly, which holds because a PNG is passed on without being encoded
  // again.
  EXPECT_EQ(std::vector<uint8_t>(pasted.begin(), pasted.end()), png);
  EXPECT_EQ(clipboard_->ReadImage(), png);
  EXPECT_EQ(clipboard_->SetImage(std::vector<uint8_t>{'n', 'o', 't'}).Message(), "invalid image data");

  const int64_t before = clipboard_->ChangeToken();
  const std::vector<uint8_t> other = SmallPng(QColor(0, 0, 250));
  WlCopy copy({"--type", "image/png"}, File("image.png", other));
  ASSERT_TRUE(copy.started());
  ASSERT_TRUE(Eventually([&] { return clipboard_->ChangeToken() > before; }));
  EXPECT_EQ(clipboard_->ReadImage(), other);
  // wl-copy offers this content as image/png, so no wanted text type is found and the text is
  // empty.
  EXPECT_EQ(clipboard_->ReadText(), "");
}

TEST_F(MutterClipboardTest, WithoutASessionReadsAreEmptyAndWritesFail) {
  EXPECT_EQ(clipboard_->ReadText(), "");
  EXPECT_TRUE(clipboard_->ReadImage().empty());
  // Refused before the content is stored, so "x" cannot turn up when a session starts later.
  EXPECT_EQ(clipboard_->SetText("x").Message(), "clipboard unavailable: nothing is shared");
  // A session that comes later takes up what is written then.
  Record();
  // This write itself takes up the new session and then offers the text there, with no earlier
  // read needed.
  ASSERT_FALSE(clipboard_->SetText("later"));
  EXPECT_EQ(Output("wl-paste --no-newline"), "later");
}

}  // namespace
}  // namespace velmora::desk
