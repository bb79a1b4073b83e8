// The entry policy on archives libarchive made: what is unpacked, with
// which modes, and every kind of entry that is refused.
#include "helper/update/release_archive.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "gtest/gtest.h"
#include "helper/update/archive_test_util.h"
#include "helper/update/owned_fd.h"

namespace velmora::helper::update {
namespace {

namespace fs = std::filesystem;

// Gives each test a scratch folder named after the process id, with "out" as the unpack target and
// "outside" beside it as a folder no entry may reach. SetUp removes what an earlier run with the
// same id may have left.
class ReleaseArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("release-archive-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "outside");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Remakes "out" on each call, so a refusal comes from the entries given and not from files of
  // the case before. The returned Error converts to true on failure, which is why success is
  // asserted with ASSERT_FALSE and a refusal with EXPECT_TRUE.
  halvern::Error Unpack(const std::vector<TestEntry>& entries, const ArchiveLimits& limits = {}) {
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out");
    OwnedFd archive = Memfd(MakeArchive(entries));
    OwnedFd out(open((dir_ / "out").c_str(), O_RDONLY | O_DIRECTORY));
    return UnpackRelease(archive.get(), out.get(), limits);
  }
  fs::path dir_;
};

TEST_F(ReleaseArchiveTest, UnpacksARelease) {
  std::vector<TestEntry> entries = ReleaseEntries("1.0.3");
  // An entry for the archive's own root has to be accepted, as do names that start with "./".
  entries.insert(entries.begin(), TestEntry{.name = "./", .type = AE_IFDIR, .perm = 0755});
  entries.push_back({.name = "./share/doc/x", .data = "x", .perm = 0666});
  ASSERT_FALSE(Unpack(entries));
  struct stat st{};
  ASSERT_EQ(lstat((dir_ / "out/bin/velmora").c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits, so a surviving set-user-id bit would show as
  // 04755 and fail the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(lstat((dir_ / "out/bin/velmora-helper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-id bits never survive";
  ASSERT_EQ(lstat((dir_ / "out/share/doc/x").c_str(), &st), 0);
  // The entry was packed as 0666; the write bits for group and others are dropped.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(fs::file_size(dir_ / "out/lib/libhalvern.so"), 5000u);
  EXPECT_EQ(fs::read_symlink(dir_ / "out/lib/libhalvern.so.1"), "libhalvern.so");

  OwnedFd archive = Memfd(MakeArchive(entries));
  halvern::Result<std::string> info = ReadMember(archive.get(), "velmora-release.json", 1000);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(*info, R"({"id":"velmora","version":"1.0.3"})");
  // The last argument limits the member's size: the JSON text is 34 bytes, so a limit of 10 must
  // give an error and not a shortened text.
  EXPECT_FALSE(ReadMember(archive.get(), "velmora-release.json", 10).ok());
  EXPECT_FALSE(ReadMember(archive.get(), "absent", 1000).ok());
}

TEST_F(ReleaseArchiveTest, RefusesWhatAReleaseDoesNotHold) {
  const TestEntry file{.name = "bin/velmora", .data = "x"};
  struct Case {
    const char* what;
    std::vector<TestEntry> entries;
  } cases[] = {
      {"climbing name", {{.name = "../x", .data = "x"}}},
      {"climbing inside", {{.name = "bin/../../x", .data = "x"}}},
      {"absolute name", {{.name = "/etc/x", .data = "x"}}},
      {"link out", {{.name = "lib/y", .type = AE_IFLNK, .link = "../../etc"}}},
      {"absolute link", {{.name = "lib/y", .type = AE_IFLNK, .link = "/etc/passwd"}}},
      {"link climbing after a name", {{.name = "y", .type = AE_IFLNK, .link = "lib/../.."}}},
      {"hard link", {file, {.name = "bin/other", .hardlink = "bin/velmora"}}},
      {"device", {{.name = "dev", .type = AE_IFCHR}}},
      {"fifo", {{.name = "fifo", .type = AE_IFIFO}}},
      {"written through a link", {{.name = "lib", .type = AE_IFLNK, .link = "bin"}, {.name = "lib/x", .data = "x"}}},
      {"a file twice", {file, file}},
      {"a link over a folder", {{.name = "bin", .type = AE_IFDIR}, {.name = "bin", .type = AE_IFLNK, .link = "lib"}}},
  };
  // Each case runs on its own, and c.what names the failing one. Looking into "outside" after each
  // case ties a stray file to the entry that wrote it.
  for (const Case& c : cases) {
    EXPECT_TRUE(Unpack(c.entries)) << c.what;
    EXPECT_TRUE(fs::is_empty(dir_ / "outside")) << c.what;
  }
  // Seen from "out", both "../x" and "bin/../../x" lead to this path, so it shows whether a
  // refused entry was written before the error came back.
  EXPECT_FALSE(fs::exists(dir_ / "x"));

  // One entry of 5000 bytes breaks the limit of 4000, and four empty entries break the limit of 3.
  // Exactly three entries pass, so the entry limit is inclusive.
  ArchiveLimits small{.max_bytes = 4000, .max_entries = 3};
  EXPECT_TRUE(Unpack({{.name = "big", .data = std::string(5000, 'b')}}, small));
  EXPECT_TRUE(Unpack({{.name = "a"}, {.name = "b"}, {.name = "c"}, {.name = "d"}}, small));
  EXPECT_FALSE(Unpack({{.name = "a"}, {.name = "b"}, {.name = "c"}}, small));

  OwnedFd junk = Memfd("this is not an archive");
  OwnedFd out(open((dir_ / "out").c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_TRUE(UnpackRelease(junk.get(), out.get()));
  // Half of an otherwise good archive must end in an error, or a download that broke off could
  // pass for a whole release.
  const std::string whole = MakeArchive(ReleaseEntries("1.0.3"));
  OwnedFd cut = Memfd(whole.substr(0, whole.size() / 2));
  fs::remove_all(dir_ / "out");
  fs::create_directories(dir_ / "out");
  // The folder was removed and made again, so the descriptor in out still refers to the deleted
  // one and a new one is needed.
  OwnedFd out2(open((dir_ / "out").c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_TRUE(UnpackRelease(cut.get(), out2.get()));
}

// Targets are judged from the folder that holds the link. From "lib/a", "../bin/x" climbs one
// level to the root and stays inside, while "../../etc" climbs past it. "x/y/z" sits two folders
// deep, so two climbs pass and three do not. "b/../c" is refused although it would end at lib/c,
// because a ".." after a name is not accepted.
TEST(LinkStaysInside, Table) {
  struct Case {
    const char* path;
    const char* target;
    bool inside;
  } cases[] = {{"lib/a", "b", true},          {"lib/a", "../bin/x", true},  {"lib/a", "../../etc", false},
               {"a", "..", false},            {"a", "/etc", false},         {"a", "", false},
               {"lib/a", "./b/./c", true},    {"lib/a", "b/../c", false},   {"x/y/z", "../../q", true},
               {"x/y/z", "../../../q", false}};
  for (const Case& c : cases) EXPECT_EQ(LinkStaysInside(c.path, c.target), c.inside) << c.path << " -> " << c.target;
}

}  // namespace
}  // namespace velmora::helper::update
