#include "host/halvern/desk/audio/capi_audio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/halvern/desk/audio/null_devices.h"
#include "host/halvern/desk/audio/opus_test_util.h"

namespace velmora::desk {
namespace {

// An input that cannot start.
class DeadInput : public AudioInput {
 public:
  halvern::Error Start(BufferFn) override { return halvern::Error::New("Connection refused"); }
  void Stop() override {}
};

// A malloc'd text of a table, freed.
std::string Take(char* s) {
  std::string out = s ? s : "(null)";
  std::free(s);
  return out;
}

TEST(DeskAudioCapturerTable, CarriesStartsAndTheirErrors) {
  std::shared_ptr<ToneGenerator> gen = ToneGenerator::New({});
  std::vector<std::string> metas;
  auto capturer = std::make_shared<DeskAudioCapturer>(
      [gen] { return gen->Open(); }, [&](std::span<const uint8_t>, const std::string& meta) { metas.push_back(meta); });
  HalvernDeskAudioCapturer t = DeskAudioCapturerTable(capturer);
  char* err = nullptr;
  EXPECT_EQ(Take(t.start(t.ctx, R"({"sampleRate":48000,"channels":2,"bitrate":96000})", &err)), "");
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(t.set_bitrate(t.ctx, 64000, &err));
  ASSERT_TRUE(gen->Push(1024));
  capturer->Flush();
  EXPECT_EQ(metas, (std::vector<std::string>{R"({"t":0})", R"({"t":10000})"}));
  EXPECT_TRUE(t.stop(t.ctx, &err));
  EXPECT_FALSE(gen->Push(480)) << "stopped";
  t.release(t.ctx);

  auto dead = std::make_shared<DeskAudioCapturer>([] { return std::make_unique<DeadInput>(); }, nullptr);
  HalvernDeskAudioCapturer d = DeskAudioCapturerTable(dead);
  EXPECT_EQ(d.start(d.ctx, nullptr, &err), nullptr);
  EXPECT_EQ(Take(err), "Connection refused");
  d.release(d.ctx);
}

TEST(DeskAudioSinkTable, CarriesPacketsStatsAndErrors) {
  DeskAudioSink::Options o;
  o.output = std::make_unique<NullOutput>();
  o.dump = false;
  o.diag_thread = false;
  auto sink = std::make_shared<DeskAudioSink>(std::move(o));
  HalvernDeskAudioSink t = DeskAudioSinkTable(sink);
  char* err = nullptr;
  EXPECT_EQ(t.start(t.ctx, "x", &err), nullptr);
  EXPECT_EQ(Take(err), "missing sessionId: x");
  err = nullptr;
  EXPECT_EQ(Take(t.start(t.ctx, R"({"sessionId":3,"codec":"opus","sampleRate":48000,"channels":2})", &err)), "");
  audiotest::ToneEncoder tone;
  const std::vector<uint8_t> packet = tone.Next();
  // A timestamp past 2^31 reaches the sink unchanged in its bits: the
  // cursor takes it ("lastts" stays, as 2^31 is not ahead of 0).
  EXPECT_TRUE(t.submit_audio(t.ctx, 3, packet.data(), packet.size(), 70000, 0x80000000u, &err));
  EXPECT_EQ(Take(t.stats(t.ctx, 3)),
            R"({"sub":1,"drop":0,"plc":0,"err":0,"realign":0,"depth":0,"lastts":0,"cursor":2147483648})");
  EXPECT_EQ(Take(t.stats(t.ctx, 4)), "");
  EXPECT_TRUE(t.stop(t.ctx, &err));
  EXPECT_EQ(Take(t.stats(t.ctx, 3)), "");
  t.release(t.ctx);
}

}  // namespace
}  // namespace velmora::desk
