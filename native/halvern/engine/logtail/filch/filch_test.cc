/*
 * Checks the two-file buffer through its public calls and through the files it leaves on disk:
 * roles on opening, line limits, rotation, loss of unread lines, and reopening. Each fixture test
 * works in its own directory and mostly compares one joined string from ReadAll. The last test
 * runs this same binary again as a child process, because redirecting standard error here would
 * swallow the test runner's own output.
 */
#include "logtail/filch/filch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logtail/collector_test_util.h"
#include "logtail/logger.h"
#include "net/netio/conn.h"

extern char** environ;

namespace halvern::filch {
namespace {

namespace fs = std::filesystem;

class FilchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart. Removing the directory first clears what
    // a run that died before TearDown may have left under the same name.
    dir_ = fs::path(::testing::TempDir()) / ("filch-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    prefix_ = (dir_ / "p").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Filch> Open(Options opts = {}) { return std::move(Filch::New(prefix_, opts).value()); }
  std::string File(int n) const { return prefix_ + ".log" + std::to_string(n) + ".txt"; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Reads until the buffer has nothing more; lines joined with "|".
  static std::string ReadAll(Filch& f) {
    std::string out;
    for (;;) {
      Result<std::string_view> l = f.TryReadLine();
      // An error ends the text as "<message>", so a failed comparison shows both the lines read so
      // far and the reason for stopping.
      if (!l.ok()) return out + "<" + l.error().Message() + ">";
      if (l->empty()) return out;
      // Copied at once, because the view points into the buffer's read storage, which the next
      // call may overwrite.
      out += std::string(*l) + "|";
    }
  }

  fs::path dir_;
  std::string prefix_;
};

TEST_F(FilchTest, NewCreatesPrivateFiles) {
  auto f = Open();
  for (int n : {1, 2}) {
    struct stat st;
    ASSERT_EQ(::stat(File(n).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Two empty files give an empty view and no error; ErrEOF is kept for a closed buffer.
  Result<std::string_view> l = f->TryReadLine();
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(l->empty());
  EXPECT_EQ(f->OrigStderr(), -1);
}

TEST_F(FilchTest, ExistingFileBecomesPrivate) {
  std::ofstream(File(1)) << "old line\n";
  // Set explicitly, since the mode the stream creates the file with depends on the umask.
  ASSERT_EQ(::chmod(File(1).c_str(), 0644), 0);
  auto f = Open();
  struct stat st;
  ASSERT_EQ(::stat(File(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(*f), "old line\n|");
}

// A link in a log file's place is refused, and what it points at is left
// alone.
TEST_F(FilchTest, LinkInPlaceOfALogIsRefused) {
  const std::string target = (dir_ / "elsewhere").string();
  std::ofstream(target) << "keep\n";
  // A mode other than 0600 on the target makes it visible if New had followed the link and
  // tightened the permissions there.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(target.c_str(), File(2).c_str()), 0);
  Result<std::unique_ptr<Filch>> f = Filch::New(prefix_, {});
  ASSERT_FALSE(f.ok());
  // Searching backwards from position 0 is a prefix test; the system's wording after the path is
  // left open.
  EXPECT_EQ(f.error().Message().rfind("filch: open " + File(2) + ": ", 0), 0u) << f.error().Message();
  EXPECT_EQ(Read(target), "keep\n");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FilchTest, WriteAddsLineFeedAndLimitsLines) {
  auto f = Open();
  EXPECT_EQ(*f->Write("hello"), 5u);
  // The sizes are added because both files start empty, so file times decide which one takes the
  // write. Five bytes and the added line feed make 6.
  EXPECT_EQ(fs::file_size(File(2)) + fs::file_size(File(1)), 6u);

  // With its line feed this is 70001 bytes, over the default 65536. The sum of sizes must stay at
  // 6, which shows that no part of the line was written.
  Result<size_t> long_line = f->Write(std::string(70000, 'x'));
  ASSERT_FALSE(long_line.ok());
  EXPECT_EQ(long_line.error().Message(), "filch: line too long");
  EXPECT_EQ(fs::file_size(File(2)) + fs::file_size(File(1)), 6u);

  // Each line is 40000 bytes with its line feed, so the batch of 80000 is accepted: the limit
  // applies to lines, not to calls.
  const std::string two = std::string(39999, 'a') + "\n" + std::string(39999, 'b') + "\n";
  EXPECT_EQ(*f->Write(two), two.size());
  EXPECT_EQ(ReadAll(*f), "hello\n|" + std::string(39999, 'a') + "\n|" + std::string(39999, 'b') + "\n|");
}

TEST_F(FilchTest, OlderIsReadBeforeNewer) {
  auto f = Open();
  ASSERT_TRUE(f->Write("a").ok());
  ASSERT_TRUE(f->Write("b\n").ok());
  EXPECT_EQ(*f->TryReadLine(), "a\n");  // rotated: the former newer is read now
  ASSERT_TRUE(f->Write("c").ok());      // goes to the emptied file
  // After "b" the reader empties that file and swaps, finds "c" in the other, then empties that
  // one as well.
  EXPECT_EQ(ReadAll(*f), "b\n|c\n|");
  // Reading to the end emptied both files.
  EXPECT_EQ(fs::file_size(File(1)) + fs::file_size(File(2)), 0u);
}

TEST_F(FilchTest, RolesOnOpen) {
  struct Case {
    std::string name;
    std::string log1, log2;
    bool log1_first_modified;
    std::string want;
  };
  // In the first two cases the file times name the empty file as the older, while New goes by
  // which file holds data. The next two have data in both, so the times decide. The last shows
  // that an unfinished line is still delivered at the end of the file.
  for (const Case& c : std::vector<Case>{
           {"only log1 holds data", "1\n", "", false, "1\n|"},
           {"only log2 holds data", "", "2\n", true, "2\n|"},
           {"log1 older", "1\n", "2\n", true, "1\n|2\n|"},
           {"log2 older", "1\n", "2\n", false, "2\n|1\n|"},
           {"last line without line feed", "x\ny", "", true, "x\n|y|"},
       }) {
    SCOPED_TRACE(c.name);
    std::ofstream(File(1), std::ios::binary) << c.log1;
    std::ofstream(File(2), std::ios::binary) << c.log2;
    const timespec earlier[2] = {{1000, 0}, {1000, 0}};
    ::utimensat(AT_FDCWD, File(c.log1_first_modified ? 1 : 2).c_str(), earlier, 0);
    auto f = Open();
    EXPECT_EQ(ReadAll(*f), c.want);
    // Closed before the files are removed, as the next case creates new ones at the same paths.
    EXPECT_FALSE(f->Close());
    fs::remove(File(1));
    fs::remove(File(2));
  }
}

TEST_F(FilchTest, UnreadLinesSurviveReopen) {
  {
    auto f = Open();
    ASSERT_TRUE(f->Write("one").ok());
    ASSERT_TRUE(f->Write("two").ok());
    // This read rotates, so "one" and "two" sit in the older file and "three" goes to the other.
    // The read position is not stored on disk.
    EXPECT_EQ(*f->TryReadLine(), "one\n");
    ASSERT_TRUE(f->Write("three").ok());
  }
  // File times are coarse: say which file was written first.
  const timespec earlier[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, File(Read(File(1)).starts_with("one") ? 1 : 2).c_str(), earlier, 0);
  auto f = Open();
  // "one" was read but its file not yet emptied, so it comes again.
  EXPECT_EQ(ReadAll(*f), "one\n|two\n|three\n|");
}

TEST_F(FilchTest, Closed) {
  auto f = Open();
  EXPECT_FALSE(f->Close());
  Result<size_t> w = f->Write("x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "filch: buffer is closed");
  Result<std::string_view> r = f->TryReadLine();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), netio::ErrEOF());
  EXPECT_FALSE(f->Close());
}

TEST_F(FilchTest, FullFileRotatesAndDropsUnreadOlderLines) {
  // Each file gets 500 bytes. Five lines make 495, so a sixth still fits the rule and brings the
  // file to 594; only the write after it rotates.
  auto f = Open({.max_file_size = 1000});
  auto line = [](int i) { return std::string(97, 'a' + i) + std::to_string(i % 10) + "\n"; };  // 99 bytes
  // Six lines pass the 500-byte share; the seventh write rotates first.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(f->Write(line(i)).ok());
  EXPECT_EQ(*f->TryReadLine(), line(0));
  for (int i = 7; i < 14; ++i) ASSERT_TRUE(f->Write(line(i)).ok());
  // Lines 1-5 were unread in the older file when the second rotation came.
  std::string want;
  for (int i = 6; i < 14; ++i) want += line(i) + "|";
  EXPECT_EQ(ReadAll(*f), want);
}

TEST_F(FilchTest, OverlongLineInFileIsSkipped) {
  // The long line is 301 bytes with its feed. It fits the 4096-byte read buffer whole, so it is
  // refused once its end is found, and reading resumes at "after".
  std::ofstream(File(1), std::ios::binary) << "ok\n" << std::string(300, 'z') << "\nafter\n";
  auto f = Open({.max_line_size = 100});
  EXPECT_EQ(*f->TryReadLine(), "ok\n");
  Result<std::string_view> l = f->TryReadLine();
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message(), "filch: line too long");
  EXPECT_EQ(ReadAll(*f), "after\n|");
}

// The child side of ReplaceStderrCapturesAGrandchild: points its standard
// error at the buffer, lets a grandchild write there, and uploads the lines
// with its original standard error as the logger's echo.
int RunStderrChild(const char* prefix, const char* url) {
  // A distinct exit code per step tells the parent which one failed.
  auto opened = Filch::New(prefix, {.replace_stderr = true});
  if (!opened.ok()) return 10;
  std::shared_ptr<Filch> f = std::move(*opened);
  const int orig = f->OrigStderr();
  const char* argv[] = {"sh", "-c", "echo grandchild one >&2; echo grandchild two >&2", nullptr};
  pid_t pid;
  // No file actions are given, so the shell inherits descriptor 2, which now leads to the newer
  // log file.
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 11;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || status != 0) return 12;
  auto lg = logtail::NewLogger({.collection = "c",
                                .private_id = *logid::NewPrivateID(),
                                .base_url = url,
                                .skip_client_time = true,
                                .stderr_func = [orig](std::string_view s) { (void)!::write(orig, s.data(), s.size()); },
                                .buffer = f});
  // The logger is closed before the buffer, as it still has to read the lines from it.
  if (lg->Close()) return 13;
  lg.reset();
  return f->Close() ? 14 : 0;
}

// Runs during static initialization, before main, so a process started with the variable set acts
// as the child and exits without running a test.
const bool kStderrChild = [] {
  const char* prefix = std::getenv("FILCH_TEST_CHILD_PREFIX");
  if (prefix != nullptr) ::_exit(RunStderrChild(prefix, std::getenv("FILCH_TEST_CHILD_URL")));
  return false;
}();

TEST_F(FilchTest, ReplaceStderrCapturesAGrandchild) {
  logtail::Collector collector;
  int err_pipe[2];
  // Close-on-exec keeps both pipe ends out of the child except for the copy placed on its
  // descriptor 2.
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  env_s.push_back("FILCH_TEST_CHILD_PREFIX=" + prefix_);
  env_s.push_back("FILCH_TEST_CHILD_URL=" + collector.URL());
  // The pointers are taken only after the last string is added, since growing env_s could move the
  // strings and leave them dangling.
  std::vector<char*> env;
  for (std::string& s : env_s) env.push_back(s.data());
  env.push_back(nullptr);
  const char* argv[] = {"filch_test_child", nullptr};
  pid_t pid;
  ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, const_cast<char**>(argv), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  std::string child_err;
  char buf[4096];
  // The end of the pipe is reached only because the parent closed its own writing end. Reading
  // before waitpid also keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) child_err.append(buf, static_cast<size_t>(n));
  ::close(err_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << child_err;

  const std::string body = collector.requests.Recv().body;
  EXPECT_EQ(body.rfind("[{\"text\":\"grandchild one\\n\"}\n,{\"text\":\"grandchild two\\n\"}\n", 0), 0u) << body;
  const std::string banner =
      "RAW-STDERR: ***\n"
      "RAW-STDERR: *** Lines prefixed with RAW-STDERR below bypassed logtail and probably come from a previous run "
      "of the program\n"
      "RAW-STDERR: ***\n"
      "RAW-STDERR:\n";
  const size_t at = child_err.find(banner);
  ASSERT_NE(at, std::string::npos) << child_err;
  EXPECT_EQ(child_err.find(banner, at + 1), std::string::npos);
  // The child's own closing line may fall between the grandchild's two.
  const size_t one = child_err.find("RAW-STDERR: grandchild one\n");
  ASSERT_NE(one, std::string::npos) << child_err;
  // The search starts at the first line's position, so the order is checked too.
  EXPECT_NE(child_err.find("RAW-STDERR: grandchild two\n", one), std::string::npos) << child_err;
}

}  // namespace
}  // namespace halvern::filch
