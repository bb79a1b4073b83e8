// Desk audio across the bridges, checked by outside tools. On a PulseAudio
// server of the test's own, a 1 kHz tone that paplay plays into null sink
// "hostout" is captured from "hostout.monitor" by B's capturer, crosses two
// bridges on the test bed to A's sink, which plays it into "viewout"; what
// parec records of "viewout.monitor" measures 1 kHz with sox. And the RTP
// packets the bridge builds of the capturer's Opus packets decode to 1 kHz
// in GStreamer's own depayloader and decoder.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/desktest/clock_driver.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "halvern/bridge/deskstream_audio.h"
#include "halvern/bridge/deskstream_video.h"
#include "host/halvern/desk/audio/audio_capturer.h"
#include "host/halvern/desk/audio/audio_sink.h"
#include "host/halvern/desk/audio/null_devices.h"
#include "host/halvern/desk/audio/pulse_output.h"
#include "host/halvern/desk/audio/pulse_source.h"
#include "host/testing/pulse_daemon.h"
#include "host/testing/temp_dir.h"
#include "types/wire/codec.h"

extern char** environ;

namespace velmora::desk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
// Inside the adapters below the bridge's names of the same roles win.
using HostCapturer = DeskAudioCapturer;
using ViewerSink = DeskAudioSink;

// The host's capturer as the bridge drives it.
class BridgeCapturer final : public halvern::bridge::DeskAudioCapturer {
 public:
  explicit BridgeCapturer(std::shared_ptr<HostCapturer> c) : c_(std::move(c)) {}
  halvern::Error SetBitrate(int32_t bps) override { return c_->SetBitrate(bps); }
  halvern::Result<std::string> Start(const std::string& config) override {
    if (halvern::Error err = c_->Start(config)) return err;
    return std::string();
  }
  halvern::Error Stop() override {
    c_->Stop();
    return {};
  }

 private:
  const std::shared_ptr<HostCapturer> c_;
};

// The viewer's sink as the bridge drives it.
class BridgeSink final : public halvern::bridge::DeskAudioSink {
 public:
  explicit BridgeSink(std::shared_ptr<ViewerSink> s) : s_(std::move(s)) {}
  halvern::Result<std::string> Start(const std::string& params) override {
    if (halvern::Error err = s_->Start(params)) return err;
    return std::string();
  }
  std::string Stats(int32_t session) override { return s_->Stats(session); }
  halvern::Error Stop() override {
    s_->Stop();
    return {};
  }
  halvern::Error SubmitAudio(int32_t session, std::span<const uint8_t> packet, uint32_t seq, uint32_t ts) override {
    s_->SubmitAudio(session, packet, static_cast<uint16_t>(seq), static_cast<int32_t>(ts));
    return {};
  }

 private:
  const std::shared_ptr<ViewerSink> s_;
};

// A program of the test, started with the test's environment.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~Program() { Stop(SIGTERM); }
  bool running() const { return pid_ > 0; }
  // Signals it and waits for its end; its exit status.
  int Stop(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    return Wait();
  }
  int Wait() {
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = 0;
    return status;
  }

 private:
  pid_t pid_ = 0;
};

// What `sox <input> -n remix 1 stat` reports as the rough frequency: the
// first channel alone, since on stereo input stat reports a wrong one.
double SoxFrequency(const std::string& input) {
  const std::string cmd = "sox " + input + " -n remix 1 stat 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  double hz = 0;
  char line[256];
  while (fgets(line, sizeof line, p)) {
    if (std::sscanf(line, "Rough frequency: %lf", &hz) == 1) break;
  }
  pclose(p);
  return hz;
}

// The middle second of the loud part of a raw s16le stereo 48 kHz
// recording, written next to it; empty when no second of it is loud.
std::string LoudSecond(const std::filesystem::path& raw) {
  std::ifstream in(raw, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  const size_t frames = pcm.size() / 2;
  int64_t first = -1, last = -1;
  for (size_t i = 0; i < frames; ++i) {
    if (std::abs(pcm[2 * i]) > 2000) {
      if (first < 0) first = static_cast<int64_t>(i);
      last = static_cast<int64_t>(i);
    }
  }
  if (first < 0 || last - first < 48000) return "";
  const int64_t from = first + (last - first - 48000) / 2;
  const std::filesystem::path out = raw.parent_path() / "second.raw";
  std::ofstream(out, std::ios::binary).write(bytes.data() + from * 4, 48000 * 4);
  return "-t raw -r 48000 -e signed -b 16 -c 2 " + out.string();
}

class DeskAudioBridges : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    daemon_ = hosttest::PulseDaemon::Start({"hostout", "viewout"}, &why);
    if (!daemon_) GTEST_SKIP() << why;
    if (std::system("command -v paplay parec sox >/dev/null") != 0) GTEST_SKIP() << "paplay, parec or sox missing";
    server_ = std::make_unique<hosttest::ScopedPulseServer>(daemon_->server());
  }
  std::unique_ptr<hosttest::PulseDaemon> daemon_;
  std::unique_ptr<hosttest::ScopedPulseServer> server_;
  hosttest::TempDir dir_{"desk-audio-bridges"};
};

TEST_F(DeskAudioBridges, AToneCrossesTwoBridges) {
  halvern::desktest::TwoBridges t;
  halvern::desktest::ClockDriver drive_a{t.a.clock};
  halvern::desktest::ClockDriver drive_b{t.b.clock};
  std::weak_ptr<halvern::bridge::Bridge> host = t.b.b;
  auto capturer = std::make_shared<DeskAudioCapturer>(
      [] { return std::make_unique<PulseSource>("hostout.monitor"); },
      [host](std::span<const uint8_t> packet, const std::string& meta) {
        if (auto b = host.lock()) b->OnDeskAudio(packet, meta);
      });
  DeskAudioSink::Options o;
  o.output = std::make_unique<PulseOutput>("viewout");
  o.dump = false;
  auto sink = std::make_shared<DeskAudioSink>(std::move(o));
  t.b.b->SetDeskAudioCapturer(std::make_shared<BridgeCapturer>(capturer));
  t.a.b->SetDeskAudioSink(std::make_shared<BridgeSink>(sink));
  ASSERT_NE(t.b.b->EnableDeskStream(true).find(R"("running":true)"), std::string::npos);

  const std::string tone = (dir_ / "tone.wav").string(), rec = (dir_ / "rec.raw").string();
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 " + tone + " synth 3 sine 1000 vol 0.4").c_str()), 0);
  const std::string init = t.a.b->DeskStreamConnect(t.mesh.b()->addr().String(), "", false);
  ASSERT_NE(init.find(R"("audioEnabled":true)"), std::string::npos) << init;

  const auto start = std::chrono::steady_clock::now();
  Program parec({"parec", "--latency-msec=20", "-d", "viewout.monitor", "--format=s16le", "--rate=48000",
                 "--channels=2", "--raw", rec});
  ASSERT_TRUE(parec.running());
  Program paplay({"paplay", "-d", "hostout", tone});
  ASSERT_TRUE(paplay.running());
  EXPECT_EQ(paplay.Wait(), 0);
  // What is still on its way: the jitter buffer's 200 ms and the ring's
  // 120 ms, with room to spare.
  std::this_thread::sleep_for(milliseconds(800));
  parec.Stop(SIGINT);
  // No packet callback may hold the host's bridge while the bridges go.
  capturer->Stop();
  std::printf("played and recorded in %.2f s; viewer stats %s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              sink->Stats(1).c_str());
  t.a.b->CloseAllDeskStreams();

  const std::string second = LoudSecond(rec);
  ASSERT_FALSE(second.empty()) << "no second of tone reached viewout";
  const double hz = SoxFrequency(second);
  std::printf("viewout.monitor: %.0f Hz\n", hz);
  // The sink steers its depth by resampling up to 2% either way, and a
  // loaded machine makes it steer: 20 Hz of that, 10 Hz of measuring.
  EXPECT_NEAR(hz, 1000, 30);
}

// A UDP port free a moment ago.
int FreeUDPPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Whether someone has bound the port (our own bind fails).
bool PortTaken(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(fd);
  return taken;
}

TEST(DeskAudioGStreamer, TheBridgesPacketsDecodeInGStreamer) {
  if (std::system("gst-inspect-1.0 rtpopusdepay >/dev/null 2>&1 && gst-inspect-1.0 opusdec >/dev/null 2>&1 && "
                  "command -v sox >/dev/null") != 0) {
    GTEST_SKIP() << "GStreamer's Opus elements or sox missing";
  }
  hosttest::TempDir dir("desk-audio-gst");
  const std::string wav = (dir / "out.wav").string();
  const int port = FreeUDPPort();
  Program gst({"gst-launch-1.0", "-q", "-e", "udpsrc", halvern::Sprintf("port=%d", port),
               "caps=application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=98", "!",
               "rtpopusdepay", "!", "opusdec", "!", "audioconvert", "!", "audio/x-raw,format=S16LE,channels=2", "!",
               "wavenc", "!", "filesink", "location=" + wav});
  ASSERT_TRUE(gst.running());
  const auto start = std::chrono::steady_clock::now();
  while (!PortTaken(port) && std::chrono::steady_clock::now() - start < seconds(15)) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(PortTaken(port)) << "gst-launch did not bind its port";

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  halvern::bridge::deskVideoSession session(5, halvern::netip::AddrPort(), false);
  int sent = 0;
  std::shared_ptr<ToneGenerator> gen = ToneGenerator::New({.frequency = 1000});
  DeskAudioCapturer capturer([gen] { return gen->Open(); },
                             [&](std::span<const uint8_t> packet, const std::string& meta) {
                               halvern::bridge::deskAudioMeta m;
                               ASSERT_FALSE(halvern::wire::Unmarshal(meta, &m));
                               const std::vector<uint8_t> rtp = halvern::bridge::buildDeskAudioRTP(
                                   session, {.data = {packet.begin(), packet.end()},
                                             .rtpTimestamp = halvern::bridge::deskAudioTimestamp(m.CaptureTimeUs)});
                               sendto(fd, rtp.data(), rtp.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                               ++sent;
                             });
  ASSERT_FALSE(capturer.Start(R"({"sampleRate":48000,"channels":2,"bitrate":96000})"));
  // Two seconds of tone, paced loosely so that no socket buffer overflows.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(gen->Push(480));
    capturer.Flush();
    std::this_thread::sleep_for(milliseconds(2));
  }
  capturer.Stop();
  close(fd);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(gst.Stop(SIGINT), 0);
  std::printf("%d packets through GStreamer in %.2f s\n", sent,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_GE(sent, 199);
  const double hz = SoxFrequency(wav);
  std::printf("GStreamer decoded %.0f Hz\n", hz);
  EXPECT_NEAR(hz, 1000, 10);
}

}  // namespace
}  // namespace velmora::desk
