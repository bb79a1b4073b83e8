/*
 * Captures an X11 desktop over one long-lived xcb connection. OpenX11Screen connects, checks the
 * pixel layout and runs Init, which probes the server's extensions; the flags and ids it sets
 * decide which path each later call takes. Grab fills a shared segment in turn or, without shared
 * memory, copies the picture out of the reply. TakeDirty and Pointer first drain the event queue,
 * since cursor notices arrive there and tell when the cached shape is stale. A missing extension
 * gives an empty result or a fallback, not an error.
 */
#include "host/halvern/desk/capture/x11_screen.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <array>
#include <cstdlib>
#include <string>

#include "host/halvern/desk/capture/pointer_shape.h"

namespace velmora::desk {

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;
// Replies and errors from xcb are malloc'd and belong to the caller, so wrapping them frees them
// on every return path. A null reply is fine: unique_ptr does not call its deleter for null.
template <typename T>
Reply<T> Own(T* p) {
  return Reply<T>(p, &std::free);
}

const char* ConnectionReason(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "connection failed (socket, pipe or stream error)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "request length exceeded";
    case XCB_CONN_CLOSED_PARSE_ERR: return "could not parse the display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "no such screen on the display";
    default: return "unknown connection error";
  }
}

// One System V segment attached here and on the server.
struct ShmSegment {
  int id = -1;
  // Null marks an empty slot; this field, not id, is what SegmentFor and the destructor test.
  uint8_t* addr = nullptr;
  size_t size = 0;
  xcb_shm_seg_t seg = 0;
};

// Owns conn from construction on. screen_ points into the connection's setup data, so it is valid
// only until the disconnect.
class X11Screen final : public Screen {
 public:
  X11Screen(xcb_connection_t* conn, xcb_screen_t* screen) : conn_(conn), root_(screen->root), screen_(screen) {}
  ~X11Screen() override;

  void Init();
  std::vector<Monitor> Monitors() override;
  std::optional<int> TakeDirty(const Monitor& m) override;
  halvern::Result<BgrxImage> Grab(const Monitor& m) override;
  std::optional<std::pair<double, double>> PointerPosition() override;
  std::optional<PointerImage> Pointer() override;
  bool Healthy() override { return xcb_connection_has_error(conn_) == 0; }

 private:
  std::string AtomName(xcb_atom_t atom);
  ShmSegment* SegmentFor(size_t size);
  void DrainEvents();
  std::optional<PointerImage> FetchShape();

  xcb_connection_t* conn_;
  xcb_window_t root_;
  xcb_screen_t* screen_;
  bool randr_ = false;
  // Set from the server's answer in Init; Grab clears it for good once a segment cannot be had.
  bool shm_ = false;
  bool xfixes_ = false;
  // Zero while damage is not tracked, which TakeDirty reports as no answer rather than as no
  // change.
  xcb_damage_damage_t damage_ = 0;
  xcb_xfixes_region_t region_ = 0;
  // Three segments in turn, so a grab never overwrites the one just handed out.
  std::array<ShmSegment, 3> pool_;
  size_t next_segment_ = 0;
  std::vector<uint8_t> plain_;  // without MIT-SHM
  // The shape last converted, kept while the server's serial stays.
  std::optional<PointerImage> shape_;
  uint8_t xfixes_event_base_ = 0;
  uint32_t shown_serial_ = 0;  // from the server's cursor notices
};

bool HasExtension(xcb_connection_t* conn, xcb_extension_t* ext) {
  const auto* data = xcb_get_extension_data(conn, ext);
  return data && data->present;
}

// Must run once before the other methods. Each extension is looked up, then asked for its version,
// because a server may refuse its requests from a client that has not done so.
void X11Screen::Init() {
  if (HasExtension(conn_, &xcb_randr_id)) {
    auto v = Own(xcb_randr_query_version_reply(conn_, xcb_randr_query_version(conn_, 1, 5), nullptr));
    // The monitor list came with RandR 1.5: a server at 1.4 falls back to the root window, one at
    // 1.6 passes.
    randr_ = v && (v->major_version > 1 || v->minor_version >= 5);
  }
  shm_ = HasExtension(conn_, &xcb_shm_id) &&
         Own(xcb_shm_query_version_reply(conn_, xcb_shm_query_version(conn_), nullptr)) != nullptr;
  if (HasExtension(conn_, &xcb_xfixes_id)) {
    auto v = Own(xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 4, 0), nullptr));
    xfixes_ = v && v->major_version >= 2;
  }
  if (xfixes_) {
    xfixes_event_base_ = xcb_get_extension_data(conn_, &xcb_xfixes_id)->first_event;
    xcb_xfixes_select_cursor_input(conn_, root_, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  }
  // Damage is read out through an XFixes region, so it is of no use without XFixes.
  if (xfixes_ && HasExtension(conn_, &xcb_damage_id)) {
    auto v = Own(xcb_damage_query_version_reply(conn_, xcb_damage_query_version(conn_, 1, 1), nullptr));
    if (v) {
      damage_ = xcb_generate_id(conn_);
      // At this level the server sends one event when the damage turns from empty to non-empty,
      // not one for each rectangle. The areas themselves are fetched in TakeDirty.
      xcb_damage_create(conn_, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
      region_ = xcb_generate_id(conn_);
      xcb_xfixes_create_region(conn_, region_, 0, nullptr);
    }
  }
  // The create and select requests have no reply, so without a flush they could sit in the output
  // buffer.
  xcb_flush(conn_);
}

// The segments were marked for removal when attached, so they vanish once both sides let go. The
// damage and region objects end with the connection.
X11Screen::~X11Screen() {
  for (auto& s : pool_) {
    if (!s.addr) continue;
    xcb_shm_detach(conn_, s.seg);
    shmdt(s.addr);
  }
  xcb_disconnect(conn_);
}

std::string X11Screen::AtomName(xcb_atom_t atom) {
  auto r = Own(xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, atom), nullptr));
  if (!r) return {};
  return std::string(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()));
}

// The list is never empty and has at least one primary monitor, whatever the server reports.
std::vector<Monitor> X11Screen::Monitors() {
  std::vector<Monitor> out;
  if (randr_) {
    auto r = Own(xcb_randr_get_monitors_reply(conn_, xcb_randr_get_monitors(conn_, root_, 1), nullptr));
    if (r) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        const auto* m = it.data;
        Monitor mon;
        int outputs = xcb_randr_monitor_info_outputs_length(m);
        // The first output's id is preferred; a monitor without outputs is known by its name atom
        // instead. Zero counts as no id, and such a monitor is left out.
        mon.info.id = outputs > 0 ? xcb_randr_monitor_info_outputs(m)[0] : m->name;
        if (mon.info.id == 0) continue;
        mon.info.name = AtomName(m->name);
        mon.info.width = m->width;
        mon.info.height = m->height;
        mon.info.primary = m->primary != 0;
        mon.x = m->x;
        mon.y = m->y;
        out.push_back(std::move(mon));
      }
    }
  }
  if (out.empty()) {
    // No monitor list: the root window is the one display.
    out.push_back({{root_, "", screen_->width_in_pixels, screen_->height_in_pixels, true}, 0, 0});
  }
  if (std::none_of(out.begin(), out.end(), [](const Monitor& m) { return m.info.primary; })) {
    out.front().info.primary = true;
  }
  return out;
}

// Empties the queue, keeping only the latest cursor serial. Callers reach this only with XFixes
// present, so the event base is set. The mask drops the top bit, which marks events sent by
// another client.
void X11Screen::DrainEvents() {
  while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
    if ((ev->response_type & 0x7F) == xfixes_event_base_ + XCB_XFIXES_CURSOR_NOTIFY) {
      shown_serial_ = reinterpret_cast<xcb_xfixes_cursor_notify_event_t*>(ev)->cursor_serial;
    }
    std::free(ev);
  }
}

std::optional<int> X11Screen::TakeDirty(const Monitor& m) {
  if (!damage_) return std::nullopt;
  DrainEvents();
  // With no repair region the whole damage moves into region_, replacing its content, and starts
  // again from empty. This covers the entire root window, so a call for one monitor also consumes
  // the changes on the others.
  xcb_damage_subtract(conn_, damage_, XCB_NONE, region_);
  auto r = Own(xcb_xfixes_fetch_region_reply(conn_, xcb_xfixes_fetch_region(conn_, region_), nullptr));
  if (!r) return std::nullopt;
  const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(r.get());
  std::vector<Rect> changed;
  for (int i = 0, n = xcb_xfixes_fetch_region_rectangles_length(r.get()); i < n; ++i) {
    changed.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  }
  return CountDirty(changed, {m.x, m.y, m.info.width, m.info.height});
}

// Hands out the slots in the order 0, 1, 2, 0, so a picture stays intact until the third grab
// after it. A slot is reused when large enough: one made for 1920x1080 (8294400 bytes) also serves
// 1280x720 (3686400). Replacing a slot unmaps the picture it held.
ShmSegment* X11Screen::SegmentFor(size_t size) {
  ShmSegment& s = pool_[next_segment_];
  next_segment_ = (next_segment_ + 1) % pool_.size();
  if (s.addr && s.size >= size) return &s;
  if (s.addr) {
    xcb_shm_detach(conn_, s.seg);
    shmdt(s.addr);
    s = {};
  }
  int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return nullptr;
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  s.id = id;
  s.addr = static_cast<uint8_t*>(addr);
  s.size = size;
  s.seg = xcb_generate_id(conn_);
  // The checked request waits for the server's verdict, so its attach has succeeded or failed
  // before the segment is marked for removal.
  auto err = Own(xcb_request_check(conn_, xcb_shm_attach_checked(conn_, s.seg, id, 0)));
  // Marked for removal at once: the segment goes away with its last user.
  shmctl(id, IPC_RMID, nullptr);
  if (err) {
    shmdt(s.addr);
    s = {};
    return nullptr;
  }
  return &s;
}

// The image borrows memory of this object: a pool slot, or plain_, which the next plain grab
// overwrites.
halvern::Result<BgrxImage> X11Screen::Grab(const Monitor& m) {
  // Rows need no padding at 4 bytes a pixel, so the stride is width times 4. The cast comes first
  // to keep the product out of int range limits.
  size_t size = static_cast<size_t>(m.info.width) * m.info.height * 4;
  if (shm_) {
    ShmSegment* s = SegmentFor(size);
    // A server that cannot attach our segments (another machine's) gets plain grabs from now on.
    shm_ = s != nullptr;
    if (s) {
      auto r = Own(xcb_shm_get_image_reply(
          conn_,
          xcb_shm_get_image(conn_, root_, m.x, m.y, m.info.width, m.info.height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                            s->seg, 0),
          nullptr));
      // A refused grab, as when the rectangle no longer lies inside the root window, leaves shm_
      // on, so the next call tries shared memory again.
      if (!r) return halvern::Error::New("grab failed");
      return BgrxImage{s->addr, m.info.width * 4, m.info.width, m.info.height};
    }
  }
  auto r = Own(xcb_get_image_reply(
      conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, m.x, m.y, m.info.width, m.info.height, ~0u),
      nullptr));
  // A shorter reply would make the copy below read past its end.
  if (!r || static_cast<size_t>(xcb_get_image_data_length(r.get())) < size) return halvern::Error::New("grab failed");
  plain_.assign(xcb_get_image_data(r.get()), xcb_get_image_data(r.get()) + size);
  return BgrxImage{plain_.data(), m.info.width * 4, m.info.width, m.info.height};
}

// Xvfb 21.1.7 answers BadAccess, from then on to every client, when a
// connection asks for the cursor image again after another client changed
// the cursor. So the image is read once per shape, each time over a
// connection of its own, and the shape's serial comes from the notices.
std::optional<PointerImage> X11Screen::FetchShape() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  std::optional<PointerImage> shape;
  if (!xcb_connection_has_error(c)) {
    // A new connection must state its XFixes version before the cursor request; the answer itself
    // is not needed.
    std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    auto r = Own(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (r) {
      int n = xcb_xfixes_get_cursor_image_cursor_image_length(r.get());
      shape = PointerFromARGB(r->width, r->height, r->xhot, r->yhot,
                              {xcb_xfixes_get_cursor_image_cursor_image(r.get()), static_cast<size_t>(n)});
      shape->serial = r->cursor_serial;
    }
  }
  xcb_disconnect(c);
  return shape;
}

// Refetches only when the serials differ. With shape 7 cached and a notice for 9, the fetch may
// already return 10; 10 is then recorded, and the later notice for 10 causes no second fetch. A
// failed fetch keeps the old serial, so the next call tries again. The position is fresh on each
// call.
std::optional<PointerImage> X11Screen::Pointer() {
  if (!xfixes_) return std::nullopt;
  DrainEvents();
  if (!shape_ || shape_->serial != shown_serial_) {
    auto shape = FetchShape();
    if (!shape) return std::nullopt;
    shape_ = std::move(shape);
    // A notice may still be on its way; the fetched serial stands until then.
    shown_serial_ = shape_->serial;
  }
  auto pos = PointerPosition();
  if (!pos) return std::nullopt;
  shape_->x = static_cast<int>(pos->first);
  shape_->y = static_cast<int>(pos->second);
  return shape_;
}

// In root window coordinates, not relative to a monitor.
std::optional<std::pair<double, double>> X11Screen::PointerPosition() {
  auto r = Own(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
  if (!r) return std::nullopt;
  return std::pair<double, double>(r->root_x, r->root_y);
}

// Grabs are taken as 4 bytes a pixel, blue first: depth 24 or 32 at 32 bits
// a pixel, least significant byte first.
bool GrabsAreBgrx(const xcb_setup_t* setup, const xcb_screen_t* screen) {
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  if (screen->root_depth != 24 && screen->root_depth != 32) return false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
    // Depth alone does not settle the layout: depth 24 may be packed at 24 bits, which would break
    // the stride of width times 4.
    if (f.data->depth == screen->root_depth) return f.data->bits_per_pixel == 32;
  }
  return false;
}

}  // namespace

halvern::Result<std::unique_ptr<Screen>> OpenX11Screen() {
  int screen_num = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_num);
  // xcb_connect returns an object even on failure, and that object must still be disconnected.
  if (int code = xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return CaptureFailure(1, std::string("cannot open display: ") + ConnectionReason(code));
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // A display such as ":0.1" gives screen number 1, so one step is taken from the first root.
  for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(conn);
    return CaptureFailure(1, "cannot open display: no such screen on the display");
  }
  if (!GrabsAreBgrx(xcb_get_setup(conn), it.data)) {
    xcb_disconnect(conn);
    return CaptureFailure(1, "cannot capture the display: its pixel format is not 32-bit BGRX");
  }
  // From here the object closes the connection; the failure paths above had to do it themselves.
  auto screen = std::make_unique<X11Screen>(conn, it.data);
  screen->Init();
  return std::unique_ptr<Screen>(std::move(screen));
}

}  // namespace velmora::desk
