/*
 * Shows a fullscreen window of four coloured quadrants on a Wayland compositor and records the
 * input it receives as lines of text. Connect starts a thread in Run, which owns every Wayland
 * object, sets up the window and then dispatches events until told to stop. The callbacks run on
 * that thread; what they share with the test's thread (events, painted size, start-up result) is
 * guarded by mu_ and announced through changed_. Tests therefore wait for the first paint, inject
 * input and wait for the matching line.
 */
#include "host/testing/wayland/pattern_client.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>

#include "xdg-shell-client-protocol.h"

namespace velmora::hosttest {

// Used only on the client's own thread, by Run and the callbacks it dispatches, so none of it
// needs the lock.
struct PatternClient::Wayland {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm = nullptr;
  wl_seat* seat = nullptr;
  wl_pointer* pointer = nullptr;
  wl_keyboard* keyboard = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xsurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  wl_surface* cursor = nullptr;
  wl_buffer* window_buffer = nullptr;
  wl_buffer* cursor_buffer = nullptr;
  // The size from the latest toplevel configure, kept until the surface configure that completes
  // it.
  int want_width = 0, want_height = 0;
};

namespace {

// An shm buffer of w × h pixels of format, each from colour(x, y).
template <typename Colour>
wl_buffer* PaintedBuffer(wl_shm* shm, int w, int h, uint32_t format, Colour colour) {
  // Both formats used here take four bytes a pixel. A 1280 × 720 window has a stride of 5120 bytes
  // and a size of 3686400.
  const int stride = w * 4;
  const size_t size = static_cast<size_t>(stride) * h;
  int fd = memfd_create("velmora-pattern", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) < 0) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  auto* px = static_cast<uint32_t*>(map);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) px[static_cast<size_t>(y) * w + x] = colour(x, y);
  }
  // The pixels live in the memory file, so the mapping can go as soon as they are written.
  munmap(map, size);
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<int32_t>(size));
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, w, h, stride, format);
  // The buffer keeps the pool's memory alive, and libwayland duplicates the descriptor when it
  // queues the request, so both pool and fd can be released here.
  wl_shm_pool_destroy(pool);
  close(fd);
  return buffer;
}

// The middle row and column belong to the bottom and right halves. At 1280 × 720, (639, 359) is
// red, (640, 359) green, (639, 360) blue and (640, 360) white. Painting and ColourAt share this
// function, so they cannot disagree.
uint32_t Quadrant(int x, int y, int w, int h) {
  bool right = x >= w / 2, bottom = y >= h / 2;
  if (!bottom) return right ? PatternClient::kGreen : PatternClient::kRed;
  return right ? PatternClient::kWhite : PatternClient::kBlue;
}

}  // namespace

// The functions libwayland calls for each event. Each listener table is filled by position, in the
// protocol's event order, so events of no interest still need an empty function. The data pointer
// is the PatternClient given when the listener was added.
struct WaylandCallbacks {
  static PatternClient* C(void* data) { return static_cast<PatternClient*>(data); }
  static void Record(void* data, std::string event) {
    PatternClient* c = C(data);
    // The test's thread reads events_ while this one appends. All waiters are woken, as they may
    // be waiting for different things.
    halvern::MutexLock l(c->mu_);
    c->events_.push_back(std::move(event));
    c->changed_.SignalAll();
  }

  // Called once for each global the compositor offers, during the roundtrip in Run. Whatever is
  // not found here stays null, which Run checks afterwards.
  static void Global(void* data, wl_registry* reg, uint32_t name, const char* interface, uint32_t version) {
    PatternClient::Wayland& w = *C(data)->wl_;
    if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
      w.compositor = static_cast<wl_compositor*>(wl_registry_bind(reg, name, &wl_compositor_interface, 4));
    } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
      w.shm = static_cast<wl_shm*>(wl_registry_bind(reg, name, &wl_shm_interface, 1));
    } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
      w.wm = static_cast<xdg_wm_base*>(wl_registry_bind(reg, name, &xdg_wm_base_interface, 1));
      xdg_wm_base_add_listener(w.wm, &kWm, data);
    } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !w.seat) {
      // A client may not bind above the offered version, hence the minimum. The cap at 5 also
      // matters for the wheel: from version 8 axis_discrete is no longer sent, and that is the
      // event recorded below.
      w.seat = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, std::min(version, 5u)));
      wl_seat_add_listener(w.seat, &kSeat, data);
    }
  }
  static void GlobalRemove(void*, wl_registry*, uint32_t) {}
  static constexpr wl_registry_listener kRegistry = {Global, GlobalRemove};

  // A compositor may treat a client that leaves pings unanswered as hung.
  static void Ping(void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }
  static constexpr xdg_wm_base_listener kWm = {Ping};

  static void Capabilities(void* data, wl_seat* seat, uint32_t caps) {
    PatternClient::Wayland& w = *C(data)->wl_;
    // Capabilities can be announced again when devices come or go; the null checks keep a second
    // pointer or keyboard from being created.
    if ((caps & WL_SEAT_CAPABILITY_POINTER) && !w.pointer) {
      w.pointer = wl_seat_get_pointer(seat);
      wl_pointer_add_listener(w.pointer, &kPointer, data);
    }
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !w.keyboard) {
      w.keyboard = wl_seat_get_keyboard(seat);
      wl_keyboard_add_listener(w.keyboard, &kKeyboard, data);
    }
  }
  static void SeatName(void*, wl_seat*, const char*) {}
  static constexpr wl_seat_listener kSeat = {Capabilities, SeatName};

  static std::string At(wl_fixed_t x, wl_fixed_t y) {
    // Wayland's fixed-point numbers carry 8 fractional bits, and the fraction is dropped: a raw
    // 25792 is 100.75 and is written as 100.
    return std::to_string(wl_fixed_to_int(x)) + " " + std::to_string(wl_fixed_to_int(y));
  }
  static void Enter(void* data, wl_pointer* p, uint32_t serial, wl_surface*, wl_fixed_t x, wl_fixed_t y) {
    PatternClient::Wayland& w = *C(data)->wl_;
    // The buffer is committed again once the surface is a pointer: a
    // compositor takes a pointer's pixels from commits made in that role.
    wl_pointer_set_cursor(p, serial, w.cursor, PatternClient::kPointerHotX, PatternClient::kPointerHotY);
    wl_surface_attach(w.cursor, w.cursor_buffer, 0, 0);
    wl_surface_damage(w.cursor, 0, 0, PatternClient::kPointerSide, PatternClient::kPointerSide);
    wl_surface_commit(w.cursor);
    Record(data, "enter " + At(x, y));
  }
  static void Leave(void*, wl_pointer*, uint32_t, wl_surface*) {}
  static void Motion(void* data, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
    Record(data, "motion " + At(x, y));
  }
  static void Button(void* data, wl_pointer*, uint32_t, uint32_t, uint32_t button, uint32_t state) {
    // The code is the Linux input event code and the state 1 for pressed, 0 for released, so
    // pressing the left button gives "button 272 1".
    Record(data, "button " + std::to_string(button) + " " + std::to_string(state));
  }
  static void Axis(void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {}
  static void Frame(void*, wl_pointer*) {}
  static void AxisSource(void*, wl_pointer*, uint32_t) {}
  static void AxisStop(void*, wl_pointer*, uint32_t, uint32_t) {}
  static void AxisDiscrete(void* data, wl_pointer*, uint32_t axis, int32_t steps) {
    // Whole wheel steps, with axis 0 vertical and 1 horizontal; one step down gives "axis 0 1".
    Record(data, "axis " + std::to_string(axis) + " " + std::to_string(steps));
  }
  static void AxisValue120(void*, wl_pointer*, uint32_t, int32_t) {}
  static constexpr wl_pointer_listener kPointer = {Enter,      Leave,    Motion,       Button,      Axis, Frame,
                                                   AxisSource, AxisStop, AxisDiscrete, AxisValue120};

  // The descriptor belongs to the client once received, so it is closed even though the keymap is
  // not used.
  static void Keymap(void*, wl_keyboard*, uint32_t, int32_t fd, uint32_t) { close(fd); }
  static void KeyEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
  static void KeyLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
  static void Key(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
    // The raw key code, not a character: no keymap is applied, so the text does not depend on the
    // keyboard layout.
    Record(data, "key " + std::to_string(key) + " " + std::to_string(state));
  }
  static void Modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
  static void RepeatInfo(void*, wl_keyboard*, int32_t, int32_t) {}
  static constexpr wl_keyboard_listener kKeyboard = {Keymap, KeyEnter, KeyLeave, Key, Modifiers, RepeatInfo};

  static void ToplevelConfigure(void* data, xdg_toplevel*, int32_t w, int32_t h, wl_array*) {
    // Only noted here. The surface configure that follows closes the sequence, and that is when
    // the size is acted on.
    C(data)->wl_->want_width = w;
    C(data)->wl_->want_height = h;
  }
  static void ToplevelClose(void*, xdg_toplevel*) {}
  static constexpr xdg_toplevel_listener kToplevel = {ToplevelConfigure, ToplevelClose};

  static void SurfaceConfigure(void* data, xdg_surface* xs, uint32_t serial) {
    PatternClient* c = C(data);
    PatternClient::Wayland& w = *c->wl_;
    // The acknowledgement must come before the commit that answers this configure.
    xdg_surface_ack_configure(xs, serial);
    // Zero means the compositor leaves the size to the client. Nothing is painted then, and the
    // painted size stays unchanged until a configure brings a real one.
    if (w.want_width <= 0 || w.want_height <= 0) {
      wl_surface_commit(w.surface);
      return;
    }
    int width = w.want_width, height = w.want_height;
    // Every configure with a size paints a new buffer, so the previous one is released first.
    if (w.window_buffer) wl_buffer_destroy(w.window_buffer);
    w.window_buffer = PaintedBuffer(w.shm, width, height, WL_SHM_FORMAT_XRGB8888,
                                    [&](int x, int y) { return Quadrant(x, y, width, height); });
    wl_surface_attach(w.surface, w.window_buffer, 0, 0);
    wl_surface_damage(w.surface, 0, 0, width, height);
    wl_surface_commit(w.surface);
    // Taken only for the shared size, after the painting, so readers are not held up while the
    // pixels are written.
    halvern::MutexLock l(c->mu_);
    c->painted_width_ = width;
    c->painted_height_ = height;
    c->changed_.SignalAll();
  }
  static constexpr xdg_surface_listener kSurface = {SurfaceConfigure};
};

PatternClient::PatternClient() : wl_(std::make_unique<Wayland>()) {}

// Returns once Run has either failed or set up the window. The window need not be painted by then;
// WaitPainted covers that.
std::unique_ptr<PatternClient> PatternClient::Connect(const std::string& socket, std::string* why) {
  std::unique_ptr<PatternClient> c(new PatternClient);
  // The thread holds a bare pointer to the client, which stays valid because the destructor joins
  // the thread before any member goes.
  c->thread_ = std::thread([raw = c.get(), socket] { raw->Run(socket); });
  // Declared after c, so on the failure return it is released before c is destroyed; the
  // destructor takes the same mutex and would otherwise deadlock.
  halvern::MutexLock l(c->mu_);
  while (!c->ready_) c->changed_.Wait(c->mu_);
  if (!c->why_.empty()) {
    *why = c->why_;
    return nullptr;  // the destructor joins the thread, which has ended
  }
  return c;
}

// The client thread's whole life: connect, bind, create the window, dispatch, tear down. Every way
// out of the set-up must set ready_, or Connect would wait for ever.
void PatternClient::Run(std::string socket) {
  Wayland& w = *wl_;
  auto fail = [&](const std::string& why) {
    halvern::MutexLock l(mu_);
    why_ = why;
    ready_ = true;
    changed_.SignalAll();
  };
  w.display = wl_display_connect(socket.c_str());
  if (!w.display) return fail("cannot connect to the Wayland socket " + socket);
  w.registry = wl_display_get_registry(w.display);
  wl_registry_add_listener(w.registry, &WaylandCallbacks::kRegistry, this);
  // The compositor announces its globals before it answers the roundtrip, so they have all been
  // bound when this returns.
  wl_display_roundtrip(w.display);
  if (!w.compositor || !w.shm || !w.wm || !w.seat) {
    wl_display_disconnect(w.display);
    return fail("the compositor lacks wl_compositor, wl_shm, xdg_wm_base or wl_seat");
  }
  w.cursor = wl_compositor_create_surface(w.compositor);
  // The alpha byte is set to ff because this format has one; without it the pointer would be fully
  // transparent.
  w.cursor_buffer = PaintedBuffer(w.shm, kPointerSide, kPointerSide, WL_SHM_FORMAT_ARGB8888,
                                  [](int, int) { return 0xff000000u | kPointerColour; });
  w.surface = wl_compositor_create_surface(w.compositor);
  w.xsurface = xdg_wm_base_get_xdg_surface(w.wm, w.surface);
  xdg_surface_add_listener(w.xsurface, &WaylandCallbacks::kSurface, this);
  w.toplevel = xdg_surface_get_toplevel(w.xsurface);
  xdg_toplevel_add_listener(w.toplevel, &WaylandCallbacks::kToplevel, this);
  xdg_toplevel_set_title(w.toplevel, "velmora pattern");
  xdg_toplevel_set_fullscreen(w.toplevel, nullptr);
  // Committed with no buffer attached: xdg-shell requires this first commit before it sends the
  // configure that leads to painting.
  wl_surface_commit(w.surface);
  {
    halvern::MutexLock l(mu_);
    ready_ = true;
    changed_.SignalAll();
  }
  while (true) {
    {
      halvern::MutexLock l(mu_);
      if (stop_) break;
    }
    while (wl_display_prepare_read(w.display) != 0) wl_display_dispatch_pending(w.display);
    // Sends the queued requests before sleeping, or the compositor might never see what it is
    // expected to answer.
    wl_display_flush(w.display);
    pollfd p{wl_display_get_fd(w.display), POLLIN, 0};
    // The 50 ms limit bounds how long a stop request goes unnoticed when no events arrive.
    if (poll(&p, 1, 50) > 0) {
      wl_display_read_events(w.display);
    } else {
      // Each successful prepare_read must be paired with a read or a cancel, or later reads would
      // block.
      wl_display_cancel_read(w.display);
    }
    // Negative once the connection has failed, for example when the compositor was killed. The
    // thread then cleans up and ends, while the recorded events stay readable.
    if (wl_display_dispatch_pending(w.display) < 0) break;
  }
  if (w.pointer) wl_pointer_destroy(w.pointer);
  if (w.keyboard) wl_keyboard_destroy(w.keyboard);
  // Role objects go before the surface they belong to, as xdg-shell demands: toplevel,
  // xdg_surface, then wl_surface. The display goes last, since every other object uses its
  // connection.
  xdg_toplevel_destroy(w.toplevel);
  xdg_surface_destroy(w.xsurface);
  wl_surface_destroy(w.surface);
  wl_surface_destroy(w.cursor);
  if (w.window_buffer) wl_buffer_destroy(w.window_buffer);
  if (w.cursor_buffer) wl_buffer_destroy(w.cursor_buffer);
  wl_seat_destroy(w.seat);
  xdg_wm_base_destroy(w.wm);
  wl_shm_destroy(w.shm);
  wl_compositor_destroy(w.compositor);
  wl_registry_destroy(w.registry);
  wl_display_disconnect(w.display);
}

PatternClient::~PatternClient() {
  {
    halvern::MutexLock l(mu_);
    stop_ = true;
  }
  // Waits for Run to finish its clean-up, since it uses wl_ and the mutex until then. The lock is
  // released first because Run needs it to see stop_.
  if (thread_.joinable()) thread_.join();
}

bool PatternClient::WaitPainted(std::chrono::milliseconds limit) {
  halvern::MutexLock l(mu_);
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The size is tested before each wait, so a window painted before the call returns at once.
  while (painted_width_ == 0 && changed_.WaitUntil(mu_, deadline)) {
  }
  return painted_width_ > 0;
}

// Expected colour at a window position, worked out from the last painted size and not read from
// the screen. Call it after WaitPainted has succeeded, as the size is 0 × 0 before that.
uint32_t PatternClient::ColourAt(int x, int y) {
  halvern::MutexLock l(mu_);
  return Quadrant(x, y, painted_width_, painted_height_);
}

std::vector<std::string> PatternClient::Events() {
  halvern::MutexLock l(mu_);
  // A copy made under the lock, so the caller can walk it while more events arrive.
  return events_;
}

bool PatternClient::WaitForEvent(const std::string& event, std::chrono::milliseconds limit) {
  halvern::MutexLock l(mu_);
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Searches everything recorded since the start, by exact text, so an event from before the call
  // counts too. To wait for a repeat of the same line, compare counts from Events instead.
  while (std::find(events_.begin(), events_.end(), event) == events_.end()) {
    // Looks once more after the time-out, in case the event was recorded just as the deadline
    // passed.
    if (!changed_.WaitUntil(mu_, deadline)) return std::find(events_.begin(), events_.end(), event) != events_.end();
  }
  return true;
}

}  // namespace velmora::hosttest
