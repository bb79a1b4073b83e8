/*
 * Runs FileDns on a resolv.conf and a state file in a temporary directory, through override,
 * restore, recovery after a crash and refusal of unfit files. The fixture writes a known original
 * before each test. Each Backend() call makes a fresh object over the same two paths and the same
 * log, so what one backend saved reaches the next through the files alone, as between two runs of
 * a process.
 */
#include "helper/net/file_dns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/testing/temp_dir.h"

namespace velmora::helper::net {
namespace {

namespace fs = std::filesystem;

// The mesh text must drop both resolvers and keep the two-domain search line; a restore must bring
// back every byte, the comment line included.
const std::string kOriginal = "# from DHCP\nnameserver 192.168.1.1\nnameserver 8.8.8.8\nsearch lan example.net\n";

class FileDnsTest : public ::testing::Test {
 protected:
  void SetUp() override { Write(conf_, kOriginal); }
  std::unique_ptr<FileDns> Backend() {
    // The logger captures this, so a backend must not outlive the fixture.
    return std::make_unique<FileDns>(FileDnsOptions{conf_.string(), state_.string(), [this](const std::string& l) {
                                                      log_.push_back(l);
                                                    }});
  }
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  std::string Conf() const { return hosttest::ReadFile(conf_); }
  bool Logged(const std::string& line) const { return std::find(log_.begin(), log_.end(), line) != log_.end(); }

  // Declared before the two paths: members are initialised in declaration order, and both are
  // built from it.
  hosttest::TempDir root_{"filedns"};
  const fs::path conf_ = root_ / "resolv.conf";
  const fs::path state_ = root_ / "saved-dns.json";
  std::vector<std::string> log_;
};

TEST_F(FileDnsTest, OverrideThenRestorePutsTheOriginalBackByteForByte) {
  auto dns = Backend();
  struct stat st {};
  ASSERT_EQ(stat(conf_.c_str(), &st), 0);
  const ino_t inode = st.st_ino;
  dns->Override("velmora0", 7);
  EXPECT_EQ(dns->OverridingLink(), 7);
  EXPECT_EQ(Conf(), FileDns::MeshResolvConf("velmora0", kOriginal));
  EXPECT_NE(Conf().find("nameserver 100.100.100.100\nnameserver fd7a:115c:a1e0::53\nsearch lan example.net\n"),
            std::string::npos)
      << Conf();
  EXPECT_EQ(Conf().find("192.168.1.1"), std::string::npos) << "the mesh resolver alone";
  ASSERT_EQ(stat(state_.c_str(), &st), 0) << "written ahead";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(conf_.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode) << "rewritten in place, not renamed over";

  // A second override that saved again would store the mesh text as the original, and the Restore
  // below could not bring kOriginal back.
  dns->Override("velmora1", 8);
  EXPECT_EQ(dns->OverridingLink(), 7) << "a second override is a no-op";

  dns->Restore();
  EXPECT_EQ(Conf(), kOriginal);
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_FALSE(dns->OverridingLink());
  EXPECT_TRUE(Logged("restoreSystemDNS: " + conf_.string() + " -> 192.168.1.1,8.8.8.8"));
  dns->Restore();  // nothing in force: nothing happens
  EXPECT_EQ(Conf(), kOriginal);
}

TEST_F(FileDnsTest, ACrashIsRecoveredAtTheNextStartOnce) {
  // The temporary backend is destroyed at the end of this statement without putting the file back,
  // so the state file alone tells the next one what to restore.
  Backend()->Override("velmora0", 7);  // and the process dies
  ASSERT_NE(Conf(), kOriginal);
  Backend()->Recover();
  EXPECT_EQ(Conf(), kOriginal);
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_TRUE(Logged("recoverSavedDNSState: replaying restore for 1 service(s)"));
  log_.clear();
  Backend()->Recover();
  EXPECT_TRUE(log_.empty()) << "nothing left to recover";
}

TEST_F(FileDnsTest, AnEditMadeMeanwhileIsKept) {
  auto dns = Backend();
  dns->Override("velmora0", 7);
  Write(conf_, "nameserver 9.9.9.9\n");
  dns->Restore();
  EXPECT_EQ(Conf(), "nameserver 9.9.9.9\n");
  EXPECT_FALSE(fs::exists(state_));

  Backend()->Override("velmora0", 7);
  Write(conf_, "nameserver 9.9.9.9\n");
  Backend()->Recover();
  EXPECT_EQ(Conf(), "nameserver 9.9.9.9\n");
}

TEST_F(FileDnsTest, ALinkIsNeverWrittenThrough) {
  const fs::path real = root_ / "real.conf";
  fs::rename(conf_, real);
  fs::create_symlink(real, conf_);
  auto dns = Backend();
  dns->Override("velmora0", 7);
  EXPECT_FALSE(dns->OverridingLink());
  EXPECT_EQ(hosttest::ReadFile(real), kOriginal);
  EXPECT_FALSE(fs::exists(state_)) << "nothing changed, nothing saved";
}

TEST_F(FileDnsTest, BadOrForeignStateFilesAreRemovedUnapplied) {
  const std::string ours = FileDns::MeshResolvConf("velmora0", kOriginal);
  struct Case {
    std::string name;
    std::string state;
    fs::perms perms;
  } cases[] = {
      {"not JSON", "{", fs::perms::owner_read | fs::perms::owner_write},
      {"empty object", "{}", fs::perms::owner_read | fs::perms::owner_write},
      {"another file", R"({"target":"/etc/other","original":"00","ours":"00"})",
       fs::perms::owner_read | fs::perms::owner_write},
      {"bad hex", R"({"target":")" + conf_.string() + R"(","original":"zz","ours":"00"})",
       fs::perms::owner_read | fs::perms::owner_write},
      {"writable by others", "", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(conf_, ours);
    // An empty state field asks for a file written by Override itself, so its content is genuine
    // and the mode set below is what gets it refused.
    if (c.state.empty()) {
      Backend()->Override("velmora0", 7);  // a good state file, but anyone could have written it
      Write(conf_, ours);
    } else {
      Write(state_, c.state);
    }
    // Replaces all the permission bits, so the umask has no say: under umask 002 the stream above
    // creates the file as 0664, and it would be refused for its mode before its text mattered.
    fs::permissions(state_, c.perms);
    log_.clear();
    Backend()->Recover();
    EXPECT_EQ(Conf(), ours) << "not applied";
    EXPECT_FALSE(fs::exists(state_));
    EXPECT_TRUE(Logged("recoverSavedDNSState: corrupt or empty state file, removed"));
  }
  // A link in the state file's place is not read either.
  Write(root_ / "elsewhere.json", "{}");
  fs::create_symlink(root_ / "elsewhere.json", state_);
  Backend()->Recover();
  // symlink_status looks at the link itself; plain exists would follow it to elsewhere.json, which
  // must survive.
  EXPECT_FALSE(fs::exists(fs::symlink_status(state_)));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere.json"));
}

}  // namespace
}  // namespace velmora::helper::net
