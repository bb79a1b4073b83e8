#include "halvern/bridge/deskstream_cursor.h"

#include <openssl/evp.h>
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_video_host.h"
#include "halvern/bridge/deskstream_viewer_session.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "types/wire/record.h"

namespace halvern::bridge {

constexpr auto kDeskCursorMetaFields = wire::Fields(
    HV_WIRE_FIELD_AS(deskCursorMeta, W, "w", wire::kOmitEmpty), HV_WIRE_FIELD_AS(deskCursorMeta, H, "h", wire::kOmitEmpty),
    HV_WIRE_FIELD_AS(deskCursorMeta, HotX, "hx", wire::kOmitEmpty),
    HV_WIRE_FIELD_AS(deskCursorMeta, HotY, "hy", wire::kOmitEmpty),
    HV_WIRE_FIELD_AS(deskCursorMeta, PointW, "pw", wire::kOmitEmpty),
    HV_WIRE_FIELD_AS(deskCursorMeta, PointH, "ph", wire::kOmitEmpty),
    HV_WIRE_FIELD_AS(deskCursorMeta, PointHotX, "phx", wire::kOmitEmpty),
    HV_WIRE_FIELD_AS(deskCursorMeta, PointHotY, "phy", wire::kOmitEmpty), HV_WIRE_FIELD_AS(deskCursorMeta, X, "x"),
    HV_WIRE_FIELD_AS(deskCursorMeta, Y, "y"), HV_WIRE_FIELD_AS(deskCursorMeta, Visible, "v"));
HV_WIRE_DEFINE(deskCursorMeta, kDeskCursorMetaFields)

constexpr auto kDeskCtlCursorFields = wire::Fields(
    HV_WIRE_FIELD(deskCtlCursor, t), HV_WIRE_FIELD(deskCtlCursor, id), HV_WIRE_FIELD(deskCtlCursor, w, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlCursor, h, wire::kOmitEmpty), HV_WIRE_FIELD(deskCtlCursor, hotX, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlCursor, hotY, wire::kOmitEmpty), HV_WIRE_FIELD(deskCtlCursor, data, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlCursor, pw, wire::kOmitEmpty), HV_WIRE_FIELD(deskCtlCursor, ph, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlCursor, phx, wire::kOmitEmpty), HV_WIRE_FIELD(deskCtlCursor, phy, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlCursor, x, wire::kOmitEmpty), HV_WIRE_FIELD(deskCtlCursor, y, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCtlCursor, self, wire::kOmitEmpty), HV_WIRE_FIELD(deskCtlCursor, visible));
HV_WIRE_DEFINE(deskCtlCursor, kDeskCtlCursorFields)

namespace {

// ---- PNG and Base64 ----

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

void pngError(png_structp png, png_const_charp msg) {
  auto* err = static_cast<std::string*>(png_get_error_ptr(png));
  *err = msg;
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

Result<std::vector<uint8_t>> encodePNG(const std::vector<uint8_t>& rgba, int64_t w, int64_t h) {
  std::string err;
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, pngError, pngWarning);
  if (!png) return Error::New("png: out of memory");
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(static_cast<size_t>(h));
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Error::New("png: " + (err.empty() ? std::string("out of memory") : err));
  }
  png_set_write_fn(png, &out, pngWrite, nullptr);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  for (int64_t y = 0; y < h; ++y) rows[size_t(y)] = const_cast<png_bytep>(rgba.data() + y * w * 4);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

struct pngSource {
  std::span<const uint8_t> in;
  size_t at = 0;
};

void pngRead(png_structp png, png_bytep data, png_size_t n) {
  auto* src = static_cast<pngSource*>(png_get_io_ptr(png));
  if (src->in.size() - src->at < n) png_error(png, "unexpected end of PNG data");
  std::memcpy(data, src->in.data() + src->at, n);
  src->at += n;
}

// The width and height of a PNG's header.
Result<std::pair<int64_t, int64_t>> pngSize(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return Error::New("png: not a PNG file");
  std::string err;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, pngError, pngWarning);
  if (!png) return Error::New("png: out of memory");
  png_infop info = png_create_info_struct(png);
  pngSource src{bytes};
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Error::New("png: " + (err.empty() ? std::string("out of memory") : err));
  }
  png_set_read_fn(png, &src, pngRead);
  png_read_info(png, info);
  const std::pair<int64_t, int64_t> size{png_get_image_width(png, info), png_get_image_height(png, info)};
  png_destroy_read_struct(&png, &info, nullptr);
  return size;
}

std::string base64(const std::vector<uint8_t>& b) {
  std::string out(4 * ((b.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(size_t(n));
  return out;
}

Result<std::vector<uint8_t>> unbase64(std::string_view s) {
  if (s.size() % 4 != 0) return Error::New("illegal base64 data: length not a multiple of 4");
  std::vector<uint8_t> out(s.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return Error::New("illegal base64 data");
  size_t pad = 0;
  for (size_t i = s.size(); i > 0 && s[i - 1] == '=' && pad < 2; --i) ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

// ---- host ----

std::vector<std::shared_ptr<deskSession>> cursorSessions(deskStreamHost& h) HV_EXCLUDES(h.mu) {
  std::vector<std::shared_ptr<deskSession>> out;
  MutexLock l(h.mu);
  for (const auto& [id, s] : h.sessions) {
    if (s->localCursor && s->ready) out.push_back(s);
  }
  return out;
}

void wake(deskStreamHost& h) { (void)h.cursorWake.TrySend(Unit{}); }

void writeDeskCursor(Bridge& b, deskSession& s, const deskCtlCursor& m) {
  Result<std::string> json = wire::Marshal(m);
  Error err = json.ok() ? s.ctl->WriteTimed(std::move(*json), kDeskCursorWriteTimeout) : json.error();
  if (err) {
    b.backendLogf("deskstream: session %d: cursor write: %v", s.id, err);
    // Its control loop's read fails and ends the session.
    (void)s.ctl->conn().Close();
  }
}

Time cursorNow(Bridge& b) { return DeskVideoBridge::Env(b).clock->Now(); }

}  // namespace

uint64_t deskFNV1a64(std::span<const uint8_t> bytes, uint64_t hash) {
  for (uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

int64_t deskCursorID(std::span<const uint8_t> bgra, int64_t hot_x, int64_t hot_y) {
  uint8_t hot[8];
  for (int i = 0; i < 4; ++i) {
    hot[i] = static_cast<uint8_t>(static_cast<uint32_t>(hot_x) >> (8 * i));
    hot[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(hot_y) >> (8 * i));
  }
  return static_cast<int64_t>(deskFNV1a64(hot, deskFNV1a64(bgra)) & 0x7fffffffffffffffULL);
}

Result<deskCursorShape> encodeDeskCursorPNG(const deskCursorState& st) {
  std::vector<uint8_t> rgba(st.pixels.size());
  for (size_t i = 0; i + 3 < st.pixels.size(); i += 4) {
    rgba[i] = st.pixels[i + 2];
    rgba[i + 1] = st.pixels[i + 1];
    rgba[i + 2] = st.pixels[i];
    rgba[i + 3] = st.pixels[i + 3];
  }
  HV_ASSIGN_OR_RETURN(std::vector<uint8_t> png, encodePNG(rgba, st.w, st.h));
  return deskCursorShape{.id = st.id, .w = st.w, .h = st.h, .hotX = st.hotX, .hotY = st.hotY, .pw = st.pw,
                         .ph = st.ph, .phx = st.phx, .phy = st.phy, .base64PNG = base64(png)};
}

void noteDeskCursor(Bridge& b, deskStreamHost& h, std::span<const uint8_t> bgra, std::string_view meta_json) {
  deskCursorMeta meta;
  if (!meta_json.empty()) {
    if (Error err = wire::Unmarshal(meta_json, &meta)) {
      b.backendLogf("deskstream: malformed cursor meta: %v", err);
      return;
    }
  }
  if (!bgra.empty()) {
    if (meta.W <= 0 || meta.H <= 0) {
      b.backendLogf("deskstream: cursor shape with no geometry (%dx%d)", meta.W, meta.H);
      return;
    }
    if (meta.W > kDeskCursorMaxSide || meta.H > kDeskCursorMaxSide) {
      b.backendLogf("deskstream: cursor shape %dx%d exceeds the %d px cap", meta.W, meta.H, kDeskCursorMaxSide);
      return;
    }
    if (bgra.size() != static_cast<size_t>(4 * meta.W * meta.H)) {
      b.backendLogf("deskstream: cursor shape %dx%d needs %d bytes, got %d", meta.W, meta.H, 4 * meta.W * meta.H,
                    bgra.size());
      return;
    }
  }
  {
    MutexLock l(h.cursorMu);
    deskCursorState& p = h.cursorPending;
    if (!bgra.empty()) {
      p.pixels.assign(bgra.begin(), bgra.end());
      p.w = meta.W;
      p.h = meta.H;
      p.hotX = meta.HotX;
      p.hotY = meta.HotY;
      const bool points = meta.PointW > 0 && meta.PointH > 0;
      p.pw = points ? meta.PointW : meta.W;
      p.ph = points ? meta.PointH : meta.H;
      const bool point_hot = meta.PointHotX >= 0 && meta.PointHotY >= 0;
      p.phx = point_hot ? meta.PointHotX : meta.HotX;
      p.phy = point_hot ? meta.PointHotY : meta.HotY;
      p.id = deskCursorID(p.pixels, p.hotX, p.hotY);
    }
    p.x = meta.X;
    p.y = meta.Y;
    p.visible = meta.Visible;
    h.cursorHave = true;
    h.cursorSeen = true;
  }
  wake(h);
}

void Bridge::OnDeskCursor(std::span<const uint8_t> bgra, const std::string& meta) {
  std::shared_ptr<deskStreamHost> h;
  {
    MutexLock l(mu_);
    h = desk_stream_;
  }
  if (h) noteDeskCursor(*this, *h, bgra, meta);
}

void broadcastDeskCursor(Bridge& b, deskStreamHost& h, std::map<int64_t, deskCursorShape>& cache,
                         const deskCursorState& st) {
  if (h.compositeCursor) return;
  const std::vector<std::shared_ptr<deskSession>> to = cursorSessions(h);
  if (to.empty()) return;
  const deskCursorShape* shape = nullptr;
  if (auto it = cache.find(st.id); it != cache.end()) {
    shape = &it->second;
  } else if (!st.pixels.empty()) {
    Result<deskCursorShape> enc = encodeDeskCursorPNG(st);
    if (!enc.ok()) {
      b.backendLogf("deskstream: cursor encode failed: %v", enc.error());
    } else if (enc->base64PNG.size() > kDeskCursorMaxData) {
      b.backendLogf("deskstream: cursor shape %dx%d encodes to %d bytes, over the %d cap", st.w, st.h,
                    enc->base64PNG.size(), kDeskCursorMaxData);
    } else {
      if (cache.size() >= kDeskCursorCacheShapes) cache.clear();
      shape = &cache.emplace(st.id, std::move(*enc)).first->second;
    }
  }
  const Time now = cursorNow(b);
  for (const std::shared_ptr<deskSession>& s : to) {
    const bool resend = s->cursorResend.exchange(false);
    Time moved;
    {
      MutexLock l(s->hidMu);
      moved = s->lastCursorMoveInjected;
    }
    const bool recent = !moved.IsZero() && now.Sub(moved) < kDeskCursorSelfWindow;
    deskSessionCursor& rec = s->cursor;
    const bool travels = shape && (resend || !rec.ids.contains(shape->id));
    const bool changed = shape && shape->id != rec.lastShapeID;
    if (recent && !changed && st.visible == rec.lastVisible && !resend) continue;
    deskCtlCursor m{.id = st.id, .visible = st.visible};
    if (recent) {
      m.self = true;
    } else {
      m.x = st.x;
      m.y = st.y;
    }
    if (travels) {
      if (rec.ids.size() >= kDeskCursorSessionIDs) rec.ids.clear();
      rec.ids.insert(shape->id);
      m.w = shape->w;
      m.h = shape->h;
      m.hotX = shape->hotX;
      m.hotY = shape->hotY;
      m.pw = shape->pw;
      m.ph = shape->ph;
      m.phx = shape->phx;
      m.phy = shape->phy;
      m.data = shape->base64PNG;
    }
    rec.lastShapeID = st.id;
    rec.lastVisible = st.visible;
    writeDeskCursor(b, *s, m);
  }
}

void broadcastDeskCursorHide(Bridge& b, deskStreamHost& h) {
  for (const std::shared_ptr<deskSession>& s : cursorSessions(h)) {
    s->cursor.lastVisible = false;
    writeDeskCursor(b, *s, deskCtlCursor{});
  }
}

void deskCursorPump(Bridge& b, const std::shared_ptr<deskStreamHost>& h) {
  const std::shared_ptr<qvtime::Clock> clock = DeskVideoBridge::Env(b).clock;
  std::map<int64_t, deskCursorShape> cache;
  struct {
    bool have = false;
    int64_t id = 0;
    bool visible = false;
    Time at;
  } last;
  while (Select(Recv(h->ctx.Done()), Recv(h->cursorWake)) == 1) {
    for (;;) {
      bool hide = false, have = false;
      deskCursorState st;
      {
        MutexLock l(h->cursorMu);
        hide = std::exchange(h->cursorHidePending, false);
        st = h->cursorPending;
        have = h->cursorHave;
      }
      if (hide) {
        broadcastDeskCursorHide(b, *h);
        last.have = false;
      }
      if (!have || h->compositeCursor) break;
      {
        MutexLock l(h->cursorMu);
        h->cursorHave = false;
      }
      const Time now = clock->Now();
      if (last.have && last.id == st.id && last.visible == st.visible && now.Sub(last.at) < kDeskCursorMoveThrottle) {
        {
          // Nothing newer came: the copied state (still pending) goes out
          // when the throttle allows.
          MutexLock l(h->cursorMu);
          h->cursorHave = true;
        }
        qvtime::Timer t = clock->NewTimer(kDeskCursorMoveThrottle - now.Sub(last.at));
        const int fired = Select(Recv(h->ctx.Done()), Recv(t.C));
        t.ctl->Stop();
        if (fired == 0) return;
        continue;
      }
      broadcastDeskCursor(b, *h, cache, st);
      last = {.have = true, .id = st.id, .visible = st.visible, .at = now};
    }
  }
}

void startDeskCursorPump(Bridge& b, const std::shared_ptr<deskStreamHost>& h, TaskGroup& g) {
  if (Error err = g.TryGo("desk-cursor", [&b, h] { deskCursorPump(b, h); })) {
    b.backendLogf("deskstream: cursor task: %v", err);
  }
}

void deskApplyCursorPolicy(Bridge& b, deskStreamHost& h) {
  std::shared_ptr<DeskCapturer> capturer = DeskVideoBridge::Capturer(b);
  bool composite = false;
  {
    MutexLock l(h.mu);
    composite = h.sessions.empty();
    for (const auto& [id, s] : h.sessions) composite = composite || !s->localCursor;
  }
  const bool old = h.compositeCursor.exchange(composite);
  if (capturer && (old != composite || !h.capturerTold)) {
    if (Error err = capturer->SetCompositeCursor(composite)) {
      b.backendLogf("deskstream: capturer refused compositeCursor=%v: %v", composite, err);
      h.compositeCursor = !composite;
      return;
    }
    h.capturerTold = true;
  }
  if (old == composite) {
    if (composite) return;
    // Every viewer draws its own pointer and one joined or left: the
    // newest state goes out again (a newcomer needs the shape).
    bool seen = false;
    {
      MutexLock l(h.cursorMu);
      seen = h.cursorSeen;
      if (seen) h.cursorHave = true;
    }
    if (seen) wake(h);
    return;
  }
  if (composite) {
    MutexLock l(h.cursorMu);
    h.cursorHidePending = true;
  }
  wake(h);
}

void applyDeskCursorPolicy(deskSession& s) {
  std::shared_ptr<deskStreamHost> h;
  if (Bridge* b = deskBridgeOf(s, &h)) deskApplyCursorPolicy(*b, *h);
}

void refreshDeskCursorPolicy(Bridge& b, const std::shared_ptr<deskStreamHost>& h) { deskApplyCursorPolicy(b, *h); }

void serveDeskCursorReq(Bridge& b, deskStreamHost& h, deskSession& s) {
  const Time now = cursorNow(b);
  if (!s.lastCursorReq.IsZero() && now.Sub(s.lastCursorReq) < kDeskCursorReqSpacing) return;
  s.lastCursorReq = now;
  if (!s.localCursor || !s.ready || h.compositeCursor) return;
  {
    MutexLock l(h.cursorMu);
    if (!h.cursorSeen) return;
    h.cursorHave = true;
  }
  s.cursorResend = true;
  wake(h);
}

void handleDeskCursorReq(deskSession& s, std::string_view) {
  std::shared_ptr<deskStreamHost> h;
  if (Bridge* b = deskBridgeOf(s, &h)) serveDeskCursorReq(*b, *h, s);
}

// ---- viewer ----

namespace {

struct deskCursorNote {
  std::string type = "cursor";
  int32_t session = 0;
  bool ok = true;
  bool have = false;
  int64_t id = 0;
  bool self = false;
  bool visible = false;
  int64_t x = 0, y = 0;
  int64_t w = 0, h = 0, hotX = 0, hotY = 0, pw = 0, ph = 0, phx = 0, phy = 0;
};
constexpr auto kDeskCursorNoteFields = wire::Fields(
    HV_WIRE_FIELD(deskCursorNote, type), HV_WIRE_FIELD(deskCursorNote, session), HV_WIRE_FIELD(deskCursorNote, ok),
    HV_WIRE_FIELD(deskCursorNote, have), HV_WIRE_FIELD(deskCursorNote, id),
    HV_WIRE_FIELD(deskCursorNote, self, wire::kOmitEmpty), HV_WIRE_FIELD(deskCursorNote, visible),
    HV_WIRE_FIELD(deskCursorNote, x, wire::kOmitEmpty), HV_WIRE_FIELD(deskCursorNote, y, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCursorNote, w, wire::kOmitEmpty), HV_WIRE_FIELD(deskCursorNote, h, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCursorNote, hotX, wire::kOmitEmpty), HV_WIRE_FIELD(deskCursorNote, hotY, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCursorNote, pw, wire::kOmitEmpty), HV_WIRE_FIELD(deskCursorNote, ph, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCursorNote, phx, wire::kOmitEmpty), HV_WIRE_FIELD(deskCursorNote, phy, wire::kOmitEmpty));
HV_WIRE_DEFINE(deskCursorNote, kDeskCursorNoteFields)

// The reply of DeskStreamCursor: position always written.
struct deskCursorReply {
  bool ok = true;
  bool have = false;
  int64_t id = 0;
  bool visible = false;
  int64_t x = 0, y = 0;
  int64_t w = 0, h = 0, hotX = 0, hotY = 0, pw = 0, ph = 0, phx = 0, phy = 0;
  std::string data;
  std::string error;
};
constexpr auto kDeskCursorReplyFields = wire::Fields(
    HV_WIRE_FIELD(deskCursorReply, ok), HV_WIRE_FIELD(deskCursorReply, have), HV_WIRE_FIELD(deskCursorReply, id),
    HV_WIRE_FIELD(deskCursorReply, visible), HV_WIRE_FIELD(deskCursorReply, x), HV_WIRE_FIELD(deskCursorReply, y),
    HV_WIRE_FIELD(deskCursorReply, w, wire::kOmitEmpty), HV_WIRE_FIELD(deskCursorReply, h, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCursorReply, hotX, wire::kOmitEmpty), HV_WIRE_FIELD(deskCursorReply, hotY, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCursorReply, pw, wire::kOmitEmpty), HV_WIRE_FIELD(deskCursorReply, ph, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCursorReply, phx, wire::kOmitEmpty), HV_WIRE_FIELD(deskCursorReply, phy, wire::kOmitEmpty),
    HV_WIRE_FIELD(deskCursorReply, data, wire::kOmitEmpty), HV_WIRE_FIELD(deskCursorReply, error, wire::kOmitEmpty));
HV_WIRE_DEFINE(deskCursorReply, kDeskCursorReplyFields)

// The state and its shape (the image only when held), copied.
struct viewerCursorCopy {
  deskViewerCursor state;
  std::optional<deskViewerCursorShape> shape;
  bool imageHeld = false;
};

viewerCursorCopy copyViewerCursor(deskViewerSession& s) HV_EXCLUDES(s.cursorMu) {
  viewerCursorCopy c;
  MutexLock l(s.cursorMu);
  c.state = s.cursorState;
  if (auto it = s.cursorShapes.find(c.state.id); it != s.cursorShapes.end()) {
    c.shape = it->second;
    c.imageHeld = true;
  } else if (auto g = s.cursorGeom.find(c.state.id); g != s.cursorGeom.end()) {
    c.shape = g->second;
  }
  return c;
}

template <typename T>
void fillGeometry(T& out, const deskViewerCursorShape& g) {
  out.w = g.w;
  out.h = g.h;
  out.hotX = g.hotX;
  out.hotY = g.hotY;
  out.pw = g.pw;
  out.ph = g.ph;
  out.phx = g.phx;
  out.phy = g.phy;
}

}  // namespace

std::shared_ptr<CursorListener> DeskCursorBridge::Listener(Bridge& b) {
  MutexLock l(b.mu_);
  return b.cursor_listener_;
}

Result<deskViewerCursorShape> decodeDeskCursorShape(const deskCtlCursor& m) {
  if (m.w <= 0 || m.h <= 0) return Error::New("shape has no geometry");
  if (m.w > kDeskCursorMaxSide || m.h > kDeskCursorMaxSide) return Error::New("shape exceeds the dimension cap");
  if (m.hotX < 0 || m.hotY < 0 || m.hotX >= m.w || m.hotY >= m.h) {
    return Error::New("hotspot falls outside the bitmap");
  }
  if (m.data.size() > kDeskCursorMaxData) return Error::New("payload exceeds the cap");
  HV_ASSIGN_OR_RETURN(std::vector<uint8_t> png, unbase64(m.data));
  HV_ASSIGN_OR_RETURN(auto size, pngSize(png));
  if (size.first != m.w || size.second != m.h) {
    return Error::New("bitmap dimensions disagree with the declared size");
  }
  const bool points = m.pw > 0 && m.ph > 0;
  const bool point_hot = m.phx >= 0 && m.phy >= 0;
  return deskViewerCursorShape{.w = m.w, .h = m.h, .hotX = m.hotX, .hotY = m.hotY, .pw = points ? m.pw : m.w,
                               .ph = points ? m.ph : m.h, .phx = point_hot ? m.phx : m.hotX,
                               .phy = point_hot ? m.phy : m.hotY, .base64PNG = m.data};
}

void handleViewerCursor(deskViewerSession& s, std::string_view line) {
  deskCtlCursor m;
  if (wire::Unmarshal(line, &m)) {
    s.env.logf("deskstream: viewer %d: malformed ctl.cursor", s.id);
    return;
  }
  viewerApplyCursor(s, m);
}

void viewerApplyCursor(deskViewerSession& s, const deskCtlCursor& m) {
  std::optional<deskViewerCursorShape> shape;
  if (!m.data.empty()) {
    Result<deskViewerCursorShape> r = decodeDeskCursorShape(m);
    if (!r.ok()) {
      s.env.logf("deskstream: viewer %d: cursor shape %d rejected: %v", s.id, m.id, r.error());
      requestViewerCursorResend(s);
      return;
    }
    shape = std::move(*r);
  }
  bool resend = false;
  {
    MutexLock l(s.cursorMu);
    if (shape) {
      if (!s.cursorShapes.contains(m.id)) {
        if (s.cursorShapes.size() >= kDeskCursorCacheShapes) s.cursorShapes.clear();
        s.cursorShapes.emplace(m.id, *shape);
      }
      if (s.cursorGeom.size() >= kDeskCursorViewerGeom) s.cursorGeom.clear();
      deskViewerCursorShape geom = *shape;
      geom.base64PNG.clear();
      s.cursorGeom[m.id] = std::move(geom);
    } else if (m.id != 0 && !s.cursorShapes.contains(m.id)) {
      s.env.logf("deskstream: viewer %d: cursor id %d has no cached shape", s.id, m.id);
      resend = true;
    }
    deskViewerCursor& st = s.cursorState;
    if (!m.self) {
      st.x = m.x;
      st.y = m.y;
    }
    if (m.id != 0) st.id = m.id;
    st.visible = m.visible;
    st.have = true;
  }
  if (resend) requestViewerCursorResend(s);
  if (std::shared_ptr<CursorListener> l = DeskCursorBridge::Listener(s.bridge)) {
    l->OnCursor(snapshotDeskViewerCursor(s, m.self));
  }
}

void requestViewerCursorResend(deskViewerSession& s) {
  if (!s.ctl) return;
  const int64_t now = Time::Now().UnixNano();
  int64_t last = s.lastCursorReqNs.load();
  const int64_t spacing = std::chrono::duration_cast<std::chrono::nanoseconds>(kDeskCursorReqSpacing).count();
  if (last != 0 && now - last < spacing) return;
  if (!s.lastCursorReqNs.compare_exchange_strong(last, now)) return;
  if (Error err = s.writeMessage(R"({"t":"ctl.cursor_req"})")) {
    s.env.logf("deskstream: viewer %d: cursor resend request: %v", s.id, err);
  }
}

std::string snapshotDeskViewerCursor(deskViewerSession& s, bool self) {
  const viewerCursorCopy c = copyViewerCursor(s);
  deskCursorNote n{.session = static_cast<int32_t>(s.id), .have = c.state.have, .id = c.state.id, .self = self,
                   .visible = c.state.visible};
  if (!self) {
    n.x = c.state.x;
    n.y = c.state.y;
  }
  if (c.shape) fillGeometry(n, *c.shape);
  return wire::Marshal(n).value_or("{}");
}

std::string Bridge::DeskStreamCursor(int32_t session, int64_t known_id) {
  std::shared_ptr<deskViewerSession> s = DeskViewerBridge::Get(*this, static_cast<uint32_t>(session));
  if (!s) return wire::Marshal(deskCursorReply{.ok = false, .error = "session not found"}).value_or("{}");
  const viewerCursorCopy c = copyViewerCursor(*s);
  if (c.state.have && c.state.id != 0 && !c.imageHeld) requestViewerCursorResend(*s);
  deskCursorReply r{.have = c.state.have, .id = c.state.id, .visible = c.state.visible, .x = c.state.x,
                    .y = c.state.y};
  if (c.shape) {
    fillGeometry(r, *c.shape);
    if (known_id != c.state.id && c.imageHeld) r.data = c.shape->base64PNG;
  }
  return wire::Marshal(r).value_or("{}");
}

}  // namespace halvern::bridge
