// File: host/testing/wayland/pattern_client.h
//
// A Wayland client of a test's own, on a thread of its own: one fullscreen
// window painted in four flat quadrants (red top left, green top right,
// blue bottom left, white bottom right), a 16 × 16 magenta pointer with its
// hot spot at (3, 5) while the pointer is over it, and a record of the
// input it receives, one text an event: "motion 400 300", "button 272 1",
// "axis 0 1" (discrete steps), "key 30 1" (evdev code, pressed).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace velmora::hosttest {

class PatternClient {
 public:
  static constexpr uint32_t kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kWhite = 0xffffff;
  static constexpr uint32_t kPointerColour = 0xff00ff;
  static constexpr int kPointerSide = 16, kPointerHotX = 3, kPointerHotY = 5;

  // Null, with the reason, when the compositor at socket (a full path)
  // cannot be reached or lacks what the client needs.
  static std::unique_ptr<PatternClient> Connect(const std::string& socket, std::string* why);
  ~PatternClient();
  PatternClient(const PatternClient&) = delete;
  PatternClient& operator=(const PatternClient&) = delete;

  // Waits until the window was painted at the size the compositor gave it.
  bool WaitPainted(std::chrono::milliseconds limit) HV_EXCLUDES(mu_);
  // The quadrant colour at (x, y) of a window of the painted size.
  uint32_t ColourAt(int x, int y) HV_EXCLUDES(mu_);
  std::vector<std::string> Events() HV_EXCLUDES(mu_);
  // Waits until an event equal to `event` was received.
  bool WaitForEvent(const std::string& event, std::chrono::milliseconds limit) HV_EXCLUDES(mu_);

  struct Wayland;  // the client's objects, its thread's alone

 private:
  PatternClient();
  void Run(std::string socket);

  std::unique_ptr<Wayland> wl_;
  halvern::Mutex mu_;
  halvern::CondVar changed_;
  bool ready_ HV_GUARDED_BY(mu_) = false;  // connected, or failed with why_
  std::string why_ HV_GUARDED_BY(mu_);
  int painted_width_ HV_GUARDED_BY(mu_) = 0;
  int painted_height_ HV_GUARDED_BY(mu_) = 0;
  std::vector<std::string> events_ HV_GUARDED_BY(mu_);
  bool stop_ HV_GUARDED_BY(mu_) = false;
  std::thread thread_;

  friend struct WaylandCallbacks;
};

}  // namespace velmora::hosttest
