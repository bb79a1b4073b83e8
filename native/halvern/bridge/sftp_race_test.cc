// Races for the sanitizers: many callers on the session pool against its
// reaper and CloseAll, and desk grants and revokes against sessions that
// start meanwhile.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvern/bridge/mesh_fs_test_util.h"
#include "halvern/bridge/sftp_pool.h"
#include "net/netio/pipe.h"
#include "platform/sftp/errors.h"
#include "qvtime/fake_clock.h"

namespace halvern::bridgetest {
namespace {

// Fifty callers make 40 takes each over three keys, so leases, shared dials, broken sessions, idle
// closes and CloseAll overlap on the same entries.
TEST(SftpRace, CallersAgainstReaperAndCloseAll) {
  auto clock = qvtime::FakeClock::New();
  auto pool = std::make_shared<bridge::SftpPool>(clock);
  std::atomic<int> dials{0};
  const bridge::SftpPool::Dialer dial = [&]() -> Result<std::unique_ptr<bridge::MeshFSLink>> {
    dials.fetch_add(1);
    auto link = std::make_unique<bridge::MeshFSLink>();
    // Only the raw connection is set; MeshFSLink::Close skips the other parts.
    link->conn = netio::Pipe().first;
    return link;
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 50; i++) {
    callers.emplace_back([&, i] {
      for (int n = 0; n < 40; n++) {
        Result<bridge::SftpLease> s = pool->Take(Background(), "host" + std::to_string(i % 3), dial);
        ASSERT_TRUE(s.ok()) << s.error().Message();
        // A plain error is not an SFTP status, so it drops the session from the pool; the status
        // error below leaves it there.
        if (n % 7 == 0) s->Check(Error::New("connection reset"));
        if (n % 5 == 0) s->Check(sftp::MakeStatusError(sftp::StatusCode::kNoSuchFile, "no"));
      }
    });
  }
  // One step of 50 s stays under the 90 s idle limit and two steps pass it, so sessions get reaped
  // between takes.
  std::thread reaper([&] {
    while (!stop.load()) clock->Advance(std::chrono::seconds(50));
  });
  std::thread closer([&] {
    while (!stop.load()) {
      pool->CloseAll();
      std::this_thread::yield();
    }
  });
  for (std::thread& t : callers) t.join();
  stop.store(true);
  reaper.join();
  closer.join();
  pool->CloseAll();
  EXPECT_EQ(pool->Size(), 0u);
  // The pool starts empty, so each of the three keys is dialed at least once; further dials depend
  // on timing.
  EXPECT_GE(dials.load(), 3);
  std::printf("dials: %d\n", dials.load());
}

TEST(SftpRace, GrantsAndRevokesAgainstSessionStarts) {
  MeshFSFixture m;
  m.Start();
  std::atomic<bool> stop{false};
  std::thread granter([&] {
    for (int32_t n = 0; !stop.load(); n++) {
      EXPECT_TRUE(m.f.b->GrantDeskFileRecvForTest("nodeV", n % 4).second);
      // Revokes trail grants by two rounds: the grant for 0 made at n = 0 is revoked at n = 2.
      m.f.b->RevokeDeskFileRecvForTest("nodeV", (n + 2) % 4);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 20; i++) {
    Result<std::unique_ptr<bridge::MeshFSLink>> l = m.Dial();
    ASSERT_TRUE(l.ok()) << l.error().Message();
    Result<std::string> wd = (*l)->sftp->RealPath(".");
    ASSERT_TRUE(wd.ok()) << wd.error().Message();
    // A session may start with or without a grant in force, so either directory is a right answer.
    EXPECT_TRUE(*wd == m.home.Inbox() || *wd == m.home.dir()) << *wd;
  }
  stop.store(true);
  granter.join();
}

}  // namespace
}  // namespace halvern::bridgetest
