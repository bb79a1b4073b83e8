#include "host/halvern/desk/wiring/desk_wiring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/channel/channel_host.h"
#include "host/channel/lanes.h"
#include "host/halvern/desk/audio/audio_sink.h"
#include "host/halvern/desk/audio/null_devices.h"
#include "host/halvern/desk/clipboard/desk_clipboard.h"
#include "host/halvern/desk/input/capi_injector.h"
#include "host/halvern/desk/render/stream_sink.h"
#include "host/halvern/desk/render/clip_test_util.h"
#include "host/halvern/dispatch.h"
#include "host/halvern/fakebridge/fake_bridge.h"
#include "host/testing/temp_dir.h"
#include "host/testing/xvfb_display.h"
#include "host/texture/texture_registry.h"
#include "qvtime/clock.h"

namespace velmora::desk {
namespace {

using channel::Map;
using channel::MethodResult;
using channel::Value;
using core::FakeBridge;
using core::FakeBridgeLibrary;
using texture::ManualTextureRegistry;

// Waits for done() while the GUI queue runs; a hang guard, not a timing check.
template <typename F>
bool PumpUntil(channel::ManualMainQueue& main, F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto start = std::chrono::steady_clock::now();
  while (!done()) {
    main.RunPending();
    if (std::chrono::steady_clock::now() - start > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  main.RunPending();
  return true;
}

class DeskWiringTest : public ::testing::Test {
 protected:
  // The desk media with the given screen and injector (none: nothing on X).
  void Make(bool on_x) {
    DeskWiringOptions o{.main = main_, .clock = clock_, .logf = halvern::logger::FromLines([](std::string_view) {})};
    if (!on_x) o.open_injector = [] { return std::unique_ptr<DeskInputInjector>(); };
    o.open_audio_output = [] { return std::make_unique<NullOutput>(); };
    o.open_audio_input = [] { return std::unique_ptr<AudioInput>(); };
    o.clipboard_cache_dir = (cache_ / "clipboard").string();
    desk_ = DeskWiring::New(std::move(o));
    core_ = core::EmbeddedQvCore::New({library_, main_, clock_, "/state/velmora", desk_});
  }
  FakeBridge& Bridge() {
    core_->EnsureBridge();
    return *library_->Made();
  }
  // A viewer session of window token drawn in registry, as the bridge opens one.
  void OpenSession(int32_t id, int64_t token, const std::shared_ptr<ManualTextureRegistry>& registry) {
    desk_->AttachEngine(token, registry);
    const std::string welcome = "{\"sessionId\":" + std::to_string(id) + ",\"engineToken\":" + std::to_string(token) +
                                R"(,"codec":"h264","width":320,"height":240})";
    auto started = WhilePumping({registry}, [&] { return desk_->stream_sink().Start(welcome); });
    ASSERT_TRUE(started.ok()) << started.error().Message();
  }
  void OpenAudio(int32_t id) {
    ASSERT_FALSE(desk_->audio_sink().Start("{\"sessionId\":" + std::to_string(id) + "}"));
  }
  bool PlaysAudio(int32_t id) { return !desk_->audio_sink().Stats(id).empty(); }

  std::shared_ptr<halvern::qvtime::StdClock> clock_ = std::make_shared<halvern::qvtime::StdClock>();
  std::shared_ptr<channel::ManualMainQueue> main_ = channel::ManualMainQueue::New(clock_);
  std::shared_ptr<FakeBridgeLibrary> library_ = std::make_shared<FakeBridgeLibrary>();
  hosttest::TempDir cache_{"desk-wiring"};
  std::shared_ptr<DeskWiring> desk_;
  std::shared_ptr<core::EmbeddedQvCore> core_;
};

TEST_F(DeskWiringTest, TheBridgeGetsEachObjectOnceAndTheCapturersFrames) {
  std::string why;
  auto x = hosttest::XvfbDisplay::Start({"-screen", "0", "320x240x24"}, &why);
  if (!x) GTEST_SKIP() << "no X server: " << why;
  hosttest::ScopedDisplay on(x->display());
  Make(/*on_x=*/true);
  FakeBridge& bridge = Bridge();
  for (const char* op : {"setDeskCapturer", "setDeskHIDInjector", "setDeskClipboard", "setDeskStreamSink",
                         "setDeskAudioSink", "setDeskAudioCapturer"}) {
    EXPECT_EQ(bridge.CallCount(op), 1u) << op;
  }
  // The order of creation and of the setters is the one the bridge expects.
  std::vector<std::string> setters;
  for (const FakeBridge::Call& c : bridge.Calls()) {
    if (c.op.rfind("setDesk", 0) == 0) setters.push_back(c.op);
  }
  EXPECT_EQ(setters, (std::vector<std::string>{"setDeskCapturer", "setDeskHIDInjector", "setDeskClipboard",
                                               "setDeskStreamSink", "setDeskAudioSink", "setDeskAudioCapturer"}));
  core_->EnsureBridge();
  EXPECT_EQ(library_->Creations(), 1);

  // Capture started through the table the bridge was given reports to it.
  HalvernDeskCapturer table = bridge.Kept<HalvernDeskCapturer>("setDeskCapturer");
  char* err = nullptr;
  char* info = table.start(table.ctx, "{}", &err);
  ASSERT_EQ(err, nullptr) << err;
  std::free(info);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(PumpUntil(*main_, [&] { return bridge.CallCount("onDeskFrame") > 0; }));
  std::printf("first frame after %lld ms\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                       std::chrono::steady_clock::now() - start)
                                                                       .count()));
  for (const FakeBridge::Call& c : bridge.Calls()) {
    if (c.op != "onDeskFrame") continue;
    EXPECT_GT(std::stoul(c.args), 0u) << "frame bytes and metadata: " << c.args;
    EXPECT_NE(c.args.find("\"n\":1"), std::string::npos) << c.args;
    break;
  }
  ASSERT_TRUE(table.stop(table.ctx, &err));
}

TEST_F(DeskWiringTest, DetachingAWindowClosesTheAudioOfItsSessionsOnly) {
  Make(/*on_x=*/false);
  auto seven = ManualTextureRegistry::New();
  auto eight = ManualTextureRegistry::New();
  OpenSession(3, 7, seven);
  OpenSession(4, 7, seven);
  OpenSession(5, 8, eight);
  for (int32_t id : {3, 4, 5, 6}) OpenAudio(id);  // 6 plays without a picture

  core_->DetachDeskEngine(7);
  EXPECT_FALSE(PlaysAudio(3));
  EXPECT_FALSE(PlaysAudio(4));
  EXPECT_TRUE(PlaysAudio(5));
  EXPECT_TRUE(PlaysAudio(6));
  EXPECT_FALSE(desk_->EngineTokenOfSession(3));
  EXPECT_EQ(desk_->EngineTokenOfSession(5), 8);

  // A window without sessions changes nothing.
  core_->DetachDeskEngine(9);
  EXPECT_TRUE(PlaysAudio(5));
  EXPECT_TRUE(PlaysAudio(6));
}

TEST_F(DeskWiringTest, TearingDownASessionTakesItsRendererAndAudioAndAnUnknownOneNothing) {
  Make(/*on_x=*/false);
  auto registry = ManualTextureRegistry::New();
  OpenSession(3, 7, registry);
  OpenSession(4, 7, registry);
  OpenAudio(3);
  OpenAudio(4);

  core_->TearDownDeskSession(99);
  EXPECT_EQ(desk_->EngineTokenOfSession(3), 7);
  EXPECT_EQ(desk_->EngineTokenOfSession(4), 7);
  EXPECT_TRUE(PlaysAudio(3));
  EXPECT_TRUE(PlaysAudio(4));

  core_->TearDownDeskSession(3);
  registry->runPending();
  EXPECT_FALSE(desk_->EngineTokenOfSession(3));
  EXPECT_FALSE(PlaysAudio(3));
  EXPECT_EQ(desk_->EngineTokenOfSession(4), 7);
  EXPECT_TRUE(PlaysAudio(4));
  EXPECT_EQ(registry->size(), 1u);
}

// The channel methods over the real desk media, in one window.
class DeskMethodsTest : public DeskWiringTest {
 protected:
  void SetUp() override {
    Make(/*on_x=*/false);
    channel::Window& w = host_.Open(0);
    plugin_ = core::HalvernPlugin::Register(w.registrar(core::kRegistrarName),
                                            {core_, main_, lanes_, nullptr, halvern::logger::Logf(), registry_});
    core::ServeMethodChannel(w.registrar(core::kRegistrarName), plugin_, {core_, lanes_});
  }
  MethodResult Call(const std::string& method, Value args = {}) {
    bool done = false;
    MethodResult result;
    host_.Find(0)->InvokeMethod(core::kMethodChannel, {method, std::move(args)}, [&](const MethodResult& r) {
      done = true;
      result = r;
    });
    EXPECT_TRUE(PumpUntil(*main_, [&] {
      registry_->runPending();
      return done;
    })) << method;
    return result;
  }

  std::shared_ptr<ManualTextureRegistry> registry_ = ManualTextureRegistry::New();
  std::shared_ptr<channel::Lanes> lanes_ = std::make_shared<channel::Lanes>(main_, clock_);
  channel::ChannelHost host_{main_};
  std::shared_ptr<core::HalvernPlugin> plugin_;
};

TEST_F(DeskMethodsTest, AttachingRecordsTheTokenAndTheWindowsTextures) {
  EXPECT_EQ(Call("attachDeskEngine", Map{{"token", int64_t{1} << 40}}), MethodResult::Success(Value()));
  EXPECT_EQ(plugin_->engine_token(), int64_t{1} << 40);
  auto started = WhilePumping({registry_}, [&] {
    return desk_->stream_sink().Start(R"({"sessionId":2,"engineToken":1099511627776,"width":64,"height":64})");
  });
  ASSERT_TRUE(started.ok()) << started.error().Message();
  EXPECT_EQ(registry_->size(), 1u);
}

TEST_F(DeskMethodsTest, GrabbingAFrameIsNoFrameUntilOneIsDecodedThenPng) {
  const std::vector<Bytes> clip = MakeClip("testsrc2=size=320x240:rate=30", 1, false);
  ASSERT_EQ(clip.size(), 1u) << "ffmpeg with libx264 is needed";
  OpenSession(3, 0, registry_);
  EXPECT_EQ(Call("deskStreamGrabFrame", Map{{"sessionId", 3}}),
            MethodResult::Error("noFrame", "no decoded frame available"));
  halvern::Result<bool> decoded = desk_->stream_sink().SubmitFrame(3, clip[0]);
  ASSERT_TRUE(decoded.ok() && decoded.value());
  MethodResult png = Call("deskStreamGrabFrame", Map{{"sessionId", 3}});
  ASSERT_EQ(png.kind, MethodResult::Kind::kSuccess);
  const Bytes* bytes = png.value.As<Bytes>();
  ASSERT_NE(bytes, nullptr);
  ASSERT_GT(bytes->size(), 8u);
  EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 4), (Bytes{0x89, 'P', 'N', 'G'}));
  // Another session's id has no frame.
  EXPECT_EQ(Call("deskStreamGrabFrame", Map{{"sessionId", 4}}).kind, MethodResult::Kind::kError);
}

TEST_F(DeskMethodsTest, TheLocalClipboardsImage) {
  // No image on the clipboard: only "ok".
  EXPECT_EQ(Call("clipboardReadImage"), MethodResult::Success(Map{{"ok", true}}));
  // No path: false, and the clipboard is left alone.
  ASSERT_FALSE(desk_->clipboard().SetText("keep me"));
  const int64_t token = desk_->clipboard().ChangeToken();
  EXPECT_EQ(Call("clipboardSetImage"), MethodResult::Success(false));
  EXPECT_EQ(Call("clipboardSetImage", Map{{"path", 5}}), MethodResult::Success(false));
  EXPECT_EQ(desk_->clipboard().ChangeToken(), token);
  EXPECT_EQ(desk_->clipboard().ReadText(), "keep me");
  // A file that is no image: false as well.
  const std::string not_png = (cache_ / "note.png").string();
  std::ofstream(not_png) << "not an image";
  EXPECT_EQ(Call("clipboardSetImage", Map{{"path", not_png}}), MethodResult::Success(false));
  EXPECT_EQ(desk_->clipboard().ReadText(), "keep me");
}

}  // namespace
}  // namespace velmora::desk
