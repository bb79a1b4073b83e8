/*
 * Runs LogsDir through its chain of fallbacks with one table of cases. Each case sets the
 * process's environment afresh, captures the logged lines and compares the chosen directory and
 * the message. The cases share one directory tree and run in order, and the checks after the loop
 * look at what they left on disk.
 */
#include "logpolicy/logs_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "envknob/envknob.h"

namespace halvern::logpolicy {
namespace {

namespace fs = std::filesystem;

TEST(LogsDirTest, Chain) {
  const fs::path root = fs::path(::testing::TempDir()) / ("logsdir-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "given");
  fs::create_directories(root / "tmp");
  std::ofstream(root / "file") << "x";
  // Neither state nor state/sub exists yet, so LogsDir has to create them.
  const std::string state = (root / "state" / "sub" / "corvaned.state").string();
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string state_file;
    std::string want;  // relative to root; "tmp/*" for a new temporary directory
    std::string logged;
  };
  // The first case has a usable state file too, which shows that QV_LOGS_DIR wins.
  for (const Case& c : std::vector<Case>{
           {"given directory", {{"QV_LOGS_DIR", (root / "given").string()}}, state, "given", ""},
           {"regular file ignored",
            {{"QV_LOGS_DIR", (root / "file").string()}},
            state,
            "state/sub",
            "logpolicy: using system state directory \"" + (root / "state/sub").string() + "\""},
           {"xdg cache",
            {{"XDG_CACHE_HOME", (root / "xdg").string()}, {"HOME", (root / "home").string()}},
            "",
            "xdg/Corvane",
            "logpolicy: using UserCacheDir, \"" + (root / "xdg/Corvane").string() + "\""},
           {"home cache",
            {{"HOME", (root / "home").string()}},
            "",
            "home/.cache/Corvane",
            "logpolicy: using UserCacheDir, \"" + (root / "home/.cache/Corvane").string() + "\""},
           {"relative xdg is no answer", {{"XDG_CACHE_HOME", "rel"}}, "", "tmp/*", "logpolicy: using temp directory, "},
           {"temporary", {}, "", "tmp/*", "logpolicy: using temp directory, "},
       }) {
    SCOPED_TRACE(c.name);
    // Without this, XDG_CACHE_HOME from the "xdg cache" case would still win in "home cache".
    for (const char* k : {"QV_LOGS_DIR", "XDG_CACHE_HOME", "HOME"}) ::unsetenv(k);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<std::string> lines;
    // state_file is set in each case, so the real default path is not consulted; an empty result
    // skips the state step.
    const std::string got = LogsDir(logger::FromLines([&](std::string_view l) { lines.emplace_back(l); }),
                                    {.state_file = [&] { return c.state_file; }});
    // mkdtemp picks the suffix, so the parent, the prefix and the mode are checked instead of the
    // full path.
    if (c.want == "tmp/*") {
      EXPECT_EQ(fs::path(got).parent_path(), root / "tmp");
      EXPECT_EQ(fs::path(got).filename().string().rfind("corvaned-log-", 0), 0u);
      struct stat st;
      ASSERT_EQ(::stat(got.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.logged + "\"" + got + "\"");
      continue;
    }
    EXPECT_EQ(got, (root / c.want).string());
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.logged);
    }
  }
  // Made by the "regular file ignored" case; the first case returns before the state step.
  EXPECT_TRUE(fs::is_directory(root / "state/sub"));
  EXPECT_FALSE(fs::exists(root / "xdg"));  // the cache directory is not created here
  fs::remove_all(root);
}

}  // namespace
}  // namespace halvern::logpolicy
