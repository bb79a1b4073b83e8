/*
 * Tests Zstandard coding against the command-line tool, at the edges of the decoded-size limit, on
 * damaged input and from several tasks at once. Most tests build text with LogLike, encode it by
 * appending to a string, and decode it back through a helper that reports errors. The limit tests
 * use frames of a chosen size from ZeroFrame, and non-empty destinations show that a failed decode
 * restores what was there. Coders come from process-wide pools, so one test may reuse a coder that
 * another gave back.
 */
#include "util/zstdframe/zstdframe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/basetest/temp_dir.h"
#include "runtime/task.h"
#include "util/zstdframe/zstdframe_test_util.h"

namespace halvern::zstdframe {
namespace {

namespace fs = std::filesystem;

// The text depends only on n, so a test can call this again to get the expected value. The last
// line is usually cut short to reach exactly n bytes, and n = 0 gives an empty string.
std::string LogLike(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    s += "2026-12-16T13:00:" + std::to_string(i % 60) + "Z magicsock: peer [abc" + std::to_string(i * 7919 % 1000) +
         "] endpoint 192.0.2." + std::to_string(i % 250) + ":41641 pong latency " + std::to_string(i % 97) + "ms\n";
  }
  s.resize(n);
  return s;
}

std::string Decode(std::string_view frame, Options opts = {}) {
  std::string out;
  Error err = AppendDecode(out, frame, opts);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (std::system("zstd --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "zstd CLI missing (scripts/setup installs it)";
  }

  // The temporary stream closes at the end of the statement, so the data is on file before the
  // tool is started.
  static void Write(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }
  static std::string Read(const fs::path& p) {
    std::ostringstream s;
    // An empty file makes this insertion set the fail bit on s, but str() still returns the empty
    // string that the zero-length case expects.
    s << std::ifstream(p, std::ios::binary).rdbuf();
    return s.str();
  }
  // A failed assertion here returns only from Run; the calling test carries on with its next step.
  void Run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

  const basetest::TempDir tmp_{"zstdframe_test"};
  // Initialised from tmp_, so it must stay declared after it.
  const fs::path dir_ = tmp_.path();
};

TEST_F(CliTest, FramesRoundTripWithTheZstdToolBothWays) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, size_t{3} << 20}) {
    SCOPED_TRACE(n);
    const std::string plain = LogLike(n);
    std::string ours = "prefix";
    AppendEncode(ours, plain, {EncoderLevel{1}});
    ASSERT_EQ(ours.substr(0, 6), "prefix");
    // The six bytes of "prefix" are cut off because the tool must see the frame alone.
    Write(dir_ / "ours.zst", std::string_view(ours).substr(6));
    Run("zstd -q -d -f " + (dir_ / "ours.zst").string() + " -o " + (dir_ / "ours.out").string());
    EXPECT_EQ(Read(dir_ / "ours.out"), plain);

    Write(dir_ / "plain", plain);
    Run("zstd -q -f " + (dir_ / "plain").string() + " -o " + (dir_ / "cli.zst").string());
    EXPECT_EQ(Decode(Read(dir_ / "cli.zst")), plain);
  }
}

TEST(ZstdframeTest, EmptyInputIsAWholeSingleSegmentFrame) {
  std::string frame;
  AppendEncode(frame, "");
  ASSERT_GE(frame.size(), 6u);
  EXPECT_EQ(frame.substr(0, 4), "\x28\xb5\x2f\xfd");
  // The descriptor byte follows the four-byte magic number.
  const auto descriptor = static_cast<uint8_t>(frame[4]);
  EXPECT_TRUE(descriptor & 0x20) << "single-segment flag";
  EXPECT_TRUE(descriptor & 0x04) << "checksum flag (on by default)";
  std::string out = "x";
  EXPECT_FALSE(AppendDecode(out, frame));
  EXPECT_EQ(out, "x");

  std::string small;
  AppendEncode(small, "hello", {WithChecksum{false}});
  EXPECT_TRUE(static_cast<uint8_t>(small[4]) & 0x20);
  EXPECT_FALSE(static_cast<uint8_t>(small[4]) & 0x04);
  // Every frame of the source is decoded.
  EXPECT_EQ(Decode(small + frame + small), "hellohello");
}

// The declared flag picks which check is met: a size stated in the frame header is refused before
// decoding, an unstated one only when the output passes the limit.
struct LimitCase {
  Option limit;
  uint64_t size;
  bool declared;
  bool ok;
};

void CheckLimit(const LimitCase& c) {
  SCOPED_TRACE(testing::Message() << c.size << (c.declared ? " declared" : " undeclared"));
  std::string out = "keep";
  Error err = AppendDecode(out, ZeroFrame(c.size, c.declared), {c.limit});
  if (c.ok) {
    EXPECT_FALSE(err) << err.Message();
    // The 4 is the length of "keep", which the decoded bytes follow.
    EXPECT_EQ(out.size(), 4 + c.size);
  } else {
    EXPECT_TRUE(Is(err, ErrDecodedSizeExceeded())) << err.Message();
    EXPECT_EQ(out, "keep");
  }
}

TEST(ZstdframeTest, DecodedSizeLimitIsExact) {
  for (bool declared : {false, true}) {
    CheckLimit({MaxDecodedSize(1000), 1000, declared, true});
    // 1001 is below the rounded 1024 of the decoder settings, so only the exact limit can refuse
    // it.
    CheckLimit({MaxDecodedSize(1000), 1001, declared, false});
    CheckLimit({MaxDecodedSize(1024), 1024, declared, true});
    CheckLimit({MaxDecodedSize(1024), 1025, declared, false});
  }
  // 1000 shares the pool of 1024 but keeps its own exact limit.
  DecoderOptions o = ParseDecoderOptions(std::vector<Option>{MaxDecodedSize(1000)});
  EXPECT_EQ(o.settings.max_size_log2, 10);
  EXPECT_EQ(o.max_size, 1000u);
}

// The same edge at 2^30, where the output is counted while streaming.
TEST(ZstdframeTest, DecodedSizeLimitAtOneGibibyte) {
#ifdef __SANITIZE_THREAD__
  // One task only, and ThreadSanitizer's checks of a gibibyte of copies take
  // minutes; the small edges above run under it.
  GTEST_SKIP() << "single-threaded gibibyte decode: not run under ThreadSanitizer";
#endif
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  CheckLimit({MaxDecodedSize(kGiB), kGiB, false, true});
  CheckLimit({MaxDecodedSize(kGiB), kGiB + 1, false, false});
}

TEST(ZstdframeTest, HostileFrameStopsAtTheLimit) {
  for (bool declared : {false, true}) {
    const std::string frame = ZeroFrame(uint64_t{2} << 30, declared);
    // About 2 GiB of content sits in a frame under 70 KiB, so input size says nothing about output
    // size.
    ASSERT_LT(frame.size(), 70u << 10);
    std::string out;
    Error err = AppendDecode(out, frame, {MaxDecodedSize(1 << 20)});
    EXPECT_TRUE(Is(err, ErrDecodedSizeExceeded())) << err.Message();
    EXPECT_TRUE(out.empty());
    // Cutting the string back after an error keeps its capacity, which still shows how far the
    // output had grown.
    EXPECT_LT(out.capacity(), size_t{4} << 20) << "decoded far past the limit before stopping";
  }
}

TEST(ZstdframeTest, BadInputIsAnErrorAndLeavesDestinationAlone) {
  std::string frame;
  AppendEncode(frame, LogLike(5000));
  std::string corrupt = frame;
  corrupt[corrupt.size() / 2] ^= 0x55;
  // Dropping three bytes cuts into the four-byte checksum at the end, so the content is all there
  // but the frame never finishes.
  for (const std::string& bad : {std::string("not a frame"), frame.substr(0, frame.size() - 3), corrupt}) {
    std::string out = "keep";
    Error err = AppendDecode(out, bad);
    EXPECT_TRUE(err);
    EXPECT_EQ(out, "keep");
  }
  // The pooled decoder that saw the bad input still works.
  EXPECT_EQ(Decode(frame), LogLike(5000));
}

TEST(ZstdframeTest, OptionsLaterOverridesEarlier) {
  // The decoded-size option does not apply to encoders and must leave no trace in the result.
  const std::vector<Option> enc = {EncoderLevel{5}, WithChecksum{false}, MaxDecodedSize(7), EncoderLevel{1},
                                   MaxWindowSize(65536)};
  const EncoderSettings e = ParseEncoderOptions(enc);
  EXPECT_EQ(e, (EncoderSettings{.level = 1, .max_window_log2 = 16, .checksum = false, .low_memory = false}));
  EXPECT_EQ(ParseEncoderOptions({}), EncoderSettings{});
  EXPECT_EQ(ParseEncoderOptions({}).level, 2);

  // 5000 first sets a limit of 5000 with logarithm 13; the later logarithm of 64 replaces both
  // values.
  const std::vector<Option> dec = {MaxDecodedSize(5000), EncoderLevel{9}, LowMemory{true}, MaxDecodedSizeLog2{64}};
  const DecoderOptions d = ParseDecoderOptions(dec);
  EXPECT_EQ(d.settings.max_size_log2, 64);
  EXPECT_EQ(d.max_size, UINT64_MAX);
  EXPECT_TRUE(d.settings.low_memory);
  EXPECT_EQ(ParseDecoderOptions({}).max_size, uint64_t{1} << 63);
  // 1 is a power of two, so it is stored as logarithm 0.
  EXPECT_EQ(ParseDecoderOptions(std::vector<Option>{MaxDecodedSize(1)}).settings.max_size_log2, 0);
}

TEST(ZstdframeDeathTest, MaxWindowSizeRejectsBadSizes) {
  EXPECT_TRUE(std::holds_alternative<MaxWindowSizeLog2>(MaxWindowSize(65536)));
  EXPECT_EQ(std::get<MaxWindowSizeLog2>(MaxWindowSize(65536)).value, 16);
  // 1000 breaks both the lower bound and the power-of-two rule; the bound is tested first, so its
  // message appears.
  EXPECT_DEATH(MaxWindowSize(1000), "maximum window size cannot be less than 1024");
  EXPECT_DEATH(MaxWindowSize(3000), "maximum window size must be a power-of-two");
  EXPECT_DEATH(MaxWindowSize(uint64_t{1} << 30), "maximum window size cannot be greater than 536870912");
}

TEST(ZstdframeTest, StreamingCodersFromPools) {
  const std::string plain = LogLike(200000);
  std::string frame;
  {
    // The inner scope returns the encoder to its pool before decoding starts.
    StreamingEncoder enc = GetStreamingEncoder(std::vector<Option>{EncoderLevel{1}});
    std::string buf(ZSTD_CStreamOutSize(), '\0');
    for (size_t off = 0; off < plain.size(); off += 70000) {
      std::string_view chunk = std::string_view(plain).substr(off, 70000);
      // The 200000 bytes go in as 70000, 70000 and 60000; only the last chunk reaches the end and
      // closes the frame.
      const ZSTD_EndDirective mode = off + chunk.size() >= plain.size() ? ZSTD_e_end : ZSTD_e_continue;
      ZSTD_inBuffer in{chunk.data(), chunk.size(), 0};
      size_t left;
      // While ending, a non-zero result means bytes still wait inside the encoder, and stopping
      // then would lose the frame's tail. For earlier chunks it is enough that the input is
      // consumed.
      do {
        ZSTD_outBuffer out{buf.data(), buf.size(), 0};
        left = ZSTD_compressStream2(enc.get(), &out, &in, mode);
        ASSERT_FALSE(ZSTD_isError(left));
        frame.append(buf.data(), out.pos);
      } while (mode == ZSTD_e_end ? left != 0 : in.pos < in.size);
    }
  }
  EXPECT_EQ(Decode(frame), plain);

  Decoder dec = GetDecoder(std::vector<Option>{MaxDecodedSize(1 << 20)});
  EXPECT_EQ(dec.max_size(), uint64_t{1} << 20);
  std::string out(plain.size(), '\0');
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // Zero means the frame is complete and flushed, which one call can reach because the output
  // buffer holds all of the plain text.
  EXPECT_EQ(ZSTD_decompressStream(dec.get(), &o, &in), 0u);
  EXPECT_EQ(out, plain);
}

TEST(ZstdframeTest, ConcurrentUseSharesPools) {
  TaskGroup g;
  for (int t = 0; t < 4; ++t) {
    g.Go("zstd", [t] {
      for (int i = 0; i < 50; ++i) {
        // Each task and round gets a different length, from 500 to 2316 bytes, so output mixed up
        // between tasks would not match. All stay below the 65536-byte limit.
        const std::string plain = LogLike(500 + 37 * i + t);
        std::string frame;
        AppendEncode(frame, plain, {EncoderLevel{1}});
        std::string out;
        ASSERT_FALSE(AppendDecode(out, frame, {MaxDecodedSize(1 << 16)}));
        ASSERT_EQ(out, plain);
      }
    });
  }
}

}  // namespace
}  // namespace halvern::zstdframe
