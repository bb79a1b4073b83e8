/*
 * Checks the clipboard, file-opening and reveal helpers. Programs are not launched: a recording
 * starter notes each command line and gives a preset answer. The reveal test also puts a lambda in
 * place of the file manager and switches its answer midway. The clipboard test writes to the
 * application's own clipboard, so it replaces what was there.
 */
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
    // The function keeps a pointer to this struct, which must outlive it, and reads starts at each
    // call.
    return [this](const QString& program, const QStringList& args) {
      calls.push_back(QStringList{program} + args);
      return starts;
    };
  }
};

TEST(FileActionsTest, copyToClipboard) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  // A known text goes in first, so the refused empty copy can be seen to leave it alone.
  clipboard->setText(QStringLiteral("before"));
  EXPECT_FALSE(copyToClipboard(QString()));
  EXPECT_EQ(clipboard->text(), QStringLiteral("before"));
  EXPECT_TRUE(copyToClipboard(QStringLiteral("100.64.0.7")));
  EXPECT_EQ(clipboard->text(), QStringLiteral("100.64.0.7"));
}

TEST(FileActionsTest, OpenStartsXdgOpenWithThePathAsOneArgument) {
  RecordingStarter starter;
  EXPECT_FALSE(openFileWithDefaultApp(QString(), starter.Fn()));
  EXPECT_TRUE(starter.calls.empty());
  // Not checked for existence, and never seen by a shell.
  EXPECT_TRUE(openFileWithDefaultApp(QStringLiteral("/no/such file; rm -rf ~"), starter.Fn()));
  ASSERT_EQ(starter.calls.size(), 1u);
  EXPECT_EQ(starter.calls[0], (QStringList{"xdg-open", "/no/such file; rm -rf ~"}));
  // From here the command is still recorded, but the starter's false must reach the caller.
  starter.starts = false;
  EXPECT_FALSE(openFileWithDefaultApp(QStringLiteral("/tmp/x"), starter.Fn()));
}

TEST(FileActionsTest, RevealAsksTheFileManagerElseOpensTheFolder) {
  RecordingStarter starter;
  QStringList asked;
  bool manager_answers = true;
  const ShowItems file_manager = [&](const QString& url) {
    asked.push_back(url);
    return Pending<bool>::Ready(manager_answers);
  };
  EXPECT_FALSE(**WaitFor(revealInFileManager(QString(), starter.Fn(), file_manager)));
  EXPECT_TRUE(**WaitFor(revealInFileManager(QStringLiteral("/tmp/my shots/a.png"), starter.Fn(), file_manager)));
  // A single entry shows that the empty path was never passed on; the space arrives
  // percent-encoded because the manager gets a URL.
  EXPECT_EQ(asked, QStringList{"file:///tmp/my%20shots/a.png"});
  EXPECT_TRUE(starter.calls.empty());
  // Once the manager declines, xdg-open gets the containing folder as a plain path, with its space
  // unencoded.
  manager_answers = false;
  EXPECT_TRUE(**WaitFor(revealInFileManager(QStringLiteral("/tmp/my shots/a.png"), starter.Fn(), file_manager)));
  ASSERT_EQ(starter.calls.size(), 1u);
  EXPECT_EQ(starter.calls[0], (QStringList{"xdg-open", "/tmp/my shots"}));
  // A failure to start is answered, not thrown.
  starter.starts = false;
  EXPECT_FALSE(**WaitFor(revealInFileManager(QStringLiteral("/tmp/my shots/a.png"), starter.Fn(), file_manager)));
}

}  // namespace
}  // namespace velmora::util
