// The desk media on a Wayland session: detected from the environment, the
// capturer and injector are GNOME's without anyone asking for them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/channel/main_queue.h"
#include "host/halvern/desk/audio/audio_sink.h"
#include "host/halvern/desk/audio/null_devices.h"
#include "host/halvern/desk/capture/desk_capturer.h"
#include "host/halvern/desk/wiring/desk_wiring.h"
#include "host/testing/temp_dir.h"
#include "host/testing/wayland/gnome_desktop.h"
#include "qvtime/clock.h"

namespace velmora::desk {
namespace {

TEST(DeskWiringWayland, AGnomeSessionIsCapturedThroughMutter) {
  std::string why;
  auto desktop = hosttest::GnomeDesktop::Start(&why);
  if (!desktop) {
    if (why.find("is not installed") != std::string::npos) GTEST_SKIP() << why;
    FAIL() << why;
  }
  auto clock = std::make_shared<halvern::qvtime::StdClock>();
  hosttest::TempDir cache("desk-wiring-wayland");
  std::vector<std::string> logs;
  DeskWiringOptions o{.main = channel::ManualMainQueue::New(clock),
                      .clock = clock,
                      .logf = halvern::logger::FromLines([&](std::string_view l) { logs.emplace_back(l); })};
  o.open_audio_output = [] { return std::make_unique<NullOutput>(); };
  o.open_audio_input = [] { return std::unique_ptr<AudioInput>(); };
  o.clipboard_cache_dir = (cache / "clipboard").string();
  std::shared_ptr<DeskWiring> desk = DeskWiring::New(std::move(o));

  nlohmann::json displays = nlohmann::json::parse(desk->capturer().ListDisplays());
  ASSERT_EQ(displays.size(), 1u) << displays << testing::PrintToString(logs);
  EXPECT_EQ(displays[0]["name"], "Meta-0");
  auto info = desk->capturer().Start("{}");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(nlohmann::json::parse(*info)["Width"], 1280);
  desk->capturer().Stop();
  EXPECT_TRUE(logs.empty()) << testing::PrintToString(logs);
}

}  // namespace
}  // namespace velmora::desk
