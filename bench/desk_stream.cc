// A remote desktop of 1920x1080 at 60 frames a second, end to end. Ours: a
// viewer bridge watching a desk host bridge on the in-process test bed; the
// host's synthetic capturer paints numbered barcode frames and encodes them
// with libx264 (ultrafast, zero latency, 4 threads), the viewer's decoding
// sink reads each picture's number back. The reference, in the same run:
// the same frames, painted here, through Debian's ffmpeg with the same
// encoder settings to RTP on loopback, received by a second ffmpeg that
// decodes to BGRA, whose pictures this program reads the numbers of. Its
// sender takes a frame when it is ready for one, so where it cannot keep up
// with 60 a second its frames are captured at the rate it takes them.
//
// Each round warms up for 5 s, then counts the frames captured in the next
// 30 s: when each was captured (before painting, on both sides) and when its
// picture was first decoded. Three rounds each; figures are the medians.
// One source, three programs (DESK_STREAM_MEASURE):
//   desk_stream_latency  capture to decoded, p50 and p95 of both;
//                        ratio=<ours p50 / reference p50> (goal at most 1.0,
//                        and ours at most 33 ms)
//   desk_stream_fps      frames delivered per second;
//                        ratio=<ours / reference> (goal at least 1.0)
//   desk_stream_loss     ours with 1% of the host's datagrams lost;
//                        ratio=<delivered / captured> (goal at least 0.98)
// Needs ffmpeg (the reference; not for desk_stream_loss).

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "base/time.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/desktest/barcode.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "net/netio/fd.h"
#include "platform/pty/process.h"

namespace {

using namespace halvern;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;

constexpr std::string_view kMeasure = DESK_STREAM_MEASURE;
constexpr int kWidth = 1920, kHeight = 1080, kFps = 60, kEncoderThreads = 4;
constexpr size_t kPictureBytes = size_t{kWidth} * kHeight * 4;
constexpr Duration kWarmUp = seconds(5), kMeasured = seconds(30);
// Frames still on their way when the window closes may arrive this late.
constexpr Duration kDrain = seconds(1);
constexpr int kRounds = 3;
constexpr double kLoss = 0.01;
constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

// One round of one side: when each frame captured in the window was
// captured, and when its picture was first decoded.
struct Round {
  std::map<uint32_t, Time> captured;
  std::map<uint32_t, Time> decoded;
};

struct Figures {
  double p50_ms = 0, p95_ms = 0;
  double fps = 0;
  double delivered = 0;  // share of the captured frames
  size_t captured = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

Figures Summarise(const Round& r) {
  Figures f;
  std::vector<double> ms;
  for (const auto& [n, at] : r.captured) {
    auto it = r.decoded.find(n);
    if (it == r.decoded.end()) continue;
    ms.push_back(std::chrono::duration<double, std::milli>(it->second.Sub(at)).count());
  }
  f.p50_ms = Percentile(ms, 0.5);
  f.p95_ms = Percentile(ms, 0.95);
  f.fps = static_cast<double>(ms.size()) / std::chrono::duration<double>(kMeasured).count();
  f.captured = r.captured.size();
  f.delivered = r.captured.empty() ? 0 : static_cast<double>(ms.size()) / static_cast<double>(r.captured.size());
  return f;
}

double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

void Print(const char* side, int round, const Figures& f) {
  std::printf("%s round %d: %zu captured, %.1f%% delivered, %.1f fps, capture to decoded p50 %.1f ms p95 %.1f ms\n",
              side, round, f.captured, 100 * f.delivered, f.fps, f.p50_ms, f.p95_ms);
  std::fflush(stdout);
}

// ---- ours ----

Result<Round> OursRound(int round, double loss) {
  desktest::TwoBridgesOptions o;
  o.seed = static_cast<uint64_t>(round) + 1;
  o.screen = {.width = kWidth, .height = kHeight, .encoder_threads = kEncoderThreads};
  o.system_clocks = true;
  desktest::TwoBridges t(o);
  std::shared_ptr<bridge::Bridge> host = t.b.b, viewer = t.a.b;
  if (loss > 0) t.mesh.Link(*t.mesh.b(), *t.mesh.a())->Set({.loss = loss});
  if (host->EnableDeskStream(true).find(R"("running":true)") == std::string::npos) {
    return Error::New("desk host did not start");
  }
  t.capturer->SetFrameCallback([b = std::weak_ptr<bridge::Bridge>(host)](std::span<const uint8_t> f,
                                                                           const std::string& m) {
    if (std::shared_ptr<bridge::Bridge> br = b.lock()) br->OnDeskFrame(f, m);
  });
  const Time start = Time::Now();
  const std::string init = viewer->DeskStreamConnect(t.mesh.b()->addr().String(), "", false);
  if (init.find(R"("ok":true)") == std::string::npos) return Errorf("connect: %s", init);
  const Time from = start.Add(kWarmUp), to = from.Add(kMeasured);
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(to.Add(kDrain).Sub(Time::Now())));
  std::printf("ours round %d: %s\n", round, viewer->DeskStreamStats(1).c_str());
  viewer->CloseAllDeskStreams();

  Round r;
  for (uint32_t n = 1; n <= t.capturer->produced(); ++n) {
    std::optional<Time> at = t.capturer->ProducedAt(n);
    if (at && !at->Before(from) && at->Before(to)) r.captured.emplace(n, *at);
  }
  for (const desktest::SinkFrame& f : t.sink->Frames()) {
    if (f.index) r.decoded.emplace(*f.index, f.at);  // the first showing counts
  }
  return r;
}

// ---- the reference ----

// An even UDP port on loopback whose successor is free too (RTP and RTCP).
Result<uint16_t> FreeRTPPort() {
  for (int tries = 0; tries < 100; ++tries) {
    const int a = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(a, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ::close(a);
      continue;
    }
    ::close(a);
    const uint16_t port = ntohs(sa.sin_port) & ~1u;
    bool free = port != 0;
    for (uint16_t p : {port, static_cast<uint16_t>(port + 1)}) {
      const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      sa.sin_port = htons(p);
      free = free && ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      ::close(s);
    }
    if (free) return port;
  }
  return Error::New("no free UDP port pair on loopback");
}

Error WriteAll(netio::Fd& fd, std::span<const uint8_t> b) {
  while (!b.empty()) {
    Result<ssize_t> n = fd.Do(netio::Fd::Dir::kWrite, [&](int d) { return ::write(d, b.data(), b.size()); });
    if (!n.ok()) return n.error();
    b = b.subspan(static_cast<size_t>(*n));
  }
  return {};
}

// False at the end of the stream.
bool ReadFull(netio::Fd& fd, std::span<uint8_t> b) {
  while (!b.empty()) {
    Result<ssize_t> n = fd.Do(netio::Fd::Dir::kRead, [&](int d) { return ::read(d, b.data(), b.size()); });
    if (!n.ok() || *n == 0) return false;
    b = b.subspan(static_cast<size_t>(*n));
  }
  return true;
}

// Drains a pipe the program would otherwise block on; keeps the tail.
std::thread Drain(std::shared_ptr<netio::Fd> fd, std::string* tail) {
  return std::thread([fd, tail] {
    char buf[4096];
    for (;;) {
      Result<ssize_t> n = fd->Do(netio::Fd::Dir::kRead, [&](int d) { return ::read(d, buf, sizeof buf); });
      if (!n.ok() || *n == 0) return;
      tail->append(buf, static_cast<size_t>(*n));
      if (tail->size() > 4096) tail->erase(0, tail->size() - 4096);
    }
  });
}

// Large pipes: a picture is 8 MB.
void GrowPipe(netio::Fd& fd) {
  (void)fd.With([](int d) { return ::fcntl(d, F_SETPIPE_SZ, 1 << 20); });
}

// The number a BGRA picture shows, from the luma of its barcode band.
Result<uint32_t> PictureNumber(const std::vector<uint8_t>& bgra, std::vector<uint8_t>& luma) {
  const int band = std::max(16, kHeight / 12);
  luma.resize(static_cast<size_t>(kWidth) * band);
  for (size_t i = 0; i < luma.size(); ++i) {
    const uint8_t* p = &bgra[4 * i];
    luma[i] = static_cast<uint8_t>((29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8);
  }
  return desktest::ReadBarcode(luma.data(), kWidth, kWidth, kHeight);
}

pty::Command Ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {kFfmpeg, "-hide_banner", "-loglevel", "error"});
  return pty::Command{.path = kFfmpeg, .args = std::move(args), .env = {"PATH=/usr/bin:/bin"}};
}

Result<Round> ReferenceRound(const fs::path& dir) {
  HV_ASSIGN_OR_RETURN(uint16_t port, FreeRTPPort());
  const std::string sdp = (dir / "ref.sdp").string();
  std::ofstream(sdp) << Sprintf(
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=desk\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=video %d RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n",
      port);

  // The receiver first, so that it sees the stream from its first key frame.
  HV_ASSIGN_OR_RETURN(pty::PipedProcess rx,
                      pty::StartPiped(Ffmpeg({"-nostdin", "-fflags", "nobuffer", "-flags", "low_delay", "-reorder_queue_size",
                                              "0", "-protocol_whitelist", "file,udp,rtp", "-i", sdp, "-f",
                                              "rawvideo", "-pix_fmt", "bgra", "-"})));
  GrowPipe(*rx.out);
  std::string rx_err, tx_out, tx_err;
  std::thread rx_err_drain = Drain(rx.err, &rx_err);
  // Until the reader ends, r.decoded is its alone.
  Round r;
  std::thread reader([&] {
    std::vector<uint8_t> picture(kPictureBytes), luma;
    while (ReadFull(*rx.out, picture)) {
      const Time at = Time::Now();
      // The output may repeat a picture to keep its frame rate; the first showing counts.
      if (Result<uint32_t> n = PictureNumber(picture, luma); n.ok()) r.decoded.emplace(*n, at);
    }
  });
  std::this_thread::sleep_for(milliseconds(500));

  Result<pty::PipedProcess> tx = pty::StartPiped(Ffmpeg({"-f", "rawvideo", "-pix_fmt", "bgra", "-s", Sprintf("%dx%d", kWidth, kHeight),
                                "-framerate", Sprintf("%d", kFps), "-i", "-", "-c:v", "libx264", "-preset",
                                "ultrafast", "-tune", "zerolatency", "-threads", Sprintf("%d", kEncoderThreads), "-f",
                                "rtp", Sprintf("rtp://127.0.0.1:%d", port)}));
  if (!tx.ok()) {
    (void)rx.process->Signal(SIGTERM);
    reader.join();
    rx_err_drain.join();
    (void)rx.process->Wait();
    return tx.error();
  }
  GrowPipe(*tx->in);
  std::thread tx_out_drain = Drain(tx->out, &tx_out), tx_err_drain = Drain(tx->err, &tx_err);

  // Frames at 60 a second from now on, each stamped before it is painted.
  std::vector<uint8_t> picture(kPictureBytes);
  std::map<uint32_t, Time> captured;
  const Time start = Time::Now();
  const Time from = start.Add(kWarmUp), to = from.Add(kMeasured);
  const Duration period = Duration(seconds(1)) / kFps;
  Error write_err;
  for (uint32_t n = 1;; ++n) {
    const Time due = start.Add(period * (n - 1));
    if (!due.Before(to.Add(kDrain))) break;
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(due.Sub(Time::Now())));
    const Time at = Time::Now();
    desktest::PaintSyntheticScreen(n, kWidth, kHeight, picture.data(), kWidth * 4);
    if (!at.Before(from) && at.Before(to)) captured.emplace(n, at);
    if ((write_err = WriteAll(*tx->in, picture))) break;
  }
  (void)tx->in->Close();
  (void)tx->process->Wait();
  tx_out_drain.join();
  tx_err_drain.join();
  std::this_thread::sleep_for(milliseconds(500));
  (void)rx.process->Signal(SIGTERM);
  reader.join();
  rx_err_drain.join();
  (void)rx.process->Wait();
  if (write_err) return Errorf("reference sender: %v %s", write_err, tx_err);
  r.captured = std::move(captured);
  if (r.decoded.empty()) return Errorf("reference receiver showed no picture: %s", rx_err);
  return r;
}

int Fail(const Error& e) {
  std::printf("error: %s\nratio=nan\n", e.Message().c_str());
  return 1;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  const bool loss = kMeasure == "loss";
  const fs::path dir = fs::temp_directory_path() / Sprintf("desk-stream-%d", ::getpid());
  fs::create_directories(dir);
  std::vector<double> ours_p50, ours_p95, ours_fps, ours_delivered, ref_p50, ref_p95, ref_fps;
  for (int round = 1; round <= kRounds; ++round) {
    Result<Round> ours = OursRound(round, loss ? kLoss : 0);
    if (!ours.ok()) return Fail(ours.error());
    const Figures o = Summarise(*ours);
    Print("ours", round, o);
    ours_p50.push_back(o.p50_ms);
    ours_p95.push_back(o.p95_ms);
    ours_fps.push_back(o.fps);
    ours_delivered.push_back(o.delivered);
    if (loss) continue;
    Result<Round> ref = ReferenceRound(dir);
    if (!ref.ok()) return Fail(ref.error());
    const Figures f = Summarise(*ref);
    Print("reference", round, f);
    ref_p50.push_back(f.p50_ms);
    ref_p95.push_back(f.p95_ms);
    ref_fps.push_back(f.fps);
  }
  fs::remove_all(dir);

  if (loss) {
    std::printf("ours at %.0f%% loss: %.1f fps, %.2f%% of the captured frames delivered\n", 100 * kLoss,
                Median(ours_fps), 100 * Median(ours_delivered));
    std::printf("ratio=%.3f\n", Median(ours_delivered));
    return 0;
  }
  std::printf("capture to decoded: ours p50 %.1f ms p95 %.1f ms; reference p50 %.1f ms p95 %.1f ms\n",
              Median(ours_p50), Median(ours_p95), Median(ref_p50), Median(ref_p95));
  std::printf("delivered: ours %.1f fps; reference %.1f fps\n", Median(ours_fps), Median(ref_fps));
  const double ours = kMeasure == "fps" ? Median(ours_fps) : Median(ours_p50);
  const double ref = kMeasure == "fps" ? Median(ref_fps) : Median(ref_p50);
  if (ours <= 0 || ref <= 0) {
    std::printf("ratio=nan\n");
    return 1;
  }
  std::printf("ratio=%.3f\n", ours / ref);
  return 0;
}
