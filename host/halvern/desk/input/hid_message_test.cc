#include "host/halvern/desk/input/hid_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "host/halvern/desk/input/power_actions.h"
#include "host/halvern/desk/input/recording_backend.h"

namespace velmora::desk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class FakeRunner final : public CommandRunner {
 public:
  halvern::Result<CommandOutcome> Run(const std::vector<std::string>& argv, halvern::Duration) override {
    ran.push_back(argv);
    return outcome;
  }
  std::vector<std::vector<std::string>> ran;
  CommandOutcome outcome;
};

class HidDispatchTest : public ::testing::Test {
 protected:
  halvern::Error Inject(std::string_view msg) { return dispatcher_.Inject(msg); }
  std::vector<std::string>& events() { return backend_.events; }

  RecordingBackend backend_;
  FakeRunner runner_;
  bool allowed_ = false;
  std::string session_ = "c7";
  std::vector<std::string> log_;
  PowerActions power_{runner_, [this] { return allowed_; }, [this] { return session_; },
                      halvern::logger::FromLines([this](std::string_view l) { log_.emplace_back(l); })};
  HidDispatcher dispatcher_{backend_, &power_,
                            halvern::logger::FromLines([this](std::string_view l) { log_.emplace_back(l); })};
};

TEST_F(HidDispatchTest, MalformedMessages) {
  for (const char* msg : {"{}", "[]", R"({"t":5})", R"("hid.key")", R"({"ev":"down"})"}) {
    EXPECT_EQ(Inject(msg).Message(), "malformed hid message") << msg;
  }
  const halvern::Error err = Inject("not json");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("[json.exception.parse_error"));
  EXPECT_THAT(events(), IsEmpty());
}

TEST_F(HidDispatchTest, KeysByUsageAndByMacCode) {
  struct Case {
    const char* msg;
    std::vector<std::string> want;
  };
  const std::vector<std::string> a_down = {"key 30 down"};
  const Case cases[] = {
      {R"({"t":"hid.key","usb":458756,"ev":"down"})", a_down},
      {R"({"t":"hid.key","usb":4})", a_down},
      {R"({"t":"hid.key","usb":4,"ev":"up"})", {"key 30 up"}},
      {R"({"t":"hid.key","code":0})", a_down},
      {R"({"t":"hid.key","usb":"4","code":0})", a_down},  // a text "usb" counts as absent
      {R"({"t":"hid.key","usb":589825,"code":0})", {}},   // page 9
      {R"({"t":"hid.key","usb":50,"code":0})", {}},       // 0x32 has no key
      {R"({"t":"hid.key","usb":84,"code":0})", {}},       // keypad slash
      {R"({"t":"hid.key","usb":-4})", {}},
      {R"({"t":"hid.key","code":127})", {}},
      {R"({"t":"hid.key"})", {}},
  };
  for (const Case& c : cases) {
    events().clear();
    ASSERT_FALSE(Inject(c.msg)) << c.msg;
    EXPECT_EQ(events(), c.want) << c.msg;
  }
}

TEST_F(HidDispatchTest, ModifiersAreExact) {
  // The host holds Right Shift and Left Control; the viewer asks for Shift
  // and Command: Control is lifted for the key, Super pressed, and both put
  // back as they were.
  backend_.held_modifiers = {54, 29};
  ASSERT_FALSE(Inject(R"({"t":"hid.key","usb":4,"mods":["shift","cmd","bogus",7]})"));
  EXPECT_THAT(events(), ElementsAre("key 29 up", "key 125 down", "key 30 down", "key 125 up", "key 29 down"));

  events().clear();
  backend_.held_modifiers = {42};
  ASSERT_FALSE(Inject(R"({"t":"hid.key","usb":4})"));
  EXPECT_THAT(events(), ElementsAre("key 42 up", "key 30 down", "key 42 down"));

  events().clear();
  backend_.held_modifiers = {};
  ASSERT_FALSE(Inject(R"({"t":"hid.key","usb":4,"mods":["ctrl","alt","shift","cmd"]})"));
  EXPECT_THAT(events(), ElementsAre("key 29 down", "key 56 down", "key 42 down", "key 125 down", "key 30 down",
                                    "key 125 up", "key 42 up", "key 56 up", "key 29 up"));

  // A modifier key is posted as it is, whatever "mods" says.
  events().clear();
  ASSERT_FALSE(Inject(R"({"t":"hid.key","usb":225,"ev":"down","mods":["shift"]})"));
  EXPECT_THAT(events(), ElementsAre("key 42 down"));
}

TEST_F(HidDispatchTest, CapsLockReconciles) {
  backend_.caps_on = false;
  ASSERT_FALSE(Inject(R"({"t":"hid.key","usb":57,"lock":1})"));
  EXPECT_THAT(events(), ElementsAre("key 58 down", "key 58 up"));
  EXPECT_THAT(log_, ElementsAre("deskhid/x11: lock reconcile: caps host=0 wanted=1 -> click"));

  events().clear();
  log_.clear();
  backend_.caps_on = true;
  ASSERT_FALSE(Inject(R"({"t":"hid.key","usb":57,"lock":1})"));
  EXPECT_THAT(events(), IsEmpty());
  EXPECT_THAT(log_, IsEmpty());

  // Another key with "lock" reconciles and is then posted; a Caps Lock key
  // without "lock" is an ordinary key.
  ASSERT_FALSE(Inject(R"({"t":"hid.key","usb":4,"lock":2})"));
  EXPECT_THAT(events(), ElementsAre("key 58 down", "key 58 up", "key 30 down"));
  events().clear();
  ASSERT_FALSE(Inject(R"({"t":"hid.key","usb":57})"));
  EXPECT_THAT(events(), ElementsAre("key 58 down"));
}

TEST_F(HidDispatchTest, Mouse) {
  ASSERT_FALSE(Inject(R"({"t":"hid.mouse","x":10.5,"y":20,"btn":3,"ev":"down"})"));
  ASSERT_FALSE(Inject(R"({"t":"hid.mouse","x":11,"y":21,"btn":3,"ev":"move"})"));
  ASSERT_FALSE(Inject(R"({"t":"hid.mouse","x":12,"y":22,"btn":3,"ev":"up"})"));
  ASSERT_FALSE(Inject(R"({"t":"hid.mouse"})"));
  ASSERT_FALSE(Inject(R"({"t":"hid.mouse","x":"1","btn":1,"ev":"down"})"));
  ASSERT_FALSE(Inject(R"({"t":"hid.mouse","btn":2,"ev":"down"})"));
  ASSERT_FALSE(Inject(R"({"t":"hid.mouse","btn":4,"ev":"down"})"));
  ASSERT_FALSE(Inject(R"({"t":"hid.mouse","btn":77,"ev":"down"})"));
  EXPECT_THAT(events(), ElementsAre("move 10.5 20", "button 8 down", "move 11 21", "move 12 22", "button 8 up",
                                    "move 0 0", "move 0 0", "button 3 down", "move 0 0", "button 2 down",
                                    "move 0 0", "button 9 down", "move 0 0", "button 1 down"));
}

TEST_F(HidDispatchTest, ScrollLinesAndPixels) {
  ASSERT_FALSE(Inject(R"({"t":"hid.scroll","dx":0.7,"dy":0.4})"));
  EXPECT_THAT(events(), IsEmpty());

  ASSERT_FALSE(Inject(R"({"t":"hid.scroll","dy":1e12})"));
  EXPECT_EQ(events().size(), 128u);
  EXPECT_EQ(events().front(), "button 4 down");

  events().clear();
  ASSERT_FALSE(Inject(R"({"t":"hid.scroll","dx":-1.9,"dy":-1})"));
  EXPECT_THAT(events(), ElementsAre("button 5 down", "button 5 up", "button 7 down", "button 7 up"));

  // Pixels gather per axis until 16 make a click.
  events().clear();
  ASSERT_FALSE(Inject(R"({"t":"hid.trackpad","dx":10,"dy":-10})"));
  EXPECT_THAT(events(), IsEmpty());
  ASSERT_FALSE(Inject(R"({"t":"hid.trackpad","dx":10,"dy":-10})"));
  EXPECT_THAT(events(), ElementsAre("button 5 down", "button 5 up", "button 6 down", "button 6 up"));
  events().clear();
  ASSERT_FALSE(Inject(R"({"t":"hid.trackpad","dx":1e300})"));
  EXPECT_EQ(events().size(), 128u);
}

TEST_F(HidDispatchTest, TextWithModifiers) {
  ASSERT_FALSE(Inject(R"({"t":"hid.unicode","text":""})"));
  ASSERT_FALSE(Inject(R"({"t":"hid.unicode"})"));
  EXPECT_THAT(events(), IsEmpty());
  backend_.held_modifiers = {42};
  ASSERT_FALSE(Inject(R"({"t":"hid.unicode","text":"é"})"));
  EXPECT_THAT(events(), ElementsAre("key 42 up", "text é", "key 42 down"));
}

TEST_F(HidDispatchTest, WithoutPermissionOrUnknownTypesNothingIsPosted) {
  for (const char* msg : {R"({"t":"hid.sas"})", R"({"t":"hid.privacy","on":true})", R"({"t":"hid.audio"})"}) {
    EXPECT_FALSE(Inject(msg)) << msg;
  }
  backend_.may_post = false;
  EXPECT_FALSE(Inject(R"({"t":"hid.key","usb":4})"));
  EXPECT_FALSE(Inject(R"({"t":"hid.mouse","x":1})"));
  EXPECT_THAT(events(), IsEmpty());
}

TEST_F(HidDispatchTest, PowerNeedsTheHostsConsent) {
  EXPECT_EQ(Inject(R"({"t":"hid.power","action":"lock"})").Message(),
            "power action failed: power actions are not allowed on this host");
  EXPECT_THAT(runner_.ran, IsEmpty());
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0],
            R"(deskhid: power action "lock": power action failed: power actions are not allowed on this host)");

  allowed_ = true;
  for (const char* action : {"shutdown", "reboot", "logout", "lock"}) {
    EXPECT_FALSE(Inject(std::string(R"({"t":"hid.power","action":")") + action + "\"}")) << action;
  }
  const std::vector<std::vector<std::string>> want = {{"/usr/bin/systemctl", "poweroff"},
                                                      {"/usr/bin/systemctl", "reboot"},
                                                      {"/usr/bin/loginctl", "terminate-session", "c7"},
                                                      {"/usr/bin/loginctl", "lock-session"}};
  EXPECT_EQ(runner_.ran, want);
  EXPECT_EQ(log_.back(), R"(deskhid: power action "lock": done)");

  runner_.outcome = {1, "x"};
  EXPECT_EQ(Inject(R"({"t":"hid.power","action":"lock"})").Message(), "power action failed: exit 1 x");
  EXPECT_EQ(Inject(R"({"t":"hid.power","action":"sleep"})").Message(),
            "power action failed: unknown power action sleep");
  EXPECT_EQ(Inject(R"({"t":"hid.power"})").Message(), "power action failed: missing 'action'");
  session_.clear();
  EXPECT_THAT(Inject(R"({"t":"hid.power","action":"logout"})").Message(),
              StartsWith("power action failed: no login session"));
  EXPECT_EQ(runner_.ran.size(), 5u);
}

TEST_F(HidDispatchTest, MessagesOfTwoSessionsDoNotInterleave) {
  constexpr int kEach = 200;
  auto session = [this](const char* msg) {
    for (int i = 0; i < kEach; ++i) ASSERT_FALSE(Inject(msg));
  };
  std::thread a(session, R"({"t":"hid.key","usb":4,"mods":["shift"]})");
  std::thread b(session, R"({"t":"hid.key","usb":5,"mods":["ctrl"]})");
  a.join();
  b.join();
  ASSERT_EQ(events().size(), 2u * kEach * 3);
  for (size_t i = 0; i < events().size(); i += 3) {
    const bool is_a = events()[i] == "key 42 down";
    const std::vector<std::string> got(events().begin() + i, events().begin() + i + 3);
    const std::vector<std::string> want = is_a ? std::vector<std::string>{"key 42 down", "key 30 down", "key 42 up"}
                                               : std::vector<std::string>{"key 29 down", "key 48 down", "key 29 up"};
    ASSERT_EQ(got, want) << i;
  }
}

TEST(ProcessRunnerTest, CapturesStderrAndExitAndTimesOut) {
  auto runner = NewProcessRunner();
  auto out = runner->Run({"/bin/sh", "-c", "printf 'bad\\n' >&2; exit 3"}, std::chrono::seconds(30));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->exit_status, 3);
  EXPECT_EQ(out->stderr_text, "bad\n");

  EXPECT_FALSE(runner->Run({"/nonexistent/program"}, std::chrono::seconds(30)).ok());
  auto slow = runner->Run({"/bin/sleep", "30"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(slow.ok());
  EXPECT_THAT(slow.error().Message(), StartsWith("timed out"));
}

}  // namespace
}  // namespace velmora::desk
