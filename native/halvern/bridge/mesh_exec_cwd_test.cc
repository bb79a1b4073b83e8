#include "halvern/bridge/mesh_exec_cwd.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "halvern/bridge/bridge_test_util.h"

namespace halvern::bridge {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Osc7(std::string_view url, std::string_view end = "\a") {
  return "\x1b]7;" + std::string(url) + std::string(end);
}

// The paths the parser and check accept in text, in order.
std::vector<std::string> Reported(const std::vector<std::string>& chunks) {
  MeshExecOSC7Parser p;
  std::vector<std::string> out;
  for (const std::string& c : chunks) {
    p.Consume(Bytes(c), [&](std::string_view payload) {
      if (std::optional<std::string> dir = ParseMeshExecOSC7(payload)) out.push_back(*dir);
    });
  }
  return out;
}

TEST(MeshExecOSC7, Reports) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V chunks;
    V want;
  } cases[] = {
      {"host ignored, escapes decoded", {"ls\r\n" + Osc7("file://mac.local/Users/a%20b") + "$ "}, {"/Users/a b"}},
      {"string terminator", {Osc7("file:///tmp", "\x1b\\")}, {"/tmp"}},
      {"no host", {Osc7("file:/tmp/x/../y")}, {"/tmp/y"}},
      {"scheme in capitals", {Osc7("FILE:///tmp")}, {"/tmp"}},
      {"query", {Osc7("file:///tmp?x=1")}, {}},
      {"empty query", {Osc7("file:///tmp?")}, {}},
      {"fragment", {Osc7("file:///tmp#top")}, {}},
      {"other scheme", {Osc7("http://h/tmp")}, {}},
      {"opaque", {Osc7("file:tmp")}, {}},
      {"a tab", {Osc7("file:///tmp/a\tb")}, {}},
      {"an escaped control", {Osc7("file:///tmp/a%09b")}, {}},
      {"a C1 control", {Osc7("file:///tmp/a%C2%85b")}, {}},
      {"bad escape", {Osc7("file:///tmp/a%zz")}, {}},
      {"invalid UTF-8", {Osc7("file:///tmp/%FF")}, {}},
      {"empty path", {Osc7("file://host")}, {}},
      {"other OSC", {"\x1b]0;title\a" + Osc7("file:///var")}, {"/var"}},
      {"not 7", {"\x1b]77;file:///tmp\a"}, {}},
      {"split writes", {"\x1b", "]7;fi", "le:///t", "mp", "\a"}, {"/tmp"}},
      {"ESC ESC ]", {"\x1b\x1b]7;file:///tmp\a"}, {"/tmp"}},
      {"BEL after ESC inside drops it", {"\x1b]7;file:///tmp\x1b\a" + Osc7("file:///var")}, {"/var"}},
      {"20,000 bytes skipped", {"\x1b]7;file:///" + std::string(20000, 'a') + "\a" + Osc7("file:///var")}, {"/var"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Reported(c.chunks), c.want) << c.name;
}

TEST(MeshExecOSC7, LongPayloadReturnsToGroundAtItsBel) {
  MeshExecOSC7Parser p;
  int finished = 0;
  const auto count = [&](std::string_view) { ++finished; };
  p.Consume(Bytes("\x1b]7;" + std::string(20000, 'x')), count);
  EXPECT_EQ(p.state(), MeshExecOSC7State::kDiscard);
  p.Consume(Bytes("\x1b"), count);
  EXPECT_EQ(p.state(), MeshExecOSC7State::kDiscardEscape);
  p.Consume(Bytes("y\a"), count);
  EXPECT_EQ(p.state(), MeshExecOSC7State::kGround);
  EXPECT_EQ(finished, 0);
  // Exactly the cap still completes.
  p.Consume(Bytes("\x1b]" + std::string(kMeshExecOSC7MaxPayload, 'x') + "\a"), count);
  EXPECT_EQ(finished, 1);
}

class MeshExecCWD : public testing::Test {
 protected:
  void SetUp() override {
    state_ = root_ + "/state";
    dir_a_ = root_ + "/a b";
    dir_b_ = root_ + "/b";
    ASSERT_EQ(::mkdir(dir_a_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir_b_.c_str(), 0700), 0);
  }

  ino_t FileInode() {
    struct stat st {};
    return ::stat((state_ + "/mesh_exec_cwd.json").c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::vector<std::string> StateFiles() {
    std::vector<std::string> out;
    DIR* d = ::opendir(state_.c_str());
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    ::closedir(d);
    return out;
  }
  std::string Report(const std::string& dir) { return Osc7("file://host" + dir); }

  halvern::basetest::TempDir tmp_{"bridge_test"};
  std::string root_ = tmp_.str(), state_, dir_a_, dir_b_;
};

TEST_F(MeshExecCWD, RepeatedDirectoryWritesOnceWithPrivateModes) {
  const std::string key = *MeshExecCWDKey("nodeA", "/home/u");
  int errors = 0;
  MeshExecCWDObserver obs(state_, key, "/home/u", [&](const Error&) { ++errors; });
  obs.Write(Bytes(Report("/tmp/../" + dir_a_.substr(1) + "/.")));
  const ino_t first = FileInode();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(LoadMeshExecCWD(state_, key), dir_a_);
  // Another observer of the same shell's key and the same report again.
  MeshExecCWDObserver again(state_, key, "/home/u", nullptr);
  again.Write(Bytes(Report(dir_a_)));
  obs.Write(Bytes(Report(dir_a_)));
  EXPECT_EQ(FileInode(), first);
  EXPECT_EQ(errors, 0);

  struct stat st {};
  ASSERT_EQ(::stat(state_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((state_ + "/mesh_exec_cwd.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(StateFiles(), std::vector<std::string>{"mesh_exec_cwd.json"});
}

TEST_F(MeshExecCWD, PeersAndHomesKeepTheirOwnEntries) {
  ASSERT_FALSE(SaveMeshExecCWD(state_, *MeshExecCWDKey("nodeA", "/home/u"), dir_a_));
  ASSERT_FALSE(SaveMeshExecCWD(state_, *MeshExecCWDKey("nodeB", "/home/u/"), dir_b_));
  ASSERT_FALSE(SaveMeshExecCWD(state_, *MeshExecCWDKey("nodeA", "/home/other"), dir_b_));
  const std::map<std::string, std::string> entries = ReadMeshExecCWDDoc(state_);
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(LoadMeshExecCWD(state_, std::string("nodeA\0/home/u", 13)), dir_a_);
  EXPECT_EQ(LoadMeshExecCWD(state_, std::string("nodeB\0/home/u", 13)), dir_b_);
  EXPECT_EQ(LoadMeshExecCWD(state_, std::string("nodeA\0/home/other", 17)), dir_b_);
  EXPECT_FALSE(MeshExecCWDKey("", "/home/u"));
  EXPECT_EQ(LoadMeshExecCWD(state_, ""), "");
  EXPECT_NE(bridgetest::ReadAll(state_ + "/mesh_exec_cwd.json").find(R"("nodeA\u0000/home/u")"), std::string::npos);
}

TEST_F(MeshExecCWD, DeletedDirectoriesAreNeitherSavedNorRestored) {
  const std::string key = *MeshExecCWDKey("nodeA", "/home/u");
  ASSERT_FALSE(SaveMeshExecCWD(state_, key, dir_b_));
  EXPECT_EQ(RestoreMeshExecCWD(state_, key, "/home/u"), dir_b_);
  ASSERT_EQ(::rmdir(dir_b_.c_str()), 0);
  EXPECT_EQ(RestoreMeshExecCWD(state_, key, "/home/u"), "/home/u");

  MeshExecCWDObserver obs(state_, key, "/home/u", nullptr);
  obs.Write(Bytes(Report(root_ + "/gone")));
  EXPECT_EQ(LoadMeshExecCWD(state_, key), dir_b_);
}

TEST_F(MeshExecCWD, UnreadableFileCountsAsEmptyAndSaveFailuresAreReportedOnce) {
  ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  {
    std::ofstream f(state_ + "/mesh_exec_cwd.json");
    f << "not json";
  }
  EXPECT_TRUE(ReadMeshExecCWDDoc(state_).empty());
  EXPECT_EQ(RestoreMeshExecCWD(state_, "k", "/home/u"), "/home/u");

  // A state directory below a plain file cannot be created.
  const std::string blocked = root_ + "/file";
  { std::ofstream f(blocked); }
  std::vector<std::string> errors;
  MeshExecCWDObserver obs(blocked + "/state", *MeshExecCWDKey("n", "/h"), "/h",
                          [&](const Error& e) { errors.push_back(e.Message()); });
  obs.Write(Bytes(Report(dir_a_)));
  obs.Write(Bytes(Report(dir_b_)));
  obs.Write(Bytes(Report(dir_a_)));
  EXPECT_EQ(errors.size(), 1u);
}

TEST(MeshExecDirs, Validity) {
  EXPECT_TRUE(ValidMeshExecDir("/"));
  EXPECT_TRUE(ValidMeshExecDir("/tmp/"));
  EXPECT_FALSE(ValidMeshExecDir(""));
  EXPECT_FALSE(ValidMeshExecDir("tmp"));
  EXPECT_FALSE(ValidMeshExecDir("/etc/passwd"));
  EXPECT_FALSE(ValidMeshExecDir("/nonexistent-dir"));
}

}  // namespace
}  // namespace halvern::bridge
