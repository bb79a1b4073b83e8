/*
 * Runs the fake sink on frames produced by a capture bench, then checks the fake clipboard, input
 * and audio objects on their own. The sink test goes through a session's life in order: refused
 * before Start, accepted after it, gone after Stop.
 */
#include "halvern/bridge/desktest/fake_sink.h"

#include <gtest/gtest.h>

#include "halvern/bridge/desktest/capture_test_util.h"
#include "halvern/bridge/desktest/fake_host_objects.h"

namespace halvern::desktest {
namespace {

constexpr char kWelcome[] = R"({"t":"ctl.welcome","sessionId":3,"engineToken":"w1","codec":"h264","width":1280,)"
                            R"("height":720})";

TEST(FakeSink, DecodesWhatAViewerWouldShow) {
  CaptureBench t;
  ASSERT_TRUE(t.cap.Start(R"({"MaxFPS":30})").ok());
  ASSERT_TRUE(t.Produce(4, kPeriod30));
  FakeSink sink(t.clock);
  EXPECT_FALSE(*sink.SubmitFrame(3, t.Frames()[0].data, t.Frames()[0].meta));  // no session yet
  Result<std::string> init = sink.Start(kWelcome);
  ASSERT_TRUE(init.ok()) << init.error().Message();
  EXPECT_EQ(*init, R"({"textureId":1})");
  EXPECT_EQ(*sink.Start(kWelcome), R"({"textureId":1})");  // the same session keeps its texture

  for (size_t i : {0, 1, 2}) ASSERT_TRUE(*sink.SubmitFrame(3, t.Frames()[i].data, t.Frames()[i].meta));
  // An empty frame and an unknown session are both refused; the count of three below shows that
  // neither left a record.
  EXPECT_FALSE(*sink.SubmitFrame(3, {}, "{}"));
  EXPECT_FALSE(*sink.SubmitFrame(4, t.Frames()[0].data, "{}"));
  const std::vector<SinkFrame> got = sink.Frames();
  ASSERT_EQ(got.size(), 3u);
  // The barcode numbers start at 1, so the frame at position 0 reads 1.
  EXPECT_EQ(got[0].index, 1u);
  EXPECT_TRUE(got[0].key);
  EXPECT_EQ(got[1].index, 2u);
  EXPECT_FALSE(got[1].key);
  // The sink was given the bench's clock, so the times can be compared for equality.
  EXPECT_EQ(got[0].at, t.clock->Now());
  EXPECT_EQ(got[2].index, 3u);

  // Each of these two messages has a single bad field, a zero width and then another codec, so
  // each check is tried alone.
  EXPECT_FALSE(sink.Start(R"({"sessionId":5,"codec":"h264","width":0,"height":720})").ok());
  EXPECT_FALSE(sink.Start(R"({"sessionId":5,"codec":"vp9","width":10,"height":720})").ok());
  // An Error tests true when it holds a failure, so ASSERT_FALSE means success here and below.
  ASSERT_FALSE(sink.Stop());
  EXPECT_TRUE(sink.Sessions().empty());
}

TEST(FakeHostObjects, ClipboardTokenMovesBeforeTheSetterReturns) {
  FakeClipboard c;
  const int64_t before = c.ChangeToken();
  ASSERT_FALSE(c.SetText("hello"));
  EXPECT_GT(c.ChangeToken(), before);
  EXPECT_EQ(*c.ReadText(), "hello");
  const uint8_t png[] = {0x89, 'P', 'N', 'G'};
  ASSERT_FALSE(c.SetImage(png));
  EXPECT_EQ(c.ReadImage()->size(), 4u);
  // Setting an image replaces the text, which then reads as empty rather than as an error.
  EXPECT_EQ(*c.ReadText(), "");
  c.calls.Fail("SetText", Error::New("pasteboard write failed"));
  const int64_t now = c.ChangeToken();
  EXPECT_EQ(c.SetText("x").Message(), "pasteboard write failed");
  // A failed write must leave the token alone, or a watcher would see a change that never
  // happened.
  EXPECT_EQ(c.ChangeToken(), now);
  EXPECT_TRUE(c.calls.Called("SetText hello"));
}

TEST(FakeHostObjects, InjectorAndAudioRecordWhatTheyGet) {
  FakeHID hid;
  ASSERT_FALSE(hid.Inject(R"({"t":"hid.key"})"));
  hid.calls.Fail("Inject", Error::New("malformed hid message"));
  EXPECT_TRUE(hid.Inject("x"));
  // Only the first message is listed: the call that failed recorded nothing here.
  EXPECT_EQ(hid.Injected(), std::vector<std::string>{R"({"t":"hid.key"})"});

  FakeAudioCapturer cap;
  ASSERT_TRUE(cap.Start(R"({"sampleRate":48000,"channels":2,"bitrate":96000})").ok());
  EXPECT_TRUE(cap.running());
  ASSERT_FALSE(cap.Stop());
  EXPECT_FALSE(cap.running());

  FakeAudioSink sink;
  const uint8_t opus[] = {1, 2, 3};
  ASSERT_FALSE(sink.SubmitAudio(7, opus, 9, 480));
  ASSERT_EQ(sink.Submitted().size(), 1u);
  EXPECT_EQ(sink.Submitted()[0].rtp_ts, 480u);
  // Stats are empty until set for that id.
  EXPECT_EQ(sink.Stats(7), "");
  sink.SetStats(7, R"({"sub":1})");
  EXPECT_EQ(sink.Stats(7), R"({"sub":1})");
}

}  // namespace
}  // namespace halvern::desktest
