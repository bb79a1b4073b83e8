// The remote cursor: cursor events and fetches, the shape and geometry
// caches, and what the overlay draws.
#include "app/ui/desk/desk_cursor.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "app/bridge/halvern/halvern.h"
#include "app/ui/desk/desk_parts.h"
#include "app/ui/desk/desk_stream_page.h"
#include "app/util/logger.h"

namespace velmora::desk {

using bridge::DeskStreamCursor;
using util::Pending;
using util::Unit;
using namespace std::chrono_literals;

namespace {

// Both caches, images and geometries, hold at most this many entries between events. Neither
// evicts one by one: the entry that would pass the limit empties the cache and stays alone in it.
constexpr size_t kCursorCacheLimit = 32;
// Counts the first fetch too: tries runs 0, 1, 2, 3, with a 250 ms wait before each of the last
// three.
constexpr int kInitialCursorTries = 4;

// The pixels as RGBA bytes; a null image for one that has none.
QImage AsRgba(const QImage& image) { return image.convertToFormat(QImage::Format_RGBA8888); }

}  // namespace

bool cursorImageHasVisiblePixels(const QImage& image) {
  if (image.width() < 1 || image.height() < 1) return false;
  const QImage rgba = AsRgba(image);
  if (rgba.isNull()) return true;
  for (int y = 0; y < rgba.height(); ++y) {
    const uchar* row = rgba.constScanLine(y);
    // Colour counts as well as alpha, so a pixel with alpha 0 and a leftover colour still makes
    // the image visible.
    if (std::any_of(row, row + size_t(rgba.width()) * 4, [](uchar b) { return b != 0; })) return true;
  }
  return false;
}

// The two early answers differ on purpose of the filter: an image without area counts as solid and
// is refused, while one whose pixels cannot be converted is let through, as in
// cursorImageHasVisiblePixels.
bool cursorBitmapIsDegenerateSolid(const QImage& image) {
  if (image.width() < 1 || image.height() < 1) return true;
  const QImage rgba = AsRgba(image);
  if (rgba.isNull()) return false;
  std::array<int, 4> lo = {255, 255, 255, 255}, hi = {0, 0, 0, 0};
  int64_t opaque = 0;
  for (int y = 0; y < rgba.height(); ++y) {
    const uchar* row = rgba.constScanLine(y);
    for (int x = 0; x < rgba.width(); ++x) {
      const uchar* px = row + size_t(x) * 4;
      // Fully transparent pixels stay out of the ranges; otherwise a thin clear margin would
      // spread alpha to 0..255 and hide a solid block.
      if (px[3] == 0) continue;
      opaque++;
      for (int c = 0; c < 4; ++c) {
        lo[c] = std::min<int>(lo[c], px[c]);
        hi[c] = std::max<int>(hi[c], px[c]);
      }
    }
  }
  // The 90% test in whole numbers: of 400 pixels, 360 opaque gives 3600 < 3600, false, so the
  // ranges decide; 359 gives 3590 < 3600 and the image is not a block.
  if (opaque == 0 || opaque * 10 < int64_t(rgba.width()) * rgba.height() * 9) return false;
  for (int c = 0; c < 4; ++c) {
    // Alpha is one of the four channels compared. A channel from 100 to 112 still counts as flat,
    // from 100 to 113 it does not.
    if (hi[c] - lo[c] > 12) return false;
  }
  return true;
}

std::optional<QImage> decodeCursorShape(std::string_view base64) {
  QByteArray bytes = QByteArray::fromBase64(QByteArray(base64.data(), qsizetype(base64.size())));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // Asks for the size before read() decodes any pixels. A header that yields no size is refused
  // along with one that claims too much.
  const QSize claimed = reader.size();
  if (!claimed.isValid() || claimed.width() > kMaxCursorSide || claimed.height() > kMaxCursorSide) {
    return std::nullopt;
  }
  QImage image = reader.read();
  // The cap is tested again on the decoded image, so the result does not rest on the header's
  // claim.
  if (image.isNull() || image.width() > kMaxCursorSide || image.height() > kMaxCursorSide) return std::nullopt;
  if (!cursorImageHasVisiblePixels(image) || cursorBitmapIsDegenerateSolid(image)) return std::nullopt;
  return image;
}

void DeskStreamPage::_subscribeCursor() {
  _cursorSub = deps_.halvern.cursorStream(
      [this, alive = std::weak_ptr<bool>(alive_)](const halvern::Result<DeskStreamCursor>& cursor) {
        // The weak pointer is tested before anything reaches through `this`, so an event that
        // comes after alive_ is gone does nothing. An error leaves the last cursor in place.
        if (alive.expired() || !cursor.ok()) return;
        _applyCursorState(*cursor);
      });
}

// Events, the first sync and the single refresh all end up here. Geometry is recorded first, then
// the shape is found, and the record is stored last so that what the overlay draws matches it.
void DeskStreamPage::_applyCursorState(const DeskStreamCursor& cursor) {
  if (!s_._session) return;
  const int64_t sid = s_._session->sessionId;
  // Session 0 is accepted as belonging to the current session; any other number has to match.
  if (cursor.session != 0 && cursor.session != sid) return;
  if (!(cursor.ok && cursor.have)) {
    if (!s_._cursor.have) return;
    _storeCursor(DeskStreamCursor{});
    _syncCursorHideMode();
    return;
  }
  _rememberCursorGeom(cursor);
  const bool known = s_._cursorImages.count(cursor.id) != 0;
  // A new id is taken from the cache if held there, else decoded from the event's own data, else
  // fetched. With 55 current, a bare event for 99 is fetched if 99 is not cached. An event
  // repeating the current id only stores its record.
  if (cursor.id != 0 && cursor.id != s_._cursorId && known) {
    s_._cursorId = cursor.id;
  } else if (!cursor.data.empty() && cursor.id != s_._cursorId) {
    _decodeCursorShape(cursor.id, cursor.data);
  } else if (cursor.id != 0 && cursor.id != s_._cursorId) {
    const int64_t knownId = s_._cursorId;
    Pending<DeskStreamCursor>::Of(this, [this, sid, knownId](QObject* ctx, auto done) {
      deps_.halvern.deskStreamCursor(sid, knownId, ctx, std::move(done));
    }).Then(this, [this, sid, cursor](const halvern::Result<DeskStreamCursor>& fetched) {
      // The session may have ended or been replaced while the fetch was under way.
      if (!s_._session || s_._session->sessionId != sid) return;
      if (fetched.ok() && fetched->ok && fetched->id != 0 && !fetched->data.empty()) {
        _decodeCursorShape(fetched->id, fetched->data);
        _storeCursor(*fetched);
      } else {
        // Without a usable shape the event's own record is kept, so its other fields still take
        // effect.
        _storeCursor(cursor);
      }
      _syncCursorHideMode();
    });
    // Storing the record and syncing the hide mode are left to the reply; until then the previous
    // cursor stays.
    return;
  }
  _storeCursor(cursor);
  _syncCursorHideMode();
}

void DeskStreamPage::_storeCursor(DeskStreamCursor cursor) {
  s_._cursor = std::move(cursor);
  if (overlay_ != nullptr) overlay_->update();
}

void DeskStreamPage::_rememberCursorGeom(const DeskStreamCursor& c) {
  if (c.id == 0) return;
  CursorGeom g;
  // Size and hot spot are taken as a set, pw/ph with phx/phy or w/h with hotX/hotY, never mixed.
  // If neither size is usable, what was remembered for the id stays.
  if (c.pw >= 1 && c.ph >= 1) {
    g = {int(c.pw), int(c.ph), int(c.phx), int(c.phy)};
  } else if (c.w >= 1 && c.h >= 1) {
    g = {int(c.w), int(c.h), int(c.hotX), int(c.hotY)};
  } else {
    return;
  }
  // Updating an id already held never clears. With 32 held, a 33rd id empties the map and is then
  // stored as the only entry.
  if (s_._cursorGeoms.size() >= kCursorCacheLimit && s_._cursorGeoms.count(c.id) == 0) s_._cursorGeoms.clear();
  s_._cursorGeoms[c.id] = g;
}

// Shapes within the cap decode in well under a frame, so a decode runs
// inline on the GUI thread: one at a time by construction, and a newer
// shape can never be overtaken by an older one.
void DeskStreamPage::_decodeCursorShape(int64_t id, std::string data) {
  std::optional<QImage> image = decodeCursorShape(data);
  // A refused shape changes neither _cursorId nor the image cache.
  if (!image) {
    util::Log().Warning("desk-stream: cursor shape " + std::to_string(id) + " rejected");
    _syncCursorHideMode();
    return;
  }
  s_._cursorImages[id] = std::move(*image);
  s_._cursorId = id;
  if (s_._cursorImages.size() > kCursorCacheLimit) {
    // Moved out before clear() would destroy it. Every other image goes, and with it any pointer
    // that _cursorImage() returned earlier.
    QImage kept = std::move(s_._cursorImages[id]);
    s_._cursorImages.clear();
    s_._cursorImages[id] = std::move(kept);
    std::optional<CursorGeom> keptGeom;
    if (const auto geom = s_._cursorGeoms.find(id); geom != s_._cursorGeoms.end()) keptGeom = geom->second;
    s_._cursorGeoms.clear();
    if (keptGeom) s_._cursorGeoms[id] = *keptGeom;
  }
  if (overlay_ != nullptr) overlay_->update();
  _syncCursorHideMode();
}

// Asks with known id 0. Only a reply that has no cursor yet leads to another try; a failed call
// ends the sync.
void DeskStreamPage::_syncInitialCursor(int64_t sessionId, int tries) {
  if (!s_._session || s_._session->sessionId != sessionId) return;
  Pending<DeskStreamCursor>::Of(this, [this, sessionId](QObject* ctx, auto done) {
    deps_.halvern.deskStreamCursor(sessionId, 0, ctx, std::move(done));
  }).Then(this, [this, sessionId, tries](const halvern::Result<DeskStreamCursor>& cursor) {
    if (!s_._session || s_._session->sessionId != sessionId) return;
    if (!cursor.ok()) {
      util::Log().Warning("desk-stream: initial cursor sync failed: " + cursor.error().Message());
      return;
    }
    if (cursor->ok && cursor->have) return _applyCursorState(*cursor);
    if (tries + 1 < kInitialCursorTries) {
      _after(250ms, [this, sessionId, tries] { _syncInitialCursor(sessionId, tries + 1); });
    }
  });
}

void DeskStreamPage::_refreshCursorOnce() {
  if (!s_._session) return;
  const int64_t sid = s_._session->sessionId;
  const int64_t knownId = s_._cursorId;
  Pending<DeskStreamCursor>::Of(this, [this, sid, knownId](QObject* ctx, auto done) {
    deps_.halvern.deskStreamCursor(sid, knownId, ctx, std::move(done));
  }).Then(this, [this, sid](const halvern::Result<DeskStreamCursor>& cursor) {
    if (!cursor.ok() || !s_._session || s_._session->sessionId != sid) return;
    // A reply without a cursor is ignored here, whereas an event without one clears the stored
    // cursor.
    if (cursor->ok && cursor->have) _applyCursorState(*cursor);
  });
}

std::optional<CursorGeom> DeskStreamPage::_cursorDrawGeometry() const {
  const DeskStreamCursor& c = s_._cursor;
  if (c.pw > 0 && c.ph > 0) return CursorGeom{int(c.pw), int(c.ph), int(c.phx), int(c.phy)};
  if (c.w > 0 && c.h > 0) return CursorGeom{int(c.w), int(c.h), int(c.hotX), int(c.hotY)};
  // The record's own id goes first; the id of the shape in use is the fallback when nothing is
  // remembered for it.
  for (int64_t id : {c.id, s_._cursorId}) {
    const auto g = s_._cursorGeoms.find(id);
    if (g != s_._cursorGeoms.end()) return g->second;
  }
  // Last resort: the image's own size, with the hot spot at its top left corner.
  if (const QImage* image = _cursorImage()) return CursorGeom{image->width(), image->height(), 0, 0};
  return std::nullopt;
}

// The pointer leads into the cache, so use it at once and do not keep it across a decode or a
// clear.
const QImage* DeskStreamPage::_cursorImage() const {
  const auto it = s_._cursorImages.find(s_._cursorId);
  return it == s_._cursorImages.end() ? nullptr : &it->second;
}

void DeskStreamPage::_clearCursorCaches() {
  s_._cursorImages.clear();
  s_._cursorGeoms.clear();
  s_._localPointer.reset();
  s_._hideLocalCursor = false;
}

}  // namespace velmora::desk
