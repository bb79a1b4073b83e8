#include "host/halvern/embedded_qv_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/halvern/fakebridge/fake_bridge.h"
#include "qvtime/fake_clock.h"

namespace velmora::core {
namespace {

using halvern::kMillisecond;
using halvern::Time;

// The GUI thread's queue, drained by the test; on_wake runs when a post finds
// it empty, that is in the middle of the poster's work.
class TestMainQueue final : public channel::MainQueue {
 public:
  explicit TestMainQueue(std::shared_ptr<halvern::qvtime::Clock> clock) : MainQueue(std::move(clock)) {}
  void RunPending() {
    while (Drain()) {
    }
  }
  std::function<void()> on_wake;

 private:
  void Wake() override {
    if (on_wake) std::exchange(on_wake, nullptr)();
  }
};

// Desk media that count their wirings and know which window renders which
// session; a lookup takes the core's engine lock, as a sink's own lock
// would stand in its place, to show it is asked outside that lock.
class SessionOwners final : public DeskMedia {
 public:
  void WireBridge(BridgeApi&) override { wired++; }
  void UnwireBridge() override {}
  std::optional<int64_t> EngineTokenOfSession(int32_t session) override {
    if (core) core->DetachEngineSink(-1);
    auto it = owners.find(session);
    return it != owners.end() ? std::optional<int64_t>(it->second) : std::nullopt;
  }
  void AttachEngine(int64_t, std::shared_ptr<texture::TextureRegistry>) override {}
  std::vector<int32_t> DetachEngine(int64_t) override { return {}; }
  void CloseRenderer(int32_t) override {}
  void CloseAudioSession(int32_t) override {}
  std::optional<std::vector<uint8_t>> GrabPng(int32_t) override { return std::nullopt; }
  std::optional<ClipboardImageFile> ReadClipboardImage() override { return std::nullopt; }
  bool SetClipboardImage(const std::string&) override { return false; }

  std::atomic<int> wired{0};
  std::map<int32_t, int64_t> owners;
  EmbeddedQvCore* core = nullptr;
};

struct Delivery {
  Time at;
  std::string doc;
};

struct CoreFixture : ::testing::Test {
  std::shared_ptr<halvern::qvtime::FakeClock> clock = halvern::qvtime::FakeClock::New();
  std::shared_ptr<TestMainQueue> main = std::make_shared<TestMainQueue>(clock);
  std::shared_ptr<FakeBridgeLibrary> library = std::make_shared<FakeBridgeLibrary>();
  std::shared_ptr<SessionOwners> desk = std::make_shared<SessionOwners>();
  std::shared_ptr<EmbeddedQvCore> core;
  std::vector<Delivery> got;  // the main window's status sink, on the GUI thread

  void SetUp() override {
    core = EmbeddedQvCore::New({library, main, clock, "/state/velmora", desk});
    desk->core = core.get();
  }
  void ListenMain() {
    core->SetSinks(0, this, [this](const std::string& doc) { got.push_back({clock->Now(), doc}); }, nullptr);
  }
  FakeBridge& Bridge() {
    EXPECT_NE(core->EnsureBridge(), nullptr);
    return *library->Made();
  }
  // Moves the clock and waits until the GUI thread has received n documents
  // (delayed deliveries pass the emit queue's own thread).
  void AdvanceUntil(halvern::Duration d, size_t n) {
    clock->Advance(d);
    const auto start = std::chrono::steady_clock::now();
    while (got.size() < n) {
      main->RunPending();
      ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "waiting for " << n;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

TEST_F(CoreFixture, CoalescerDeliversTheFirstAtOnceAndPacesTheRest) {
  ListenMain();
  const Time t0 = clock->Now();
  core->EnqueueEmit("a");
  main->RunPending();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at, t0);

  clock->Advance(30 * kMillisecond);
  core->EnqueueEmit("b");
  main->RunPending();
  EXPECT_EQ(got.size(), 1u);  // held for the rest of the interval
  AdvanceUntil(70 * kMillisecond, 2);
  EXPECT_EQ(got[1].doc, "b");
  EXPECT_EQ(got[1].at.Sub(t0), 100 * kMillisecond);

  // A burst inside one interval: only its newest document.
  for (int i = 0; i < 10; i++) core->EnqueueEmit("burst" + std::to_string(i));
  AdvanceUntil(100 * kMillisecond, 3);
  EXPECT_EQ(got[2].doc, "burst9");

  // A quiet spell: the next is at once again.
  clock->Advance(500 * kMillisecond);
  core->EnqueueEmit("later");
  main->RunPending();
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 1; i < got.size(); i++) EXPECT_GE(got[i].at.Sub(got[i - 1].at), 100 * kMillisecond) << i;
}

TEST_F(CoreFixture, ADocumentArrivingWhileOneIsHandedOverGetsAFollowUp) {
  ListenMain();
  const Time t0 = clock->Now();
  // The post of "a" to the GUI thread is where "b" arrives: after "a" was
  // taken, before the delivery looks for more.
  main->on_wake = [this] { core->EnqueueEmit("b"); };
  core->EnqueueEmit("a");
  main->RunPending();
  ASSERT_EQ(got.size(), 1u);
  AdvanceUntil(100 * kMillisecond, 2);
  EXPECT_EQ(got[1].doc, "b");
  EXPECT_EQ(got[1].at.Sub(t0), 100 * kMillisecond);
  // Idle again: the next document goes at once.
  clock->Advance(100 * kMillisecond);
  core->EnqueueEmit("c");
  main->RunPending();
  EXPECT_EQ(got.size(), 3u);
}

TEST_F(CoreFixture, ManyThreadsMakeOneBridgeAfterAFailedCreation) {
  library = std::make_shared<FakeBridgeLibrary>(/*fail_first=*/2);
  core = EmbeddedQvCore::New({library, main, clock, "/state/velmora", desk});
  EXPECT_EQ(core->EnsureBridge(), nullptr);
  core->InstallEngineListeners();  // no bridge: nothing installed, and not for good
  EXPECT_EQ(library->Creations(), 2);

  std::vector<std::thread> threads;
  std::vector<BridgeApi*> seen(50);
  for (int i = 0; i < 50; i++) {
    threads.emplace_back([&, i] {
      seen[i] = core->EnsureBridge();
      core->InstallEngineListeners();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(library->Creations(), 3);
  EXPECT_EQ(desk->wired.load(), 1);
  for (BridgeApi* b : seen) EXPECT_EQ(b, library->Made());
  FakeBridge& fake = *library->Made();
  EXPECT_EQ(fake.CallCount("setListener"), 1u);
  EXPECT_EQ(fake.CallCount("setCursorListener"), 1u);
  EXPECT_EQ(fake.CallCount("setDeskViewersListener"), 1u);
  EXPECT_EQ(library->LastStateDir(), "/state/velmora");
}

TEST_F(CoreFixture, EventsReachEveryListeningWindow) {
  std::vector<std::string> status[3], cursor[3];
  for (int64_t t = 0; t < 3; t++) {
    core->SetSinks(
        t * 7, &status[t], [&, t](const std::string& d) { status[t].push_back(d); },
        [&, t](const std::string& d) { cursor[t].push_back(d); });
  }
  FakeBridge& fake = Bridge();
  fake.SetAnswer("status", R"({"state":"Running"})");
  core->InstallEngineListeners();  // the bridge emits its status at once
  main->RunPending();
  fake.EmitDeskViewers(R"({"type":"deskViewers","viewers":[]})");
  fake.EmitDeskViewers(R"({"type":"deskViewers","viewers":[1]})");  // never throttled
  fake.EmitCursor(R"({"type":"cursor","session":4})");
  fake.EmitStatus("s2");
  fake.EmitStatus("s3");
  main->RunPending();
  for (int t = 0; t < 3; t++) {
    EXPECT_EQ(status[t], (std::vector<std::string>{R"({"state":"Running"})", R"({"type":"deskViewers","viewers":[]})",
                                                   R"({"type":"deskViewers","viewers":[1]})"}))
        << t;
    EXPECT_EQ(cursor[t], std::vector<std::string>{R"({"type":"cursor","session":4})"}) << t;
  }
  clock->Advance(100 * kMillisecond);
  const auto start = std::chrono::steady_clock::now();
  while (status[2].size() < 4) {
    main->RunPending();
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int t = 0; t < 3; t++) EXPECT_EQ(status[t].back(), "s3") << t;
}

TEST_F(CoreFixture, ACursorEventGoesToTheWindowThatRendersItsSessionElseToEvery) {
  desk->owners = {{4, 7}, {5, 99}};  // no window listens under 99
  std::map<int64_t, std::vector<std::string>> got_by;
  for (int64_t t : {0, 7, 8}) {
    core->SetSinks(t, &got_by, nullptr, [&, t](const std::string& d) { got_by[t].push_back(d); });
  }
  FakeBridge& fake = Bridge();
  core->InstallEngineListeners();
  struct Case {
    std::string doc;
    std::vector<int64_t> reaches;
  } cases[] = {
      {R"({"type":"cursor","session":4})", {7}},
      {R"({"type":"cursor","session":4.0})", {7}},
      {R"({"type":"cursor","session":5})", {0, 7, 8}},           // its window does not listen
      {R"({"type":"cursor","session":6})", {0, 7, 8}},           // no renderer
      {R"({"type":"cursor"})", {0, 7, 8}},                       // no session
      {R"({"type":"cursor","session":"4"})", {0, 7, 8}},         // not a number
      {R"({"type":"cursor","session":4294967300})", {0, 7, 8}},  // out of range
      {R"(not json)", {0, 7, 8}},
  };
  for (const Case& c : cases) {
    got_by.clear();
    fake.EmitCursor(c.doc);
    std::vector<int64_t> reached;
    for (const auto& [token, docs] : got_by) {
      EXPECT_EQ(docs, std::vector<std::string>{c.doc});
      reached.push_back(token);
    }
    EXPECT_EQ(reached, c.reaches) << c.doc;
  }
}

TEST_F(CoreFixture, SinksAreRemovedOnlyByTheirOwner) {
  int main_events = 0, child_events = 0;
  int main_owner = 0, child_owner = 0;
  core->SetSinks(0, &main_owner, [&](const std::string&) { main_events++; }, nullptr);
  // A window engine that listens before it attached itself listens under 0
  // too; its cancel must leave the main window's sinks in place.
  core->RemoveSinks(0, &child_owner);
  core->FanOutStatus("x");
  EXPECT_EQ(main_events, 1);
  core->SetSinks(9, &child_owner, [&](const std::string&) { child_events++; }, nullptr);
  core->DetachEngineSink(9);
  core->RemoveSinks(0, &main_owner);
  core->FanOutStatus("y");
  EXPECT_EQ(main_events, 1);
  EXPECT_EQ(child_events, 0);
}

TEST_F(CoreFixture, WithoutABridgeTheFixedAnswers) {
  library = std::make_shared<FakeBridgeLibrary>(/*fail_first=*/1000);
  core = EmbeddedQvCore::New({library, main, clock, "/state/velmora", nullptr});
  EXPECT_EQ(core->CachedIPsJSON(), R"({"ipv4":"","ipv6":""})");
  EXPECT_EQ(library->Creations(), 0);  // asking for the cache makes no bridge
  EXPECT_EQ(core->Down(), std::nullopt);
  EXPECT_EQ(library->Creations(), 0);
  EXPECT_EQ(core->MeshExecRead(3), R"({"eof":true})");
  EXPECT_EQ(core->MeshExecClose(3), R"({"ok":true})");
  EXPECT_EQ(core->Status(), R"({"state":"Stopped","version":"halvern-embedded/uninitialized"})");
  EXPECT_EQ(core->Version(), "halvern-embedded/?");
  EXPECT_EQ(core->ActiveForwards(), R"({"byTarget":{},"withToken":[]})");
  EXPECT_EQ(core->SftpCancel("t"), R"({"ok":false,"error":"bridge unavailable"})");
  EXPECT_TRUE(core->CorvnetPrefixes().empty());
}

TEST_F(CoreFixture, WrappersPassTheBridgesAnswers) {
  FakeBridge& fake = Bridge();
  fake.SetAnswer("meshExecRead", R"({"eof":false})");
  EXPECT_EQ(core->MeshExecRead(2), R"({"eof":false})");
  EXPECT_EQ(core->CachedIPsJSON(), R"({"ipv4":"100.64.0.1","ipv6":""})");
  fake.SetAnswer("down", "qvnet.Close timed out after 8s; shutdown continuing in background");
  EXPECT_EQ(core->Down(), "qvnet.Close timed out after 8s; shutdown continuing in background");
  fake.SetAnswer("down", "");
  EXPECT_EQ(core->Down(), std::nullopt);

  struct Case {
    const char* answer;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{R"(["100.64.0.0/10","fd7a:115c:a1e0::/48"])",
                                          {"100.64.0.0/10", "fd7a:115c:a1e0::/48"}},
                                         {"[]", {}},
                                         {R"(["100.64.0.0/10",3])", {}},
                                         {R"({"a":1})", {}},
                                         {"not json", {}}}) {
    fake.SetAnswer("corvnetPrefixesJSON", c.answer);
    EXPECT_EQ(core->CorvnetPrefixes(), c.want) << c.answer;
  }
}

}  // namespace
}  // namespace velmora::core
