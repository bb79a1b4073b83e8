// Races of the desk side channels: pointer reports against the cursor task
// and composite policy runs, the clipboard pump against viewers' messages,
// and display selections against the watch's fallback. Meant for
// ThreadSanitizer as much as for the checks they make.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "halvern/bridge/deskstream_clipboard.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_ctl_test_util.h"
#include "halvern/bridge/deskstream_cursor.h"
#include "halvern/bridge/deskstream_display.h"
#include "halvern/bridge/deskstream_host.h"
#include "runtime/task.h"

namespace halvern::bridge {
namespace {
namespace side_race_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

class DeskSideRaceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(t.b.b->EnableDeskStream(true).find(R"("running":true)"), std::string::npos); }

  // A session after its welcome, whose viewer drains what it is sent.
  std::shared_ptr<deskSession> Open(const std::string& name, bool local_cursor) {
    auto [near, far] = bridgetest::LoopbackConnPair();
    Result<DeskOpened> r = h()->hooks->Open(DeskPeer{.name = name, .stable_id = "n" + name},
                                            netip::MustParseAddrPort("127.0.0.1:5000"),
                                            {.videoPort = 5000, .localCursor = local_cursor},
                                            std::make_shared<DeskCtlWriter>(near));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    r->session->ready = true;
    r->session->capture_fps = 30;
    applyDeskCursorPolicy(*r->session);
    std::shared_ptr<netio::Conn> viewer = far;  // not a structured binding: the lambda captures it
    drains.Go("desk-drain", [viewer] {
      DeskLineReader reader(viewer);
      while (reader.ReadLine().ok()) {
      }
    });
    return r->session;
  }
  std::shared_ptr<deskStreamHost> h() { return t.b.b->DeskHostForTest(); }

  TaskGroup drains;  // its tasks end when the host closes the sessions, with t
  desktest::TwoBridges t;
};

TEST_F(DeskSideRaceTest, CursorReportsAgainstTheTaskAndPolicyRuns) {
  std::shared_ptr<deskSession> a = Open("a", true);
  std::atomic<bool> stop{false};
  TaskGroup g;
  g.Go("desk-report", [&] {
    for (int i = 0; !stop; ++i) {
      const std::vector<uint8_t> px(4, uint8_t(i % 40));
      t.b.b->OnDeskCursor(i % 3 == 0 ? px : std::vector<uint8_t>{},
                          Sprintf(R"({"w":1,"h":1,"x":%d,"y":%d,"v":%s})", i, i, i % 5 == 0 ? "false" : "true"));
    }
  });
  g.Go("desk-clock", [&] {
    while (!stop) t.b.clock->Advance(milliseconds(10));
  });
  for (int i = 0; i < 20; ++i) {
    std::shared_ptr<deskSession> b = Open("b" + std::to_string(i), i % 2 == 0);
    handleDeskCursorReq(*a, R"({"t":"ctl.cursor_req"})");
    h()->hooks->Close(b);
  }
  stop = true;
  g.Wait();
  EXPECT_FALSE(h()->compositeCursor) << "only a is left, and it draws its own pointer";
}

TEST_F(DeskSideRaceTest, TheClipboardPumpAgainstViewersTexts) {
  std::shared_ptr<deskSession> a = Open("a", false), b = Open("b", false);
  std::atomic<bool> stop{false};
  TaskGroup g;
  g.Go("desk-pump", [&] {
    for (int i = 0; !stop; ++i) {
      if (i % 4 == 0) t.host_clipboard->CopyLocally("host " + std::to_string(i));
      deskClipboardPumpTick(*t.b.b, *h());
    }
  });
  TaskGroup viewers;
  for (const std::shared_ptr<deskSession>& s : {a, b}) {
    viewers.Go("desk-receive", [&, s] {
      for (int i = 0; i < 200; ++i) {
        serveDeskClipboard(*t.b.b, *h(), *s, i % 10 == 0 ? R"({"t":"ctl.clipboard"})"
                                                          : Sprintf(R"({"t":"ctl.clipboard","text":"v%d"})", i));
      }
    });
  }
  t.b.clock->Advance(seconds(5));  // the pump task's own ticks too
  viewers.Wait();
  stop = true;
  g.Wait();
  EXPECT_TRUE(t.host_clipboard->calls.Called("SetText v199"));
}

TEST_F(DeskSideRaceTest, SelectionsAgainstTheWatchsFallback) {
  t.capturer->SetDisplays(R"([{"id":1,"name":"A","width":1280,"height":720,"primary":true},)"
                          R"({"id":2,"name":"B","width":1280,"height":720,"primary":false}])");
  std::shared_ptr<deskSession> a = Open("a", false);
  std::atomic<bool> stop{false};
  TaskGroup g;
  g.Go("desk-plug", [&] {
    for (int i = 0; !stop; ++i) {
      t.capturer->SetDisplays(i % 2 == 0 ? R"([{"id":1,"name":"A","width":1280,"height":720,"primary":true}])"
                                         : R"([{"id":1,"name":"A","width":1280,"height":720,"primary":true},)"
                                           R"({"id":2,"name":"B","width":1280,"height":720,"primary":false}])");
      deskDisplayReconcile(*t.b.b, *h());
    }
  });
  for (int i = 0; i < 30; ++i) handleDeskDisplaySelect(*a, Sprintf(R"({"t":"ctl.display_select","display":%d})", i % 3));
  stop = true;
  g.Wait();
  MutexLock l(h()->mu);
  EXPECT_TRUE(h()->capturing);
}

}  // namespace side_race_test
}  // namespace
}  // namespace halvern::bridge
