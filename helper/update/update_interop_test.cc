// The built helper as root on a temporary install tree, running from
// releases/1.0.2 and serving --listen, asked by a stub app of that release
// over the socket (so the peer credentials are the app's): an update signed
// with the configured key is installed by the standalone updater, with
// the service's restart faked; refused ones leave current -> 1.0.2 and say
// why; a restart that fails puts 1.0.2 back.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "gtest/gtest.h"
#include "helper/update/update_orchestrator.h"
#include "helper/update/update_tree_test_util.h"
#include "host/shared/helper_protocol.h"
#include "build_paths.h"

namespace velmora::helper::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The app's user: root is never the helper's client.
constexpr uid_t kAppUser = 65534;
constexpr gid_t kClientGroup = 64999;

class UpdateInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    tree_ = std::make_unique<UpdateTree>();
    helper_ = tree_->root() + "/releases/1.0.2/bin/velmora-helper";
    fs::copy_file(VELMORA_HELPER_BINARY, helper_, fs::copy_options::overwrite_existing);
    chmod(helper_.c_str(), 0755);
    socket_ = tree_->dirs.state_dir + "/helper.sock";
  }
  void TearDown() override {
    while (!apps_.empty()) EndApp(apps_.back());
    StopDaemon();
  }
  void StartDaemon(int restart_status) {
    const std::string systemctl = tree_->dirs.state_dir + "/systemctl";
    UpdateTree::Write(systemctl, "#!/bin/sh\nexit " + std::to_string(restart_status) + "\n");
    chmod(systemctl.c_str(), 0755);
    daemon_ = fork();
    if (daemon_ == 0) {
      const std::string log = tree_->dirs.state_dir + "/daemon.log";
      if (!freopen(log.c_str(), "a", stderr)) _exit(125);
      execl(helper_.c_str(), helper_.c_str(), "--listen", socket_.c_str(), "--socket-mode", "0666", "--group",
            std::to_string(kClientGroup).c_str(), "--state-dir",
            tree_->dirs.state_dir.c_str(), "--release-key", tree_->key_path().c_str(), "--update-log-dir",
            tree_->dirs.log_dir.c_str(), "--systemctl", systemctl.c_str(), "--app-exit-wait", "3", nullptr);
      _exit(127);
    }
    for (int i = 0; i < 3000 && !fs::exists(socket_); i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(socket_)) << UpdateTree::Read(tree_->dirs.state_dir + "/daemon.log");
  }
  void StopDaemon() {
    if (daemon_ <= 0) return;
    kill(daemon_, SIGKILL);
    waitpid(daemon_, nullptr, 0);
    daemon_ = 0;
    fs::remove(socket_);  // so that a restart is seen once it listens
  }
  // performUpdate of the staged archive, sent on a connection the stub app
  // made (then it runs the stub); the connection, for the reply.
  int SendAsTheApp(pid_t* app) {
    // The archive is the app user's own.
    for (const std::string& f : {tree_->staged(), tree_->staged() + ".sig"}) EXPECT_EQ(chown(f.c_str(), kAppUser, kClientGroup), 0);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_.c_str());
    int ready[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    *app = fork();
    if (*app == 0) {
      const gid_t groups[] = {kClientGroup};
      if (setgroups(1, groups) != 0 || setresgid(kClientGroup, kClientGroup, kClientGroup) != 0 ||
          setresuid(kAppUser, kAppUser, kAppUser) != 0) {
        _exit(125);
      }
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(126);
      const std::string exe = tree_->root() + "/releases/1.0.2/bin/velmora";
      execl(exe.c_str(), "velmora", "1000", nullptr);  // closes ready[1]: the stub runs
      _exit(127);
    }
    apps_.push_back(*app);
    close(ready[1]);
    char c;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    nlohmann::json args = {{"stagingAppPath", tree_->staged()}, {"targetAppPath", "/ignored"}, {"appPid", 1},
                           {"loginUid", 0}, {"loginGid", 0}, {"expectedVersion", ""}};
    EXPECT_FALSE(SendMessage(fd, EncodeRequest(Request{1, Op::kPerformUpdate, args})));
    return fd;
  }
  // As SendAsTheApp, then the reply's error message, or "".
  std::string AskAsTheApp(pid_t* app) {
    const int fd = SendAsTheApp(app);
    halvern::Result<Message> m = ReceiveMessage(fd);
    close(fd);
    if (!m.ok()) return "<no reply>";
    halvern::Result<Reply> r = DecodeReply(m->data);
    if (!r.ok()) return "<malformed>";
    return r->error ? r->error->message : "";
  }
  void EndApp(pid_t app) {
    kill(app, SIGKILL);
    waitpid(app, nullptr, 0);
    std::erase(apps_, app);
  }
  std::vector<pid_t> apps_;  // stub apps not yet ended
  // The result file, once it has been written (guards a hang at 30 s).
  std::string AwaitResult() {
    const std::string path = tree_->dirs.state_dir + "/update-result.json";
    for (int i = 0; i < 3000 && !fs::exists(path); i++) std::this_thread::sleep_for(10ms);
    return tree_->Result();
  }

  std::unique_ptr<UpdateTree> tree_;
  std::string helper_, socket_;
  pid_t daemon_ = 0;
};

TEST_F(UpdateInterop, InstallsASignedReleaseAfterTheAppExits) {
  StartDaemon(0);
  tree_->Stage(MakeArchive(ReleaseEntries("1.0.3")));
  pid_t app = 0;
  ASSERT_EQ(AskAsTheApp(&app), "") << UpdateTree::Read(tree_->dirs.log_dir + "/update.log");
  // Staging rewritten after the reply changes nothing: root's copy was checked.
  tree_->Stage("not even an archive");
  EXPECT_EQ(tree_->Current(), "releases/1.0.2");
  EndApp(app);
  EXPECT_EQ(AwaitResult(), R"({"ok":true,"version":"1.0.3"})") << UpdateTree::Read(tree_->dirs.log_dir + "/update.log");
  EXPECT_EQ(tree_->Current(), "releases/1.0.3");
  EXPECT_EQ(UpdateTree::Read(tree_->root() + "/current/bin/velmora-helper"), "helper 1.0.3");
  struct stat st{};
  ASSERT_EQ(lstat((tree_->root() + "/releases/1.0.3/bin/velmora-helper").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(tree_->Leftovers());
}

TEST_F(UpdateInterop, RefusalsAndAFailedRestartKeepTheOldRelease) {
  StartDaemon(1);
  const TestKey other;
  const std::string good = MakeArchive(ReleaseEntries("1.0.3"));
  std::string flipped = good;
  flipped[flipped.size() / 3] ^= 1;
  const std::string other_sig = other.Sign(good), good_sig = tree_->key.Sign(good);
  struct Case {
    const char* what;
    std::string archive;
    const std::string* signature;
    const char* refusal;
  } cases[] = {{"another key's signature", good, &other_sig, kBadSignature},
               {"a byte flipped after signing", flipped, &good_sig, kBadSignature},
               {"a downgrade", MakeArchive(ReleaseEntries("1.0.1")), nullptr, kNotNewer}};
  for (const Case& c : cases) {
    tree_->Stage(c.archive, c.signature);
    pid_t app = 0;
    EXPECT_EQ(AskAsTheApp(&app), c.refusal) << c.what;
    EndApp(app);
    EXPECT_EQ(tree_->Current(), "releases/1.0.2") << c.what;
    EXPECT_FALSE(fs::exists(tree_->root() + "/releases/1.0.3")) << c.what;
  }

  tree_->Stage(good);
  pid_t app = 0;
  ASSERT_EQ(AskAsTheApp(&app), "");
  EndApp(app);
  EXPECT_EQ(AwaitResult(), R"({"error":"kickstart-failed","ok":false,"version":"1.0.2"})");
  EXPECT_EQ(tree_->Current(), "releases/1.0.2");

  // A restarted helper sweeps what an interrupted update left.
  StopDaemon();
  fs::create_directories(tree_->root() + "/releases/.partial-1.0.4-dead/bin");
  fs::create_symlink("releases/1.0.4", tree_->root() + "/current.new-dead");
  StartDaemon(0);
  EXPECT_FALSE(fs::exists(tree_->root() + "/releases/.partial-1.0.4-dead"));
  EXPECT_FALSE(fs::is_symlink(tree_->root() + "/current.new-dead"));
  EXPECT_EQ(tree_->Current(), "releases/1.0.2");
}

TEST_F(UpdateInterop, KilledMidUnpackLeavesNothingPartial) {
  StartDaemon(0);
  std::string noise(64 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < noise.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&noise[i], &x, 8);
  }
  std::vector<TestEntry> entries = ReleaseEntries("1.0.3");
  entries.push_back({.name = "lib/big", .data = noise});
  tree_->Stage(MakeArchive(entries));
  pid_t app = 0;
  const int fd = SendAsTheApp(&app);
  // Killed while it unpacks.
  bool unpacking = false;
  for (int i = 0; i < 3000 && !unpacking; i++) {
    for (const auto& e : fs::directory_iterator(tree_->root() + "/releases")) {
      unpacking = unpacking || e.path().filename().string().starts_with(".partial-");
    }
    if (!unpacking) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(unpacking);
  StopDaemon();
  EXPECT_TRUE(tree_->Leftovers()) << "the kill came after the unpacking";
  close(fd);
  StartDaemon(0);
  EXPECT_FALSE(tree_->Leftovers());
  EXPECT_EQ(tree_->Current(), "releases/1.0.2");
}

}  // namespace
}  // namespace velmora::helper::update
