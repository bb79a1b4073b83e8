#include "halvern/bridge/mesh_exec_shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/mesh_exec_cwd.h"

namespace halvern::bridge {
namespace {

using Env = std::vector<std::string>;

// The value the started shell sees: the last entry of that name.
std::string Seen(const Env& env, std::string_view key) {
  std::string value;
  for (const std::string& e : env) {
    if (e.starts_with(std::string(key) + "=")) value = e.substr(key.size() + 1);
  }
  return value;
}

TEST(MeshExecShellEnv, MergeAndLookup) {
  struct Case {
    Env base, overlay, want;
  } cases[] = {
      {{"A=1", "B=2"}, {}, {"A=1", "B=2"}},
      {{"A=1", "B=2", "A=3"}, {"A=9"}, {"B=2", "A=9"}},
      {{"=x", "noeq", "A=1"}, {"=x", "A="}, {"=x", "noeq", "=x", "A="}},
      {{"A=1"}, {"B=2", "B=3"}, {"A=1", "B=2", "B=3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(MergeEnv(c.base, c.overlay), c.want);
  const Env env = {"=A=0", "noeq", "A=1=2", "A=3"};
  EXPECT_EQ(MergedLookup(env, "A"), "1=2");
  EXPECT_EQ(MergedLookup(env, "noeq"), "");
  EXPECT_EQ(MergedLookup(env, ""), "");
  EXPECT_EQ(MergedLookup(env, "B"), "");
}

class MeshExecShellPlanTest : public testing::Test {
 protected:
  void SetUp() override {
    host_.environ = {"PATH=/usr/bin:/bin", "HOME=" + root_ + "/home", "TERM=dumb", "PROMPT_COMMAND=history -a; "};
    host_.home = root_ + "/home";
    ASSERT_EQ(::mkdir(host_.home.c_str(), 0700), 0);
    host_.cwd = "/";
    host_.tmp_dir = root_;
    host_.state_dir = root_ + "/state";
  }
  void TearDown() override {
    for (const MeshExecShellPlan& p : plans_) RemoveMeshExecRcDir(p.rc_dir);
  }
  const MeshExecShellPlan& Plan(const std::string& shell, MeshExecShellRequest req = Request()) {
    host_.shell_path = shell;
    plans_.push_back(PlanMeshExecShell(host_, req));
    return plans_.back();
  }
  static MeshExecShellRequest Request() {
    return {.term = "xterm-256color", .cols = 100, .rows = 30, .env = {"TERM=vt100", "HOST=laptop"},
            .stable_id = "nodeA"};
  }

  halvern::basetest::TempDir tmp_{"bridge_test"};
  std::string root_ = tmp_.str();
  MeshExecHost host_;
  std::vector<MeshExecShellPlan> plans_;
};

TEST_F(MeshExecShellPlanTest, Families) {
  using F = MeshExecShellFamily;
  struct Case {
    std::string shell;
    F family;
    bool reporting;
  } cases[] = {
      {"/usr/local/bin/Fish", F::kFish, true}, {"/bin/rbash", F::kBash, true},
      {"/opt/zsh-5.9", F::kZsh, true},        {"/bin/tcsh", F::kOther, false},
      {"/usr/bin/pwsh", F::kPowerShell, true}, {"/opt/PowerShell-7", F::kPowerShell, true},
      {"/bin/sh", F::kPOSIX, true},           {"/bin/mksh", F::kPOSIX, true},
      {"/bin/fish.sh", F::kOther, false},
  };
  for (const Case& c : cases) {
    const MeshExecShellPlan& p = Plan(c.shell);
    EXPECT_EQ(p.family, c.family) << c.shell;
    EXPECT_EQ(p.reporting, c.reporting) << c.shell;
    EXPECT_EQ(p.command.path, c.shell);
    EXPECT_EQ(p.command.args.front(), c.shell);
  }
  EXPECT_EQ(InteractiveShellArgs("/usr/local/bin/Fish").at(1), "-C");
  EXPECT_EQ(InteractiveShellArgs("/usr/bin/pwsh").at(1), "-Command");
  EXPECT_EQ(InteractiveShellArgs("/bin/zsh"), Env{"-l"});
  const MeshExecShellPlan& tcsh = Plan("/bin/tcsh");
  EXPECT_EQ(Seen(tcsh.command.env, "PS1"), "\\u\\$ ");
  EXPECT_FALSE(tcsh.cwd_key);
  EXPECT_EQ(tcsh.rc_dir, "");
}

TEST_F(MeshExecShellPlanTest, BashKeepsAnExistingPromptCommand) {
  const MeshExecShellPlan& p = Plan("/bin/bash");
  const std::string pc = Seen(p.command.env, "PROMPT_COMMAND");
  EXPECT_EQ(pc.rfind("history -a;PS1='\\W \\$ '; ", 0), 0u) << pc;
  EXPECT_NE(pc.find("printf '\\033]7;file://%s\\007'"), std::string::npos) << pc;
  EXPECT_EQ(std::count_if(p.command.env.begin(), p.command.env.end(),
                          [](const std::string& e) { return e.starts_with("PROMPT_COMMAND="); }),
            1);
  host_.environ.pop_back();
  EXPECT_EQ(Seen(Plan("/bin/bash").command.env, "PROMPT_COMMAND").rfind("PS1=", 0), 0u);
}

TEST_F(MeshExecShellPlanTest, TerminalOfTheRequestWins) {
  const MeshExecShellPlan& p = Plan("/bin/bash");
  EXPECT_EQ(Seen(p.command.env, "TERM"), "xterm-256color");
  EXPECT_EQ(Seen(p.command.env, "LINES"), "30");
  EXPECT_EQ(Seen(p.command.env, "COLUMNS"), "100");
  EXPECT_EQ(Seen(p.command.env, "HOST"), "laptop");
  EXPECT_EQ(p.command.env.back(), "COLUMNS=100");
}

TEST_F(MeshExecShellPlanTest, StartDirectory) {
  const std::string key = *MeshExecCWDKey("nodeA", host_.home);
  ASSERT_FALSE(SaveMeshExecCWD(host_.state_dir, key, "/var"));
  const MeshExecShellPlan& remembered = Plan("/bin/bash");
  EXPECT_EQ(remembered.command.dir, "/var");
  EXPECT_EQ(remembered.cwd_key, key);

  MeshExecShellRequest anonymous = Request();
  anonymous.stable_id = "";
  const MeshExecShellPlan& no_id = Plan("/bin/bash", anonymous);
  EXPECT_EQ(no_id.command.dir, host_.home);
  EXPECT_FALSE(no_id.cwd_key);

  host_.home = "";
  const MeshExecShellPlan& no_home = Plan("/bin/bash");
  EXPECT_EQ(no_home.command.dir, "/");
  EXPECT_FALSE(no_home.cwd_key);

  host_.home = root_ + "/home";
  host_.state_dir = "";
  EXPECT_FALSE(Plan("/bin/bash").cwd_key);
}

TEST_F(MeshExecShellPlanTest, StartUpFilesOfZshAndPosixShells) {
  host_.environ[1] = "HOME=/home/o'brien $x";
  const MeshExecShellPlan& zsh = Plan("/bin/zsh");
  ASSERT_NE(zsh.rc_dir, "");
  EXPECT_EQ(zsh.rc_dir.rfind(root_ + "/velmora-rc-", 0), 0u);
  EXPECT_EQ(Seen(zsh.command.env, "ZDOTDIR"), zsh.rc_dir);
  const std::string zshrc = bridgetest::ReadAll(zsh.rc_dir + "/.zshrc");
  EXPECT_EQ(zshrc.rfind("[ -f '/home/o'\\''brien $x/.zshrc' ] && . '/home/o'\\''brien $x/.zshrc'\n", 0), 0u) << zshrc;
  struct stat st {};
  ASSERT_EQ(::stat((zsh.rc_dir + "/.zshrc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const MeshExecShellPlan& sh = Plan("/bin/sh");
  EXPECT_EQ(Seen(sh.command.env, "ENV"), sh.rc_dir + "/rc");
  ASSERT_EQ(::stat((sh.rc_dir + "/rc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RemoveMeshExecRcDir(sh.rc_dir);
  EXPECT_NE(::stat(sh.rc_dir.c_str(), &st), 0);

  // No start-up directory: no reporting, nothing left behind.
  host_.tmp_dir = root_ + "/missing";
  const MeshExecShellPlan& failed = Plan("/bin/dash");
  EXPECT_FALSE(failed.reporting);
  EXPECT_EQ(failed.rc_dir, "");
  EXPECT_EQ(Seen(failed.command.env, "ENV"), "");
}

}  // namespace
}  // namespace halvern::bridge
