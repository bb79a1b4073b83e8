// The SSH server's holder: one server for racing first connections, the
// errors of each way making fails, a shutdown that overtakes the making; and
// the backend's side: preferences that stop wanting the server shut it
// down, a new packet filter tells it of the policy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "ipn/ipnlocal/prefs_test_util.h"
#include "ipn/ipnlocal/ssh_server.h"
#include "runtime/chan.h"
#include "runtime/task.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::EventLog;
using testing::PrefsAccess;
using testing::PrefsFixture;

// Logs the two calls these tests look for, the policy notice and the shutdown. The rest does
// nothing.
class recordingSSHServer final : public SSHServer {
 public:
  explicit recordingSSHServer(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
  Error HandleSSHConn(std::shared_ptr<netio::Conn>) override { return Error(); }
  int NumActiveConns() override { return 0; }
  void OnPolicyChange() override { log_->Add("ssh: OnPolicyChange"); }
  void Shutdown() override { log_->Add("ssh: Shutdown"); }

 private:
  const std::shared_ptr<EventLog> log_;
};

using Made = Result<std::shared_ptr<SSHServer>>;

// Four tasks ask at once. The first runs the factory under makeMu_; the others wait there and then
// find the stored server, so the factory runs once and all four pointers are equal.
TEST(SSHServerHolder, RacingFirstConnectionsGetOneServer) {
  sshServerHolder h;
  auto log = std::make_shared<EventLog>();
  std::atomic<int> made{0};
  const sshServerHolder::Factory make = [&]() -> Made {
    made++;
    // Long enough for the other callers to arrive while it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::shared_ptr<SSHServer>(std::make_shared<recordingSSHServer>(log));
  };
  std::vector<std::shared_ptr<SSHServer>> got(4);
  std::vector<Task> tasks;
  for (size_t i = 0; i < got.size(); i++) {
    tasks.push_back(Go("ssh caller", [&, i] {
      Made r = h.GetOrMake(make);
      if (r.ok()) got[i] = *r;
    }));
  }
  for (Task& t : tasks) t.Join();
  EXPECT_EQ(made.load(), 1);
  // Every slot is compared with the first, and the null check that follows rules out four equal
  // failures.
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(h.Current(), got[0]);
}

// Goes through the errors on one holder: no factory, a failing factory and a closed holder.
TEST(SSHServerHolder, ErrorsOfMaking) {
  sshServerHolder h;
  Made r = h.GetOrMake(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no SSH server support");

  int calls = 0;
  const sshServerHolder::Factory failing = [&]() -> Made {
    calls++;
    return Errorf("no host keys");
  };
  // Two rounds, because a failure stores nothing and the second call must run the factory again.
  for (int i = 0; i < 2; i++) {
    r = h.GetOrMake(failing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "newSSHServer: no host keys");
  }
  EXPECT_EQ(calls, 2) << "a failed making is not remembered";
  EXPECT_EQ(h.Current(), nullptr);

  EXPECT_EQ(h.Close(), nullptr);
  r = h.GetOrMake(failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "shutting down");
  EXPECT_EQ(calls, 2) << "nothing is made after Close";
}

// Holds the factory in the middle of its work, closes the holder and then lets the factory finish.
// The finished server must be shut down once and never stored.
TEST(SSHServerHolder, ShutdownDuringMakingStopsTheNewServer) {
  sshServerHolder h;
  auto log = std::make_shared<EventLog>();
  // Each channel has room for one value, so neither side blocks while sending its signal.
  Chan<bool> making(1), release(1);
  // The task writes this and the test reads it only after Join. The first text would show up if
  // the task never set it.
  Made r = Errorf("not run");
  Task caller = Go("ssh caller", [&] {
    r = h.GetOrMake([&]() -> Made {
      making.Send(true);
      release.Recv();
      return std::shared_ptr<SSHServer>(std::make_shared<recordingSSHServer>(log));
    });
  });
  // Once this returns, the factory is running and GetOrMake is past its first look at closed_.
  making.Recv();
  // Close does not wait for the making: shutdown may not hang on a maker.
  EXPECT_EQ(h.Close(), nullptr);
  // Sent only after Close, so the server is certain to come back to a closed holder.
  release.Send(true);
  caller.Join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "shutting down");
  EXPECT_EQ(log->Count("ssh: Shutdown"), 1);
  EXPECT_EQ(h.Current(), nullptr);
}

// Every call makes a new node key, so two results differ in the key even when both flags are the
// same.
ipn::Prefs sshPrefs(bool wantRunning, bool runSSH) {
  ipn::Prefs p = ipn::NewPrefs();
  p.WantRunning = wantRunning;
  p.RunSSH = runSSH;
  p.Persist.emplace();
  p.Persist->PrivateNodeKey = key::NewNode();
  return p;
}

// Waits at most 3000 times 10 ms, about 30 seconds, for the backend's background tasks. It reports
// no timeout; the checks after it then decide.
void waitTracked(LocalBackend& b) {
  for (int i = 0; i < 3000 && b.trackedTasksRunning() > 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The server goes only when the old preferences wanted it and the new ones do not. Wanting it
// takes both WantRunning and RunSSH.
TEST(SSHServerBackend, PrefsThatStopWantingTheServerShutItDown) {
  struct row {
    const char* name;
    bool oldWant, oldSSH, newWant, newSSH;
    bool shutDown;
  };
  const row rows[] = {
      {"SSH turned off", true, true, true, false, true},
      {"node turned off", true, true, false, true, true},
      {"still wanted", true, true, true, true, false},
      {"was not running", false, true, false, false, false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    // A new backend and log for each row, so the counts do not add up across rows.
    PrefsFixture f;
    f.Seed(sshPrefs(c.oldWant, c.oldSSH));
    BackendAccess::setSSHServer(*f.b, std::make_shared<recordingSSHServer>(f.ts.log));
    (void)PrefsAccess::setPrefs(*f.b, sshPrefs(c.newWant, c.newSSH));
    waitTracked(*f.b);
    EXPECT_EQ(f.ts.log->Count("ssh: Shutdown"), c.shutDown ? 1 : 0);
  }
}

// Three filter updates: without a server, with a server but unchanged inputs, and with changed
// inputs. Only the last may tell the server.
TEST(SSHServerBackend, ANewPacketFilterTellsTheServer) {
  PrefsFixture f;
  ipn::Prefs p = sshPrefs(true, true);
  f.Seed(p);
  // Without a map the filter admits nothing and no policy applies.
  BackendAccess::setNetMap(*f.b, testing::TestNetMap());
  BackendAccess::updateFilter(*f.b, ipn::PrefsView(p));
  waitTracked(*f.b);
  EXPECT_EQ(f.ts.log->Count("ssh: OnPolicyChange"), 0) << "no server yet";

  BackendAccess::setSSHServer(*f.b, std::make_shared<recordingSSHServer>(f.ts.log));
  // The server is there now, but the preferences and the map are those of the call before.
  BackendAccess::updateFilter(*f.b, ipn::PrefsView(p));
  waitTracked(*f.b);
  EXPECT_EQ(f.ts.log->Count("ssh: OnPolicyChange"), 0) << "the same inputs build no filter";

  // Changes an input of the filter, which forces a new one. The notice may arrive from another
  // task, so the test waits for it.
  p.ShieldsUp = true;
  BackendAccess::updateFilter(*f.b, ipn::PrefsView(p));
  EXPECT_TRUE(f.ts.log->WaitFor("ssh: OnPolicyChange"));
}

}  // namespace
}  // namespace halvern::ipnlocal
