/*
 * Checks the clipboard against xclip, a separate X client, in both directions. ClipboardOnXTest
 * starts an Xvfb server and runs this same program again as a child with Qt's xcb platform, since
 * the platform is fixed when the application starts. The child runs the disabled test, which holds
 * the actual checks, while the parent collects its output, guards against a hang and judges the
 * exit status.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QTimer>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <string>
#include <thread>

#include "host/channel/qt_main_queue.h"
#include "host/halvern/desk/clipboard/desk_clipboard.h"
#include "host/testing/xvfb_display.h"
#include "qvtime/clock.h"

extern char** environ;

namespace velmora::desk {
namespace {

// Spins the GUI thread's event loop (which serves our clipboard to other
// clients) until done() holds; false when the hang guard ran out first.
bool SpinUntil(const std::function<bool()>& done) {
  // The guard is checked between rounds of events, each told to take up to about 10 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Runs xclip with args and in on its standard input; its standard output.
QByteArray Xclip(const QStringList& args, const QByteArray& in = {}) {
  QProcess p;
  p.start(QStringLiteral("xclip"), QStringList{QStringLiteral("-selection"), QStringLiteral("clipboard")} + args);
  if (!p.waitForStarted(5000)) return "<xclip did not start>";
  if (!in.isEmpty()) p.write(in);
  p.closeWriteChannel();
  // Waiting must keep the event loop running: when xclip reads our clipboard, this process has to
  // answer it, and a blocking wait would leave both sides stuck.
  SpinUntil([&] { return p.state() == QProcess::NotRunning; });
  return p.readAllStandardOutput();
}

// The body, run in a child on the X server's own clipboard (the test
// program's application is offscreen, whose clipboard no other client sees).
TEST(ClipboardOnXChild, DISABLED_XclipBothWays) {
  // Any other platform would test a clipboard that xclip cannot see.
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  auto queue = channel::NewQtMainQueue(std::make_shared<halvern::qvtime::StdClock>());
  DeskClipboard clip([queue](std::function<void()> fn, halvern::Duration timeout) {
    return queue->RunOnMainSync(std::move(fn), timeout);
  });

  const int64_t t0 = clip.ChangeToken();
  // An Error tests true on failure, so false means the write went through.
  ASSERT_FALSE(clip.SetText("to xclip ✓"));
  const int64_t written = clip.ChangeToken();
  EXPECT_NE(written, t0);
  // The server's later word of our own write is no second change.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  SpinUntil([&] { return std::chrono::steady_clock::now() > settle; });
  EXPECT_EQ(clip.ChangeToken(), written);
  EXPECT_EQ(Xclip({QStringLiteral("-o")}), QByteArray("to xclip ✓"));

  // Taken before xclip writes, so that a change arriving while Xclip still spins is not missed.
  const int64_t t1 = clip.ChangeToken();
  Xclip({QStringLiteral("-i")}, "from xclip");
  EXPECT_TRUE(SpinUntil([&] { return clip.ChangeToken() != t1; }));
  EXPECT_EQ(clip.ReadText(), "from xclip");

  QImage image(4, 3, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  ASSERT_FALSE(clip.SetImage({reinterpret_cast<const uint8_t*>(png.constData()), static_cast<size_t>(png.size())}));
  // Byte equality shows that the original PNG is offered, not a new encoding of the picture.
  EXPECT_EQ(Xclip({QStringLiteral("-t"), QStringLiteral("image/png"), QStringLiteral("-o")}), png);
}

TEST(ClipboardOnXTest, XclipBothWays) {
  std::string why;
  auto xvfb = hosttest::XvfbDisplay::Start({}, &why);
  if (!xvfb) GTEST_SKIP() << "no X server: " << why;
  if (system("command -v xclip >/dev/null") != 0) GTEST_SKIP() << "xclip is not installed";

  // env holds pointers into these strings, so env_text must stay unchanged until the spawn.
  std::vector<std::string> env_text = {"DISPLAY=" + xvfb->display(), "QT_QPA_PLATFORM=xcb"};
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  // The inherited values are dropped, because with duplicate names the child might pick either
  // one.
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "DISPLAY=", 8) != 0 && strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);
  std::string self = "/proc/self/exe";
  // The filter alone would not do: a DISABLED_ test also needs the second flag to run.
  std::string filter = "--gtest_filter=ClipboardOnXChild.DISABLED_XclipBothWays";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and error share one pipe, so failures appear in the order written.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent keeps its own write end open, read would never report the end of the output.
  close(out[1]);

  const auto start = std::chrono::steady_clock::now();
  std::string output;
  char buf[4096];
  bool hung = false;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    // The 60 seconds restart with each piece of output, so they limit silence, not the whole run.
    if (poll(&p, 1, 60000) <= 0) {
      hung = true;
      kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  // Reaps the child, including one just killed, and gives the status checked below.
  waitpid(pid, &status, 0);
  std::printf("clipboard child took %lld ms (guard 60000 ms without output)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  EXPECT_FALSE(hung);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // A filter that matches no test also exits with 0, so the count proves that the body really ran.
  EXPECT_THAT(output, ::testing::HasSubstr("[  PASSED  ] 1 test")) << output;
}

}  // namespace
}  // namespace velmora::desk
