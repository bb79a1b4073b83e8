#include "host/halvern/desk/input/x11_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/mutex.h"
#include "base/sprintf.h"
#include "host/halvern/desk/input/capi_injector.h"
#include "host/halvern/desk/input/x11_event_recorder_test_util.h"
#include "host/testing/xvfb_display.h"

namespace velmora::desk {
namespace {

using ::testing::ElementsAre;

std::string KeyboardMapText() {
  std::string out;
  FILE* p = popen("xmodmap -pke 2>&1", "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bool noServer = false;
    const std::string why = rig_.Start(&noServer);
    if (noServer) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    display_.emplace(rig_.xvfb->display());
  }

  void Inject(std::string_view msg) { ASSERT_FALSE(rig_.dispatcher->Inject(msg)) << msg; }

  X11InputRig rig_;
  std::optional<hosttest::ScopedDisplay> display_;
};

TEST_F(X11InputTest, KeysPointerWheelCapsAndText) {
  const std::string map_before = KeyboardMapText();
  const auto start = std::chrono::steady_clock::now();

  Inject(R"({"t":"hid.key","usb":4,"ev":"down"})");
  Inject(R"({"t":"hid.key","usb":4,"ev":"up"})");
  Inject(R"({"t":"hid.key","usb":458756,"mods":["shift","cmd"]})");
  Inject(R"({"t":"hid.key","usb":458756,"ev":"up","mods":["shift","cmd"]})");
  // Shift and Super go down around the second A, and up after it.
  EXPECT_THAT(rig_.recorder->Take(6), ElementsAre("key 38 0 61", "key 50 0 ffe1", "key 133 1 ffeb", "key 38 41 61",
                                              "key 50 0 ffe1", "key 133 1 ffeb"));

  rig_.input->SetCaptureOrigin(100, 50);
  Inject(R"({"t":"hid.mouse","x":10,"y":10,"btn":1,"ev":"down"})");
  Inject(R"({"t":"hid.mouse","x":20,"y":30,"btn":1,"ev":"move"})");
  Inject(R"({"t":"hid.mouse","x":20,"y":30,"btn":1,"ev":"up"})");
  Inject(R"({"t":"hid.mouse","x":20,"y":30,"btn":3,"ev":"down"})");
  Inject(R"({"t":"hid.mouse","x":20,"y":30,"btn":3,"ev":"up"})");
  Inject(R"({"t":"hid.mouse","x":20,"y":30,"btn":4,"ev":"down"})");
  Inject(R"({"t":"hid.mouse","x":20,"y":30,"btn":4,"ev":"up"})");
  // Every message places the pointer first; X reports a drag as motion
  // with the button held.
  EXPECT_THAT(rig_.recorder->Take(13),
              ElementsAre("motion 110,60 0", "press 3", "motion 120,80 400", "motion 120,80 400", "release 3",
                          "motion 120,80 0", "press 8", "motion 120,80 0", "release 8", "motion 120,80 0",
                          "press 9", "motion 120,80 0", "release 9"));

  Inject(R"({"t":"hid.scroll","dx":-1,"dy":2})");
  Inject(R"({"t":"hid.trackpad","dx":16,"dy":-20})");
  EXPECT_THAT(rig_.recorder->Take(10), ElementsAre("press 4", "release 4", "press 4", "release 4", "press 7",
                                               "release 7", "press 5", "release 5", "press 6", "release 6"));

  Inject(R"({"t":"hid.key","usb":4,"lock":1})");
  Inject(R"({"t":"hid.key","usb":4,"ev":"up","lock":1})");
  EXPECT_TRUE(rig_.input->CapsLockOn());
  Inject(R"({"t":"hid.key","usb":57,"ev":"down","lock":0})");
  EXPECT_FALSE(rig_.input->CapsLockOn());
  EXPECT_THAT(rig_.recorder->Take(3), ElementsAre("key 66 0 ffe5", "key 38 2 61", "key 66 2 ffe5"));

  Inject(R"({"t":"hid.unicode","text":"e\u0301\ud83d\ude00"})");
  const std::vector<std::string> typed = rig_.recorder->Take(3);
  ASSERT_EQ(typed.size(), 3u);
  EXPECT_THAT(typed[0], ::testing::EndsWith(" 1000065"));
  EXPECT_THAT(typed[1], ::testing::EndsWith(" 1000301"));
  EXPECT_THAT(typed[2], ::testing::EndsWith(" 101f600"));

  EXPECT_FALSE(rig_.input->CapsLockOn());
  EXPECT_TRUE(rig_.input->HeldModifierKeys().empty());
  std::printf("x11 input round took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  rig_.dispatcher.reset();
  rig_.input.reset();
  EXPECT_EQ(KeyboardMapText(), map_before) << "the lent keycodes are given back on close";
}

// A client that handles each key 50 ms late still reads the character it
// was typed with, repeated letters and all, across two texts.
TEST_F(X11InputTest, TextReachesAClientThatHandlesKeysLate) {
  rig_.recorder->LagKeys(std::chrono::milliseconds(50));
  Inject(R"({"t":"hid.unicode","text":"hello"})");
  Inject(R"({"t":"hid.unicode","text":" w\u00f6rld"})");
  std::vector<std::string> keysyms;
  for (const std::string& e : rig_.recorder->Take(11)) keysyms.push_back(e.substr(e.rfind(' ') + 1));
  EXPECT_THAT(keysyms, ElementsAre("1000068", "1000065", "100006c", "100006c", "100006f", "1000020", "1000077",
                                   "10000f6", "1000072", "100006c", "1000064"));
}

TEST_F(X11InputTest, TheBridgesTableReachesTheDisplay) {
  std::string why;
  std::shared_ptr<DeskInputInjector> injector = DeskInputInjector::New(halvern::logger::Logf(), &why);
  ASSERT_TRUE(injector) << why;
  injector->SetCaptureOrigin(5, 6);
  HalvernDeskHIDInjector table = DeskHIDInjectorTable(injector);
  injector.reset();

  char* err = nullptr;
  EXPECT_TRUE(table.inject(table.ctx, R"({"t":"hid.mouse","x":1,"y":2})", &err));
  EXPECT_TRUE(table.inject(table.ctx, R"({"t":"hid.key","usb":5})", &err));
  EXPECT_TRUE(table.inject(table.ctx, R"({"t":"hid.key","usb":5,"ev":"up"})", &err));
  EXPECT_EQ(err, nullptr);
  EXPECT_THAT(rig_.recorder->Take(2), ElementsAre("motion 6,8 0", "key 56 0 62"));

  struct Case {
    const char* msg;
    const char* want;
  };
  const Case failures[] = {
      {nullptr, "malformed hid message"},
      {"[]", "malformed hid message"},
      {R"({"t":"hid.power","action":"reboot"})", "power action failed: power actions are not allowed on this host"},
  };
  for (const Case& c : failures) {
    err = nullptr;
    EXPECT_FALSE(table.inject(table.ctx, c.msg, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, c.want);
    free(err);
  }
  table.release(table.ctx);
}

}  // namespace
}  // namespace velmora::desk
