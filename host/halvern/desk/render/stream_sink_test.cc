#include "host/halvern/desk/render/stream_sink.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

#include "host/halvern/desk/render/capi_sink.h"
#include "host/halvern/desk/render/clip_test_util.h"
#include "host/halvern/desk/render/sink_error.h"
#include "qvtime/fake_clock.h"

namespace velmora::desk {
namespace {

using texture::ManualTextureRegistry;

class StreamSinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    h264_ = new std::vector<Bytes>(MakeClip("testsrc2=size=320x240:rate=30", 2, false));
    hevc_ = new std::vector<Bytes>(MakeClip("testsrc2=size=320x240:rate=30", 1, true));
    ASSERT_EQ(h264_->size(), 2u) << "ffmpeg with libx264 is needed";
    ASSERT_EQ(hevc_->size(), 1u) << "ffmpeg with libx265 is needed";
  }

  halvern::Result<std::string> Start(std::optional<std::string> welcome) {
    return WhilePumping({main_, child_}, [&] {
      return sink_.Start(welcome ? std::optional<std::string_view>(*welcome) : std::nullopt);
    });
  }

  // Whether the session turns the codec's first frame into a picture.
  bool Decodes(int32_t session, const std::vector<Bytes>& clip) {
    halvern::Result<bool> r = sink_.SubmitFrame(session, clip[0]);
    return r.ok() && r.value();
  }

  static inline std::vector<Bytes>* h264_ = nullptr;
  static inline std::vector<Bytes>* hevc_ = nullptr;
  std::shared_ptr<ManualTextureRegistry> main_ = ManualTextureRegistry::New();
  std::shared_ptr<ManualTextureRegistry> child_ = ManualTextureRegistry::New();
  DeskStreamSink sink_{std::make_shared<halvern::qvtime::StdClock>(), halvern::logger::Logf()};
};

TEST_F(StreamSinkTest, AWelcomeWithOnlyTheMainWindowGetsATextureThere) {
  sink_.AttachEngine(0, main_);
  halvern::Result<std::string> doc = Start(R"({"sessionId":5,"codec":"AVC","width":1920,"height":1080})");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(doc.value(), R"({"textureId":1})");
  EXPECT_EQ(main_->size(), 1u);
  EXPECT_EQ(sink_.EngineToken(5), 0);
  EXPECT_TRUE(Decodes(5, *h264_));
}

TEST_F(StreamSinkTest, CodecNames) {
  sink_.AttachEngine(0, main_);
  struct Case {
    std::string codec_field;
    bool hevc;
  } cases[] = {{R"("codec":"h.265",)", true}, {R"("codec":"HEVC",)", true}, {R"("codec":"H265",)", true},
               {R"("codec":"h.264",)", false}, {"", false}};
  int32_t id = 10;
  for (const Case& c : cases) {
    ++id;
    auto doc = Start("{" + c.codec_field + R"("sessionId":)" + std::to_string(id) + R"(,"width":64,"height":64})");
    ASSERT_TRUE(doc.ok()) << c.codec_field << doc.error().Message();
    EXPECT_TRUE(Decodes(id, c.hevc ? *hevc_ : *h264_)) << c.codec_field;
  }
}

TEST_F(StreamSinkTest, BadWelcomesAreCodeOneWithTheWholeText) {
  sink_.AttachEngine(0, main_);
  const std::string welcomes[] = {
      R"({"sessionId":1,"codec":"VP9","width":64,"height":64})",
      R"({"sessionId":1,"codec":"h264","height":64})",
      R"({"sessionId":1,"codec":"h264","width":0,"height":64})",
      R"({"sessionId":1,"codec":"h264","width":"64","height":64})",
      R"({"sessionId":4294967296,"width":64,"height":64})",
      R"(not json)",
  };
  for (const std::string& w : welcomes) {
    halvern::Result<std::string> r = Start(w);
    ASSERT_FALSE(r.ok()) << w;
    EXPECT_EQ(SinkErrorCode(r.error()), 1) << w;
    EXPECT_EQ(r.error().Message(), "unsupported geometry or codec: " + w);
  }
  halvern::Result<std::string> none = Start(std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "unsupported geometry or codec: ");
  EXPECT_EQ(main_->registrations(), 0);
}

TEST_F(StreamSinkTest, AnUnattachedTokenFallsBackToAnAttachedWindowAndKeepsItsToken) {
  sink_.AttachEngine(42, child_);
  ASSERT_TRUE(Start(R"({"sessionId":3,"engineToken":7,"width":64,"height":64})").ok());
  EXPECT_EQ(child_->size(), 1u);
  EXPECT_EQ(sink_.EngineToken(3), 7);
  EXPECT_EQ(sink_.DetachEngine(42), std::vector<int32_t>{});  // the session belongs to token 7
  EXPECT_EQ(sink_.DetachEngine(7), std::vector<int32_t>{3});
}

TEST_F(StreamSinkTest, NoWindowIsCodeTwoAndRecordsNothing) {
  halvern::Result<std::string> r = Start(R"({"sessionId":3,"width":64,"height":64})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(SinkErrorCode(r.error()), 2);
  EXPECT_EQ(r.error().Message(), "texture registry not wired (viewer unavailable)");
  EXPECT_FALSE(sink_.EngineToken(3));
}

TEST_F(StreamSinkTest, StartingASessionTwiceKeepsOneTexture) {
  sink_.AttachEngine(0, main_);
  const std::string w = R"({"sessionId":9,"width":64,"height":64})";
  auto first = Start(w);
  auto second = Start(w);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first.value(), second.value());
  EXPECT_EQ(main_->registrations(), 1);
}

TEST_F(StreamSinkTest, SubmitDetachAndStop) {
  sink_.AttachEngine(0, main_);
  sink_.AttachEngine(8, child_);
  ASSERT_TRUE(Start(R"({"sessionId":1,"width":64,"height":64})").ok());
  ASSERT_TRUE(Start(R"({"sessionId":2,"engineToken":8,"width":64,"height":64})").ok());
  ASSERT_TRUE(Start(R"({"sessionId":3,"engineToken":8,"width":64,"height":64})").ok());

  halvern::Result<bool> unknown = sink_.SubmitFrame(99, (*h264_)[0]);
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown.value());
  halvern::Result<bool> empty = sink_.SubmitFrame(1, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty.value());

  EXPECT_FALSE(sink_.GrabPng(1));
  EXPECT_TRUE(Decodes(1, *h264_));
  EXPECT_TRUE(sink_.GrabPng(1));

  EXPECT_EQ(sink_.DetachEngine(8), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(sink_.DetachEngine(8), std::vector<int32_t>{});
  child_->runPending();
  EXPECT_EQ(child_->size(), 0u);

  EXPECT_TRUE(sink_.Stop());
  EXPECT_FALSE(sink_.GrabPng(1));
  EXPECT_FALSE(sink_.EngineToken(1));
  main_->runPending();
  EXPECT_EQ(main_->size(), 0u);
  EXPECT_EQ(main_->unregistrations(), 1);
  // The window stays attached.
  EXPECT_TRUE(Start(R"({"sessionId":1,"width":64,"height":64})").ok());
}

TEST_F(StreamSinkTest, ARegistrationNotMadeInFiveSecondsIsCodeFour) {
  auto fake = halvern::qvtime::FakeClock::New();
  DeskStreamSink sink(fake, halvern::logger::Logf());
  sink.AttachEngine(0, main_);
  auto started = std::async(std::launch::async, [&] { return sink.Start(R"({"sessionId":1,"width":64,"height":64})"); });
  while (fake->PendingTimers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fake->Advance(std::chrono::seconds(5));
  halvern::Result<std::string> r = started.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(SinkErrorCode(r.error()), 4);
  EXPECT_EQ(r.error().Message(), "texture registration / decoder prep failed");
  main_->runPending();
  EXPECT_EQ(main_->registrations(), 0);
  EXPECT_FALSE(sink.EngineToken(1));
}

TEST_F(StreamSinkTest, CapabilitiesOfferHevcUnlessWithheld) {
  EXPECT_EQ(sink_.Capabilities().value(), R"({"decodeCodecs":["h264","hevc"]})");
  setenv("VELMORA_DESK_DECODE_HEVC", "0", 1);
  EXPECT_EQ(sink_.Capabilities().value(), R"({"decodeCodecs":["h264"]})");
  unsetenv("VELMORA_DESK_DECODE_HEVC");
}

TEST_F(StreamSinkTest, TheCTableCarriesResultsAndErrors) {
  auto sink = std::make_shared<DeskStreamSink>(std::make_shared<halvern::qvtime::StdClock>(), halvern::logger::Logf());
  sink->AttachEngine(0, main_);
  HalvernDeskStreamSink t = DeskStreamSinkTable(sink);
  char* err = nullptr;
  char* caps = t.capabilities(t.ctx, &err);
  EXPECT_STREQ(caps, R"({"decodeCodecs":["h264","hevc"]})");
  free(caps);
  EXPECT_EQ(t.start(t.ctx, R"({"codec":"vp9"})", &err), nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, R"(unsupported geometry or codec: {"codec":"vp9"})");
  free(err);
  err = nullptr;
  char* doc = WhilePumping({main_}, [&] { return t.start(t.ctx, R"({"sessionId":4,"width":8,"height":8})", &err); });
  EXPECT_STREQ(doc, R"({"textureId":1})");
  free(doc);
  const Bytes& frame = (*h264_)[0];
  EXPECT_TRUE(t.submit_frame(t.ctx, 4, frame.data(), frame.size(), "{}", &err));
  EXPECT_FALSE(t.submit_frame(t.ctx, 5, frame.data(), frame.size(), "{}", &err));
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(t.stop(t.ctx, &err));
  t.release(t.ctx);
  main_->runPending();
  EXPECT_EQ(main_->size(), 0u);
}

}  // namespace
}  // namespace velmora::desk
