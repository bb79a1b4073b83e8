// File: app/ui/kit/file_dialogs_test.cc
#include "app/ui/kit/file_dialogs.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileDialog>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/util/test_wait.h"

namespace velmora::kit {
namespace {

// The save dialog opens in the user's Downloads folder, or the home folder
// when there is none, with the suggested name in it: never in the folder
// the process was started from.
TEST(FileDialogsTest, SaveAsOpensInDownloadsOrHome) {
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("velmora-save-as-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / "config");
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::unsetenv("VELMORA_TEST_DIALOGS");
  QWidget parent;
  parent.setAttribute(Qt::WA_DontShowOnScreen);
  parent.show();
  for (const bool withDownloads : {false, true}) {
    SCOPED_TRACE(withDownloads);
    if (withDownloads) std::filesystem::create_directories(home / "Downloads");
    const QString expected = QString::fromStdString((withDownloads ? home / "Downloads" : home).string());
    EXPECT_EQ(DefaultSaveFolder(), expected);
    auto chosen = FileDialogs::System().saveFile(&parent, "report.pdf");
    util::RunQueued();
    auto* dialog = parent.findChild<QFileDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->directory().absolutePath(), expected);
    ASSERT_FALSE(dialog->selectedFiles().isEmpty());
    EXPECT_EQ(dialog->selectedFiles().first(), QDir(expected).filePath("report.pdf"));
    dialog->reject();
    util::RunQueued();
    delete parent.findChild<QFileDialog*>();
  }
  ::setenv("HOME", oldHome.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace velmora::kit
