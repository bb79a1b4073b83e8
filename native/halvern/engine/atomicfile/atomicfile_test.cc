/*
 * Exercises the atomicfile functions on real files in a temporary directory made afresh for each
 * test. The fixture's helpers read back content, permission bits and directory entries, and
 * comparing the full set of entries is what shows that no temporary file stayed behind. Failures
 * are provoked through the operating system: a directory as target, a file size limit, a missing
 * source and a read on a directory.
 */
#include "atomicfile/atomicfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/basetest/temp_dir.h"

namespace halvern::atomicfile {
namespace {

class AtomicFileTest : public testing::Test {
 protected:
  std::set<std::string> Entries() const {
    std::set<std::string> out;
    DIR* d = ::opendir(dir_.c_str());
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    ::closedir(d);
    return out;
  }
  static std::string Read(const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static mode_t Mode(const std::string& p) {
    struct stat st;
    ::stat(p.c_str(), &st);
    // Drops the file type bits, leaving the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  }

  const basetest::TempDir tmp_{"atomicfile_test"};
  // Initialised from tmp_, so it has to be declared after it.
  const std::string dir_ = tmp_.str();
};

TEST_F(AtomicFileTest, ReplacesContentAndMode) {
  const std::string p = dir_ + "/state.json";
  {
    std::ofstream(p) << "old content that is longer";
  }
  // Starts from a mode other than the 0600 asked for below, so the check proves that the mode was
  // changed.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  ASSERT_FALSE(WriteFile(p, "new", 0600));
  EXPECT_EQ(Read(p), "new");
  EXPECT_EQ(Mode(p), 0600u);
  EXPECT_EQ(Entries(), std::set<std::string>{"state.json"});

  // The explicit length 3 keeps the NUL inside the data; built from a plain C string it would end
  // after "a".
  ASSERT_FALSE(WriteFile(dir_ + "/fresh", std::string("a\0b", 3), 0640));
  EXPECT_EQ(Read(dir_ + "/fresh"), std::string("a\0b", 3));
  EXPECT_EQ(Mode(dir_ + "/fresh"), 0640u);
}

TEST_F(AtomicFileTest, DirectoryTargetFailsAndLeavesNothing) {
  const std::string p = dir_ + "/sub";
  ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
  Error err = WriteFile(p, "x", 0600);
  EXPECT_EQ(err.Message(), p + " already exists and is not a regular file");
  EXPECT_EQ(Entries(), std::set<std::string>{"sub"});

  // A link to a directory counts too.
  ASSERT_EQ(::symlink(p.c_str(), (dir_ + "/link").c_str()), 0);
  // The link itself is not a directory, so this passes only because the target is looked at.
  EXPECT_TRUE(WriteFile(dir_ + "/link", "x", 0600));
  EXPECT_EQ(Entries(), (std::set<std::string>{"sub", "link"}));
}

TEST_F(AtomicFileTest, FailedWriteKeepsOldContentAndRemovesTemporary) {
  const std::string p = dir_ + "/keep";
  ASSERT_FALSE(WriteFile(p, "old", 0600));
  // A file size limit makes the write fail half way, for root too.
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  // Of the 23 bytes to write, 4 fit under the limit and the next write fails. With SIGXFSZ ignored
  // that failure arrives as an errno instead of ending the process.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = WriteFile(p, "much longer new content", 0600);
  // The limit holds for the whole process, so it is lifted before the checks, which may themselves
  // write output to a file.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  EXPECT_TRUE(err);
  EXPECT_EQ(Read(p), "old");
  EXPECT_EQ(Entries(), std::set<std::string>{"keep"});
}

TEST_F(AtomicFileTest, RenameReplaces) {
  ASSERT_FALSE(WriteFile(dir_ + "/a", "A", 0600));
  ASSERT_FALSE(WriteFile(dir_ + "/b", "B", 0600));
  ASSERT_FALSE(Rename(dir_ + "/a", dir_ + "/b"));
  EXPECT_EQ(Read(dir_ + "/b"), "A");
  // A missing source has to give an error even though the destination exists.
  EXPECT_TRUE(Rename(dir_ + "/missing", dir_ + "/b"));
}

// More than one read's worth, appended after what out already holds; a
// directory cannot be read and reports its errno.
TEST_F(AtomicFileTest, ReadToEndReadsEverythingOrReportsErrno) {
  // With a 16384 byte buffer, 40000 bytes need at least three reads, for example 16384, 16384 and
  // 7232, before the one that returns 0.
  const std::string big(40000, 'x');
  ASSERT_FALSE(WriteFile(dir_ + "/big", big, 0600));
  const int fd = ::open((dir_ + "/big").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string out = "head:";
  EXPECT_EQ(ReadToEnd(fd, out), 0);
  ::close(fd);
  EXPECT_EQ(out, "head:" + big);

  // Opening a directory read-only succeeds; it is the read that fails.
  const int dfd = ::open(dir_.c_str(), O_RDONLY);
  ASSERT_GE(dfd, 0);
  std::string none;
  EXPECT_EQ(ReadToEnd(dfd, none), EISDIR);
  ::close(dfd);
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace halvern::atomicfile
