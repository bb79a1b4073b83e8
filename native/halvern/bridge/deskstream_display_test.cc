// Display selection and the display watch on a host with two scripted
// screens: switches, the capture rate they restart at, hot-plug notices,
// and what viewers get when a restart fails.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/desktest/call_log.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "halvern/bridge/deskstream_ctl.h"
#include "halvern/bridge/deskstream_display.h"
#include "halvern/bridge/deskstream_host.h"
#include "types/wire/record.h"

namespace halvern::bridge {
namespace {
namespace display_test {

using bridgetest::WaitUntil;
using std::chrono::seconds;

constexpr const char* kOne = R"({"id":1,"name":"Built-in","width":1280,"height":720,"primary":true})";
constexpr const char* kTwo = R"({"id":2,"name":"External","width":1920,"height":1080,"primary":false})";

// Screens 1 (the default) and 2; Start names the display and rate it was
// asked for and can be made to fail.
class ScriptedScreens final : public DeskCapturer {
 public:
  desktest::CallLog calls;
  void SetDisplays(std::string json) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    displays_ = std::move(json);
  }
  void FailStart(std::set<int64_t> displays) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    fail_ = std::move(displays);
  }

  Result<std::string> ListDisplays() override HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return displays_;
  }
  Result<std::string> Start(const std::string& config) override HV_EXCLUDES(mu_) {
    deskCaptureConfig cfg;
    if (Error err = wire::Unmarshal(config, &cfg)) return err;
    (void)calls.Record("Start", Sprintf("%d %dfps", cfg.DisplayID, cfg.MaxFPS));
    {
      MutexLock l(mu_);
      if (fail_.contains(cfg.DisplayID)) return Error::New("display asleep");
    }
    const bool two = cfg.DisplayID == 2;
    return Sprintf(R"({"Width":%d,"Height":%d,"PointWidth":%d,"PointHeight":%d,"DisplayID":%d,"Codec":"h264"})",
                   two ? 1920 : 1280, two ? 1080 : 720, two ? 960 : 1280, two ? 540 : 720, two ? 2 : 1);
  }
  Error Stop() override { return calls.Record("Stop"); }
  Error RequestKeyframe() override { return {}; }
  Error RequestRefresh(int64_t) override { return {}; }
  Error SetBitrate(int32_t) override { return {}; }
  Error SetCodec(const std::string&) override { return {}; }
  Error SetCompositeCursor(bool) override { return {}; }
  Error SetFrameRate(int32_t) override { return {}; }
  Error SetResolution(int32_t, int32_t, int32_t) override { return {}; }

 private:
  Mutex mu_;
  std::string displays_ HV_GUARDED_BY(mu_) = std::string("[") + kOne + "," + kTwo + "]";
  std::set<int64_t> fail_ HV_GUARDED_BY(mu_);
};

class DeskDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.b.b->SetDeskCapturer(screens);
    started = t.b.clock->Now();
    ASSERT_NE(t.b.b->EnableDeskStream(true).find(R"("running":true)"), std::string::npos);
  }
  // A failure that shows only on a loaded machine should say what the host
  // did: every capturer call in order, and B's logs.
  void TearDown() override {
    if (!HasFailure()) return;
    std::string calls;
    for (const std::string& c : screens->calls.Calls()) calls += c + "; ";
    std::string read;
    for (const std::string& l : viewer_lines.Calls()) read += l + "\n";
    ADD_FAILURE() << "capturer calls: " << calls << "\nviewers read:\n" << read << "B's logs: " << t.b.b->Logs(0) << "\nB's backend log:\n"
                  << t.b.BackendLog();
  }

  struct Viewer {
    std::shared_ptr<deskSession> s;
    std::unique_ptr<DeskLineReader> reader;
    desktest::CallLog* lines;  // every line read, for a failure's report
    // The next display notice or bye.
    std::string Next() {
      for (;;) {
        Result<std::string> l = reader->ReadLine();
        (void)lines->Record(s->peer.name, l.ok() ? *l : "error: " + l.error().Message());
        if (!l.ok()) return "error: " + l.error().Message();
        if (l->starts_with(R"({"t":"ctl.display)") || l->find(R"("t":"ctl.bye")") != std::string::npos) return *l;
      }
    }
  };
  Viewer Open(const std::string& name, int64_t fps) {
    auto [near, far] = bridgetest::LoopbackConnPair();
    (void)far->SetReadDeadline(Time::Now().Add(seconds(30)));
    Result<DeskOpened> r = h()->hooks->Open(DeskPeer{.name = name, .stable_id = "n" + name},
                                            netip::MustParseAddrPort("127.0.0.1:5000"),
                                            {.videoPort = 5000, .maxFps = fps}, std::make_shared<DeskCtlWriter>(near));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    r->session->capture_fps = fps;
    return Viewer{r->session, std::make_unique<DeskLineReader>(far), &viewer_lines};
  }
  std::shared_ptr<deskStreamHost> h() { return t.b.b->DeskHostForTest(); }
  void Select(int64_t display) {
    serveDeskDisplaySelect(*t.b.b, *h(), Sprintf(R"({"t":"ctl.display_select","display":%d})", display));
  }
  std::vector<std::string> Starts() {
    std::vector<std::string> out;
    for (const std::string& c : screens->calls.Calls()) {
      if (c.starts_with("Start")) out.push_back(c);
    }
    return out;
  }
  bool Logged(const std::string& line) {
    return WaitUntil([&] { return t.b.BackendLog().find(line) != std::string::npos; });
  }
  static std::string Changed(int64_t display, const std::string& displays) {
    const bool two = display == 2;
    return Sprintf(R"({"t":"ctl.display_changed","display":%d,"width":%d,"height":%d,"hidWidth":%d,)"
                   R"("hidHeight":%d,"displays":[%s]})",
                   display, two ? 1920 : 1280, two ? 1080 : 720, two ? 960 : 1280, two ? 540 : 720, displays);
  }

  std::shared_ptr<ScriptedScreens> screens = std::make_shared<ScriptedScreens>();
  desktest::CallLog viewer_lines;
  desktest::TwoBridges t;
  Time started;
  const std::string both = std::string(kOne) + "," + kTwo;
};

TEST_F(DeskDisplayTest, SelectRestartsCaptureForEveryViewerAtTheLowestRate) {
  Viewer a = Open("a", 60), b = Open("b", 30);
  ASSERT_EQ(Starts(), std::vector<std::string>{"Start 0 60fps"});

  Select(1);  // already captured: nothing
  Select(3);
  EXPECT_TRUE(Logged("deskstream: switch to display 3 failed: display 3 is not currently available"));
  Select(2);
  EXPECT_EQ(a.Next(), Changed(2, both)) << "nothing came before";
  EXPECT_EQ(b.Next(), Changed(2, both));
  EXPECT_EQ(Starts(), (std::vector<std::string>{"Start 0 60fps", "Start 2 30fps"}));

  screens->SetDisplays(std::string("[") + kTwo + "]");
  Select(0);  // the default, whatever the list says
  EXPECT_EQ(a.Next(), Changed(1, kTwo));
  EXPECT_EQ(Starts().back(), "Start 0 30fps");

  Select(-1);
  EXPECT_TRUE(Logged("deskstream: switch to display -1 failed: display -1 is not currently available"));
  serveDeskDisplaySelect(*t.b.b, *h(), "{not json");
  EXPECT_TRUE(Logged("deskstream: malformed display_select: "));
}

TEST_F(DeskDisplayTest, NoViewersNoRestart) {
  MutexLock l(h()->displayMu);
  EXPECT_FALSE(switchDeskDisplay(*t.b.b, *h(), 2));
  EXPECT_TRUE(Starts().empty());
}

TEST_F(DeskDisplayTest, TheWatchAnnouncesHotPlugAndFallsBack) {
  screens->SetDisplays("");  // no list when the first viewer came
  Viewer a = Open("a", 30);
  screens->SetDisplays(std::string("[") + kOne + "]");
  deskDisplayReconcile(*t.b.b, *h());  // stored, not announced

  screens->SetDisplays("[" + both + "]");  // plugged in
  deskDisplayReconcile(*t.b.b, *h());
  EXPECT_EQ(a.Next(), Sprintf(R"({"t":"ctl.displays_changed","displays":[%s],"display":1})", both));
  const std::string renamed = std::string(kOne) + R"(,{"id":2,"name":"Projector","width":1920,"height":1080,"primary":false})";
  screens->SetDisplays("[" + renamed + "]");
  deskDisplayReconcile(*t.b.b, *h());
  EXPECT_EQ(a.Next(), Sprintf(R"({"t":"ctl.displays_changed","displays":[%s],"display":1})", renamed));
  deskDisplayReconcile(*t.b.b, *h());  // the same list: nothing

  Select(2);
  EXPECT_EQ(a.Next(), Changed(2, renamed));
  screens->SetDisplays(std::string("[") + kOne + "]");  // the captured screen unplugged
  // One tick of the watch task, once it waits for it (nothing moved B's
  // clock since the host started).
  ASSERT_TRUE(WaitUntil([&] { return t.b.clock->ArmedAt(started.Add(kDeskDisplayWatchInterval)) > 0; }));
  t.b.clock->Advance(kDeskDisplayWatchInterval);
  EXPECT_EQ(a.Next(), Changed(1, kOne));
  EXPECT_EQ(a.Next(), Sprintf(R"({"t":"ctl.displays_changed","displays":[%s],"display":1})", kOne));
}

TEST_F(DeskDisplayTest, AFailedRestartKeepsTheDisplayAndAFailedRestoreEndsTheSessions) {
  Viewer a = Open("a", 30), b = Open("b", 30);
  screens->FailStart({2});
  Select(2);
  EXPECT_EQ(a.Next(), Changed(1, both));
  EXPECT_EQ(b.Next(), Changed(1, both));
  EXPECT_EQ(Starts(), (std::vector<std::string>{"Start 0 30fps", "Start 2 30fps", "Start 1 30fps"}));
  EXPECT_TRUE(WaitUntil([&] {
    return t.b.b->Logs(0).find("deskstream: switch to display 2 failed: restart capture on display 2: start capture: "
                              "display asleep; kept display 1") != std::string::npos;
  }));

  screens->FailStart({1, 2});
  Select(2);
  EXPECT_EQ(a.Next(), R"({"error":"capture failed: start capture: display asleep","t":"ctl.bye"})");
  EXPECT_EQ(b.Next(), R"({"error":"capture failed: start capture: display asleep","t":"ctl.bye"})");
  EXPECT_TRUE(a.Next().starts_with("error: ")) << "closed";
  MutexLock l(h()->mu);
  EXPECT_TRUE(h()->sessions.empty());
}

}  // namespace display_test
}  // namespace
}  // namespace halvern::bridge
