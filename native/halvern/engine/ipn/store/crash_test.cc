// A writer killed at arbitrary moments never leaves a state file that fails
// to load or holds a value that was never written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "base/basetest/temp_dir.h"
#include "ipn/store/file_store.h"

namespace halvern::ipn::store {
namespace {

namespace fs = std::filesystem;

// Rewrites both keys forever, reporting each completed round on fd.
[[noreturn]] void WriteForever(const std::string& path, int fd) {
  auto s = NewFileStore(logger::Discard, path);
  if (!s.ok()) _exit(2);
  for (int64_t i = 1;; ++i) {
    const std::string v = std::to_string(i) + std::string(static_cast<size_t>(i % 4096), 'x');
    if ((*s)->WriteState("a", std::string_view(v)) || (*s)->WriteState("b", std::string_view(v))) _exit(3);
    const char c = 1;
    if (write(fd, &c, 1) != 1) _exit(4);
  }
}

int64_t Round(const std::string& v) { return std::stoll(v); }

TEST(CrashTest, KilledWriterLeavesALoadableFile) {
  const basetest::TempDir dir("store_crash_test");
  const std::string path = (dir / "corvaned.state").string();
  std::mt19937 rng(12345);
  for (int run = 0; run < 40; ++run) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      WriteForever(path, fds[1]);
    }
    close(fds[1]);
    // Wait for a random number of completed rounds, then kill mid-flight.
    const int rounds = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < rounds; ++i) {
      char c;
      ASSERT_EQ(read(fds[0], &c, 1), 1);
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    close(fds[0]);

    auto s = NewFileStore(logger::Discard, path);
    ASSERT_TRUE(s.ok()) << "run " << run << ": " << s.error().String();
    Result<std::string> a = (*s)->ReadState("a");
    Result<std::string> b = (*s)->ReadState("b");
    ASSERT_TRUE(a.ok() && b.ok()) << "run " << run;
    // "a" is written first, so it is at the same round as "b" or one ahead;
    // both are whole values of a round this run completed or started.
    const int64_t ra = Round(*a), rb = Round(*b);
    EXPECT_TRUE(ra == rb || ra == rb + 1) << ra << " " << rb;
    EXPECT_GE(rb, rounds);
    EXPECT_EQ(a->size(), std::to_string(ra).size() + static_cast<size_t>(ra % 4096));
    EXPECT_EQ(b->size(), std::to_string(rb).size() + static_cast<size_t>(rb % 4096));
  }
}

}  // namespace
}  // namespace halvern::ipn::store
