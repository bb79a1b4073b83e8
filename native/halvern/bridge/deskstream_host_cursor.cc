// The host's pointer: the capturer's reports, the cursor task that sends
// shapes and moves to the sessions that draw the pointer themselves, and
// the policy of which sessions do.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/deskstream_cursor.h"
#include "halvern/bridge/deskstream_host.h"
#include "halvern/bridge/deskstream_video_host.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "types/wire/record.h"

namespace halvern::bridge {

namespace {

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

Time cursorNow(Bridge& b) { return DeskServices::Of(b).Env().clock->Now(); }

}  // namespace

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
  const std::shared_ptr<qvtime::Clock> clock = DeskServices::Of(b).Env().clock;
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
  std::shared_ptr<DeskCapturer> capturer = DeskServices::Of(b).Capturer();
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

}  // namespace halvern::bridge
