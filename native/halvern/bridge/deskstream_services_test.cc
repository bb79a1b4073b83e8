// The desk against fake services, with no bridge behind it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "halvern/bridge/deskstream_audio.h"
#include "halvern/bridge/deskstream_file.h"
#include "halvern/bridge/desktest/fake_desk_services.h"
#include "halvern/bridge/desktest/fake_host_objects.h"
#include "runtime/context.h"

namespace halvern::bridge {
namespace {
namespace services_test {

TEST(DeskServicesTest, StoppingAudioCaptureLogsOnlyARefusal) {
  desktest::FakeDeskServices d;
  stopDeskAudioCapture(d);  // none registered
  auto audio = std::make_shared<desktest::FakeAudioCapturer>();
  d.audio_capturer = audio;
  stopDeskAudioCapture(d);
  EXPECT_TRUE(audio->calls.Called("Stop"));
  EXPECT_TRUE(d.Lines().empty());
  audio->calls.Fail("Stop", Error::New("device gone"));
  stopDeskAudioCapture(d);
  EXPECT_EQ(d.Lines(), std::vector<std::string>{"deskstream: audio capturer stop: device gone"});
}

TEST(DeskServicesTest, AFileDialIsBoundedBy20Seconds) {
  desktest::FakeDeskServices d;
  const Time before = Time::Now();
  Result<std::unique_ptr<MeshFSLink>> link = deskDialRemoteFiles(d, Background(), "host-a");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().Message(), "no remote files without a mesh");
  const std::vector<desktest::FakeDeskServices::Dial> dials = d.Dials();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].host, "host-a");
  EXPECT_EQ(dials[0].timeout_ms, 20'000);
  ASSERT_FALSE(dials[0].deadline.IsZero());
  EXPECT_LE(dials[0].deadline.Sub(before), 20 * kSecond + kSecond);
  EXPECT_GE(dials[0].deadline.Sub(before), 19 * kSecond);
}

}  // namespace services_test
}  // namespace
}  // namespace halvern::bridge
