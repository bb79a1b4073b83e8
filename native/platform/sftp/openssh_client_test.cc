// OpenSSH's sftp client against our server (sftp-stdio, started by sftp
// itself with -D), in batch mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "platform/sftp/sftp_test_util.h"
#include "build_paths.h"

namespace halvern::sftp {
namespace {

using testing::RandomBytes;
using testing::ReadFile;
using testing::TempTree;
using testing::WriteFile;
namespace fs = std::filesystem;

constexpr const char* kSftp = "/usr/bin/sftp";

struct SftpRun {
  int status = -1;
  std::string output;  // standard output and error
};

// Runs `sftp -D "<sftp-stdio> <server_args>" -b batch` in `cwd`.
SftpRun RunSftp(const TempTree& t, const std::string& cwd, const std::string& server_args, const std::string& batch) {
  const std::string batch_file = t.Path("batch"), out_file = t.Path("out");
  WriteFile(batch_file, batch);
  std::vector<std::string> store = {kSftp, "-q",      "-D", std::string(SFTP_STDIO_PROGRAM) + " " + server_args,
                                    "-b",  batch_file};
  std::vector<char*> argv;
  for (std::string& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  SftpRun r;
  const int rc = ::posix_spawn(&pid, kSftp, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.output = ReadFile(out_file);
  fs::remove(batch_file);
  fs::remove(out_file);
  return r;
}

size_t CountOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

// Every path below `dir` with its type, mode and content.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> s;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    std::string v = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) v += ":" + ReadFile(e.path());
    if (S_ISLNK(st.st_mode)) v += "->" + fs::read_symlink(e.path()).string();
    s[e.path().string()] = v;
  }
  return s;
}

class OpenSSHClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kSftp, X_OK) != 0) GTEST_SKIP() << kSftp << " is missing (package openssh-client)";
  }
};

TEST_F(OpenSSHClient, TransfersAndChanges) {
  TempTree t;
  fs::create_directory(t.Path("T"));
  fs::create_directory(t.Path("local"));
  WriteFile(t.Path("local/big"), RandomBytes(64 << 20, 64));
  const auto start = std::chrono::steady_clock::now();
  const SftpRun r = RunSftp(t, t.Path("local"), "-d " + t.Path("T"),
                            "put big big\n"
                            "get big back\n"
                            "mkdir d\n"
                            "mkdir gone\n"
                            "rmdir gone\n"
                            "put big d/tmp\n"
                            "rename d/tmp d/renamed\n"
                            "rm d/renamed\n"
                            "ln -s big b\n"
                            "chmod 600 big\n"
                            "ls -l\n");
  std::printf("64 MiB up and down through sftp: %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(ReadFile(t.Path("T/big")) == ReadFile(t.Path("local/big")));
  EXPECT_TRUE(ReadFile(t.Path("local/back")) == ReadFile(t.Path("local/big")));
  EXPECT_TRUE(fs::is_directory(t.Path("T/d")));
  EXPECT_FALSE(fs::exists(t.Path("T/gone")));
  EXPECT_TRUE(fs::is_empty(t.Path("T/d")));
  ASSERT_TRUE(fs::is_symlink(t.Path("T/b")));
  EXPECT_EQ(fs::read_symlink(t.Path("T/b")).string(), "big");
  EXPECT_EQ(fs::status(t.Path("T/big")).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  // The listing shows the link as one, and the folder.
  EXPECT_NE(r.output.find("lrwxrwxrwx"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("drwx"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("-rw-------"), std::string::npos) << r.output;
}

TEST_F(OpenSSHClient, ReadOnlyRefusesEachChange) {
  TempTree t;
  fs::create_directories(t.Path("T/d"));
  WriteFile(t.Path("T/f"), "keep");
  WriteFile(t.Path("src"), "new");
  const auto before = Snapshot(t.Path("T"));
  const SftpRun r = RunSftp(t, t.root(), "-R -d " + t.Path("T"),
                            "-put src x\n"
                            "-put src f\n"
                            "-mkdir e\n"
                            "-rmdir d\n"
                            "-rm f\n"
                            "-rename f g\n"
                            "-ln -s f l\n"
                            "-chmod 600 f\n"
                            "get f copy\n"
                            "df\n");
  EXPECT_EQ(r.status, 0) << r.output;
  // df asks statvfs@openssh.com.
  EXPECT_NE(r.output.find("%Capacity"), std::string::npos) << r.output;
  EXPECT_EQ(CountOf(r.output, "Permission denied"), 8u) << r.output;
  EXPECT_EQ(ReadFile(t.Path("copy")), "keep");
  EXPECT_EQ(Snapshot(t.Path("T")), before);
}

TEST_F(OpenSSHClient, BeneathKeepsChangesInside) {
  TempTree t;
  fs::create_directories(t.Path("T/inbox/sub"));
  fs::create_directories(t.Path("T/other"));
  WriteFile(t.Path("T/other/keep"), "keep");
  fs::create_directory_symlink(t.Path("T/other"), t.Path("T/inbox/out"));
  WriteFile(t.Path("src"), "data");
  const auto outside_before = Snapshot(t.Path("T/other"));
  const SftpRun r = RunSftp(t, t.root(), "-d " + t.Path("T/inbox") + " --beneath " + t.Path("T/inbox"),
                            "put src sub/ok\n"
                            "-put src ../x\n"
                            "-put src " +
                                t.Path("T/y") +
                                "\n"
                                "-rename sub/ok ../z\n"
                                "-ln -s sub/ok ../l\n"
                                "-put src out/w\n"
                                "-put src out/keep\n");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(ReadFile(t.Path("T/inbox/sub/ok")), "data");
  EXPECT_EQ(CountOf(r.output, "Permission denied"), 6u) << r.output;
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(t.Path("T"))) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"inbox", "other"}));
  EXPECT_EQ(Snapshot(t.Path("T/other")), outside_before);
}

// OpenSSH's client makes links that lead out only once renamed or walked
// through other links; nothing it sends through them changes the victim
// beside the inbox.
TEST_F(OpenSSHClient, BeneathLinksRenamedOrChainedChangeNothingOutside) {
  TempTree t;
  fs::create_directories(t.Path("T/inbox/a/b/c"));
  fs::create_directories(t.Path("T/inbox/sub"));
  WriteFile(t.Path("T/victim"), "victim");
  WriteFile(t.Path("src"), "data");
  const auto perms = fs::status(t.Path("T/victim")).permissions();
  const SftpRun r = RunSftp(t, t.root(), "-d " + t.Path("T/inbox") + " --beneath " + t.Path("T/inbox"),
                            "ln -s ../../.. a/b/c/h\n"
                            "rename a/b/c/h h\n"
                            "ln -s . sub/dot\n"
                            "-ln -s dot/dot/../../.. sub/out\n"
                            "-ln -s / sub/root\n"
                            "-put src h/victim\n"
                            "-rm h/victim\n"
                            "-chmod 777 h/victim\n"
                            "-rename h/victim got\n"
                            "-mkdir h/d\n");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(CountOf(r.output, "Permission denied"), 7u) << r.output;
  EXPECT_EQ(ReadFile(t.Path("T/victim")), "victim");
  EXPECT_EQ(fs::status(t.Path("T/victim")).permissions(), perms);
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(t.Path("T"))) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"inbox", "victim"}));
}

}  // namespace
}  // namespace halvern::sftp
