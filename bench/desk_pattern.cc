// desk_pattern: the screen the desk latency benchmark streams. On $DISPLAY
// it covers 1920x1080 with a window of noise that changes every frame and,
// across the top, the frame's index as a barcode (host/runner/
// frame_barcode.h), 60 times a second through shared memory. Once the X
// server has each picture it prints "paint <index> <CLOCK_MONOTONIC ns>".
// Runs until killed, or for the seconds given as its one argument.
//
// desk_pattern --read: the other end. It reads raw 1920x1080 BGRA pictures
// on standard input (a decoder's output) and prints "frame <index>
// <CLOCK_MONOTONIC ns>" for each that carries a barcode.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/runner/frame_barcode.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 60, kNoiseFrames = 8;
constexpr size_t kBytes = size_t{kWidth} * kHeight * 4;

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int Fail(const char* what) {
  std::fprintf(stderr, "desk_pattern: %s\n", what);
  return 1;
}

int Read() {
  std::vector<uint8_t> picture(kBytes);
  for (;;) {
    size_t got = 0;
    while (got < kBytes) {
      const size_t n = std::fread(picture.data() + got, 1, kBytes - got, stdin);
      if (n == 0) return 0;
      got += n;
    }
    const int64_t at = MonotonicNs();
    if (auto index = velmora::runner::ReadFrameBarcode(picture.data(), kWidth * 4, kWidth, kHeight)) {
      std::printf("frame %u %lld\n", *index, static_cast<long long>(at));
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--read") return Read();
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return Fail("cannot reach the X display");
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (screen->root_depth != 24) return Fail("the screen's depth is not 24");

  // Above everything, with no window manager to ask.
  const xcb_window_t win = xcb_generate_id(c);
  const uint32_t values[] = {screen->black_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, kWidth, kHeight, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, win);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);

  const int shmid = shmget(IPC_PRIVATE, kBytes, IPC_CREAT | 0600);
  if (shmid < 0) return Fail("no shared memory");
  auto* pixels = static_cast<uint8_t*>(shmat(shmid, nullptr, 0));
  shmctl(shmid, IPC_RMID, nullptr);  // gone once both sides detach
  if (pixels == reinterpret_cast<uint8_t*>(-1)) return Fail("cannot map shared memory");
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<uint32_t>(shmid), 0));
  if (err != nullptr) return Fail("the X server has no MIT-SHM");

  std::mt19937 rng(1);
  std::vector<std::vector<uint8_t>> noise(kNoiseFrames, std::vector<uint8_t>(kBytes));
  for (auto& frame : noise) {
    for (size_t i = 0; i < kBytes; i += 4) {
      const uint32_t r = rng();
      std::memcpy(&frame[i], &r, 4);
      frame[i + 3] = 255;
    }
  }

  const auto period = std::chrono::nanoseconds(1'000'000'000 / kFps);
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t n = 0;; ++n) {
    const auto due = start + period * n;
    if (seconds > 0 && due - start > std::chrono::duration<double>(seconds)) break;
    std::this_thread::sleep_until(due);
    std::memcpy(pixels, noise[n % kNoiseFrames].data(), kBytes);
    velmora::runner::PaintFrameBarcode(n, pixels, kWidth * 4, kWidth, kHeight);
    xcb_shm_put_image(c, win, gc, kWidth, kHeight, 0, 0, kWidth, kHeight, 0, 0, 24, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, seg,
                      0);
    // The round trip: the picture is on the screen when the answer comes.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (xcb_connection_has_error(c)) return Fail("lost the X display");
    std::printf("paint %u %lld\n", n & velmora::runner::kFrameBarcodeMask, static_cast<long long>(MonotonicNs()));
    std::fflush(stdout);
  }
  xcb_shm_detach(c, seg);
  shmdt(pixels);
  xcb_disconnect(c);
  return 0;
}
