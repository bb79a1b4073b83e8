// File: host/halvern/desk/input/x11_event_recorder_test_util.h (tests only;
// header-only)
//
// An X client that reads back what input reached the display: a window over
// the whole screen with the keyboard focus that writes down each event, a
// key with its keycode, the modifier state before it and the keysym its
// keycode had on arrival ("key 38 4 63"); and an Xvfb display with the
// host's injector and such a recorder.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/sprintf.h"
#include "host/halvern/desk/input/hid_message.h"
#include "host/halvern/desk/input/x11_input.h"
#include "host/testing/xvfb_display.h"

namespace velmora::desk {

class EventRecorder {
 public:
  explicit EventRecorder(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {}
  // Handles each key this long after it arrives, as a busy client does.
  void LagKeys(std::chrono::milliseconds lag) { lag_ = lag; }
  ~EventRecorder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(conn_);
  }

  bool Open() {
    if (xcb_connection_has_error(conn_) != 0) return false;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    const xcb_window_t win = xcb_generate_id(conn_);
    const uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS |
                                      XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn_, win);
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    thread_ = std::thread([this] { Loop(); });
    return true;
  }

  // The events so far, once there are at least n (or after a hang guard).
  std::vector<std::string> Take(size_t n) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      {
        halvern::MutexLock lock(mu_);
        if (events_.size() >= n || std::chrono::steady_clock::now() - start > std::chrono::seconds(15)) {
          std::vector<std::string> out;
          out.swap(events_);
          return out;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  void Loop() {
    while (!stop_) {
      xcb_generic_event_t* ev = xcb_poll_for_event(conn_);
      if (ev == nullptr) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      std::string line = Describe(ev);
      free(ev);
      if (line.empty()) continue;
      halvern::MutexLock lock(mu_);
      events_.push_back(std::move(line));
    }
  }

  std::string Describe(xcb_generic_event_t* ev) {
    switch (ev->response_type & 0x7F) {
      case XCB_KEY_PRESS: {
        std::this_thread::sleep_for(lag_.load());
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
        return halvern::Sprintf("key %d %x %x", k->detail, k->state, KeysymOf(k->detail));
      }
      case XCB_BUTTON_PRESS:
        return halvern::Sprintf("press %d", reinterpret_cast<xcb_button_press_event_t*>(ev)->detail);
      case XCB_BUTTON_RELEASE:
        return halvern::Sprintf("release %d", reinterpret_cast<xcb_button_release_event_t*>(ev)->detail);
      case XCB_MOTION_NOTIFY: {
        auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(ev);
        return halvern::Sprintf("motion %d,%d %x", m->event_x, m->event_y, m->state);
      }
      default:
        return "";
    }
  }

  xcb_keysym_t KeysymOf(xcb_keycode_t keycode) {
    xcb_get_keyboard_mapping_reply_t* r =
        xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, keycode, 1), nullptr);
    if (r == nullptr) return 0;
    const xcb_keysym_t sym =
        xcb_get_keyboard_mapping_keysyms_length(r) > 0 ? xcb_get_keyboard_mapping_keysyms(r)[0] : 0;
    free(r);
    return sym;
  }

  xcb_connection_t* const conn_;
  std::atomic<std::chrono::milliseconds> lag_{std::chrono::milliseconds(0)};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  halvern::Mutex mu_;
  std::vector<std::string> events_ HV_GUARDED_BY(mu_);
};

// An Xvfb screen of 800 x 600 with the host's XTEST injector and a
// recorder on it.
struct X11InputRig {
  // Empty once every part runs, else why not; noServer tells a machine
  // without Xvfb (a skip) from a display that does not work.
  std::string Start(bool* noServer) {
    std::string why;
    xvfb = hosttest::XvfbDisplay::Start({"-screen", "0", "800x600x24"}, &why);
    *noServer = !xvfb;
    if (!xvfb) return "no X server: " + why;
    input = X11Input::Connect(xvfb->display().c_str(), &why);
    if (!input) return why;
    if (!input->MayPost()) return "the display takes no XTEST input";
    recorder.emplace(xvfb->display());
    if (!recorder->Open()) return "the recorder cannot reach the display";
    dispatcher.emplace(*input, nullptr, halvern::logger::Logf());
    return "";
  }

  std::unique_ptr<hosttest::XvfbDisplay> xvfb;
  std::unique_ptr<X11Input> input;
  std::optional<EventRecorder> recorder;
  std::optional<HidDispatcher> dispatcher;
};

}  // namespace velmora::desk
