// The viewer's pointer: shapes and moves from the host kept for the app,
// which reads them as cursor documents.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_cursor.h"
#include "halvern/bridge/deskstream_viewer_session.h"
#include "types/wire/record.h"

namespace halvern::bridge {

namespace {

// Host cursor messages update a per-session state, and the app gets the result as JSON, either
// pushed to a listener or polled. handleViewerCursor parses a control line and viewerApplyCursor
// merges it into cursorState, cursorShapes and cursorGeom, all under cursorMu. Both ways out start
// from copyViewerCursor, so the documents are built with the lock released. When the current
// shape's image is not held, the viewer asks the host to send it again, at a limited rate.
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

// Prefers the full shape; when only the geometry is left, the copy has sizes and hot spots but
// imageHeld stays false, which tells DeskStreamCursor to ask for the image. With neither, shape
// stays empty.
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

void handleViewerCursor(deskViewerSession& s, std::string_view line) {
  deskCtlCursor m;
  if (wire::Unmarshal(line, &m)) {
    s.env.logf("deskstream: viewer %d: malformed ctl.cursor", s.id);
    return;
  }
  viewerApplyCursor(s, m);
}

// Decodes before taking cursorMu, so a large image does not hold up readers of the state.
void viewerApplyCursor(deskViewerSession& s, const deskCtlCursor& m) {
  std::optional<deskViewerCursorShape> shape;
  if (!m.data.empty()) {
    Result<deskViewerCursorShape> r = decodeDeskCursorShape(m);
    if (!r.ok()) {
      s.env.logf("deskstream: viewer %d: cursor shape %d rejected: %v", s.id, m.id, r.error());
      // A rejected shape drops the whole message, its position and visibility included; the state
      // stays as it was.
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
        // A full cache is emptied as a whole, with no order of use kept. An id that loses its
        // image here can still be drawn to size from cursorGeom until its image comes again.
        if (s.cursorShapes.size() >= kDeskCursorCacheShapes) s.cursorShapes.clear();
        s.cursorShapes.emplace(m.id, *shape);
      }
      if (s.cursorGeom.size() >= kDeskCursorViewerGeom) s.cursorGeom.clear();
      deskViewerCursorShape geom = *shape;
      // The geometry map holds no image data, so it can remember ids whose images are gone from
      // cursorShapes.
      geom.base64PNG.clear();
      // An id without data refers to a shape sent earlier. Id 0 names no shape, so it never causes
      // a request.
      s.cursorGeom[m.id] = std::move(geom);
    } else if (m.id != 0 && !s.cursorShapes.contains(m.id)) {
      s.env.logf("deskstream: viewer %d: cursor id %d has no cached shape", s.id, m.id);
      resend = true;
    }
    deskViewerCursor& st = s.cursorState;
    // With self set, the message's position is ignored and the last one kept.
    if (!m.self) {
      st.x = m.x;
      st.y = m.y;
    }
    // Id 0 keeps the current shape: after id 7, a message with id 0 moves or hides the pointer and
    // leaves 7 in place.
    if (m.id != 0) st.id = m.id;
    st.visible = m.visible;
    st.have = true;
  }
  // This and the listener call must stay outside the block above: the snapshot locks cursorMu
  // again, and the request writes to the connection.
  if (resend) requestViewerCursorResend(s);
  if (std::shared_ptr<CursorListener> l = DeskServices::Of(s.bridge).CursorListen()) {
    l->OnCursor(snapshotDeskViewerCursor(s, m.self));
  }
}

void requestViewerCursorResend(deskViewerSession& s) {
  if (!s.ctl) return;
  const int64_t now = Time::Now().UnixNano();
  int64_t last = s.lastCursorReqNs.load();
  const int64_t spacing = std::chrono::duration_cast<std::chrono::nanoseconds>(kDeskCursorReqSpacing).count();
  // Zero means no request was made yet, so the first one is never held back.
  if (last != 0 && now - last < spacing) return;
  // When two threads get here with the same last value, only one swap succeeds and only that
  // thread writes. The time is stored before the write, so a failed write also uses up the
  // interval.
  if (!s.lastCursorReqNs.compare_exchange_strong(last, now)) return;
  if (Error err = s.writeMessage(R"({"t":"ctl.cursor_req"})")) {
    s.env.logf("deskstream: viewer %d: cursor resend request: %v", s.id, err);
  }
}

std::string snapshotDeskViewerCursor(deskViewerSession& s, bool self) {
  const viewerCursorCopy c = copyViewerCursor(s);
  deskCursorNote n{.session = static_cast<int32_t>(s.id), .have = c.state.have, .id = c.state.id, .self = self,
                   .visible = c.state.visible};
  // For a self move x and y stay 0, so the note carries no position from the state.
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
  // Polling also repairs a missing image: each poll may ask again, within the spacing.
  if (c.state.have && c.state.id != 0 && !c.imageHeld) requestViewerCursorResend(*s);
  deskCursorReply r{.have = c.state.have, .id = c.state.id, .visible = c.state.visible, .x = c.state.x,
                    .y = c.state.y};
  if (c.shape) {
    fillGeometry(r, *c.shape);
    // The image goes out only when the app does not have it: with current id 7, a known_id of 7
    // gets geometry alone, while 0 gets the data too.
    if (known_id != c.state.id && c.imageHeld) r.data = c.shape->base64PNG;
  }
  return wire::Marshal(r).value_or("{}");
}

}  // namespace halvern::bridge
