#include "app/util/file_actions.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <vector>

#include "app/util/reveal_file.h"
#include "app/util/test_wait.h"

namespace velmora::util {
namespace {

// Records what would have been started.
struct RecordingStarter {
  std::vector<QStringList> calls;
  bool starts = true;
  ProcessStarter Fn() {
    return [this](const QString& program, const QStringList& args) {
      calls.push_back(QStringList{program} + args);
      return starts;
    };
  }
};

TEST(FileActionsTest, CopyToClipboard) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText(QStringLiteral("before"));
  EXPECT_FALSE(CopyToClipboard(QString()));
  EXPECT_EQ(clipboard->text(), QStringLiteral("before"));
  EXPECT_TRUE(CopyToClipboard(QStringLiteral("100.64.0.7")));
  EXPECT_EQ(clipboard->text(), QStringLiteral("100.64.0.7"));
}

TEST(FileActionsTest, OpenStartsXdgOpenWithThePathAsOneArgument) {
  RecordingStarter starter;
  EXPECT_FALSE(OpenFileWithDefaultApp(QString(), starter.Fn()));
  EXPECT_TRUE(starter.calls.empty());
  // Not checked for existence, and never seen by a shell.
  EXPECT_TRUE(OpenFileWithDefaultApp(QStringLiteral("/no/such file; rm -rf ~"), starter.Fn()));
  ASSERT_EQ(starter.calls.size(), 1u);
  EXPECT_EQ(starter.calls[0], (QStringList{"xdg-open", "/no/such file; rm -rf ~"}));
  starter.starts = false;
  EXPECT_FALSE(OpenFileWithDefaultApp(QStringLiteral("/tmp/x"), starter.Fn()));
}

TEST(FileActionsTest, RevealWithoutAFileManagerOpensTheFolder) {
  RecordingStarter starter;
  const QDBusConnection no_bus(QStringLiteral("velmora-test-no-bus"));
  ASSERT_FALSE(no_bus.isConnected());
  EXPECT_FALSE(**WaitFor(RevealInFileManager(QString(), starter.Fn(), no_bus)));
  EXPECT_TRUE(**WaitFor(RevealInFileManager(QStringLiteral("/tmp/shots/a.png"), starter.Fn(), no_bus)));
  ASSERT_EQ(starter.calls.size(), 1u);
  EXPECT_EQ(starter.calls[0], (QStringList{"xdg-open", "/tmp/shots"}));
  // A failure to start is answered, not thrown.
  starter.starts = false;
  EXPECT_FALSE(**WaitFor(RevealInFileManager(QStringLiteral("/tmp/shots/a.png"), starter.Fn(), no_bus)));
}

TEST(FileActionsTest, ShareIsUnavailable) {
  EXPECT_FALSE(ShareFileWithSystem(QString()));
  EXPECT_FALSE(ShareFileWithSystem(QStringLiteral("/proc/self/status")));
  EXPECT_FALSE(ShareFileWithSystem(QStringLiteral("/no/such/file")));
}

}  // namespace
}  // namespace velmora::util
