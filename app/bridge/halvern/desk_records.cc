/*
 * Turns JSON replies and events into plain desk records. Each fromJson maps an empty text to a
 * default-built record, and otherwise has ReadRecord run a lambda that pulls the fields out of a
 * JsonReader. Records nested in arrays are built from JSON values by fromMap or DisplayFromMap.
 * The lambdas have no error path of their own: a mismatch is recorded in the reader, and the
 * caller gets it as the error of the Result.
 */
#include "app/bridge/halvern/desk_records.h"

#include <algorithm>

namespace velmora::bridge {

using halvern::Result;

namespace {

// Every JSON object of an array, in order, read by from_map; other items are
// skipped, and a value that is not an array gives none.
template <typename T>
Result<std::vector<T>> ObjectsOf(const Json* v, Result<T> (*from_map)(const Json&)) {
  std::vector<T> out;
  if (!v || !v->is_array()) return out;
  for (const Json& item : *v) {
    if (!item.is_object()) continue;
    // Skipping covers only items that are not objects. An object that from_map rejects ends the
    // whole list with its error, so [{"name":1}] fails as displays while [7] gives an empty list.
    HV_ASSIGN_OR_RETURN(T rec, from_map(item));
    out.push_back(std::move(rec));
  }
  return out;
}

// Reads a list field into out, recording its error in r.
template <typename T>
void ReadList(JsonReader& r, std::string_view key, Result<T> (*from_map)(const Json&), std::vector<T>& out) {
  // The reader keeps the first error. A list that fails after an earlier field has failed leaves
  // that earlier error in place, and out is not touched.
  Result<std::vector<T>> list = ObjectsOf(r.Find(key), from_map);
  if (list.ok()) {
    out = std::move(*list);
  } else if (!r.error()) {
    r.Propagate(list.error());
  }
}

Result<DeskDisplay> DisplayFromMap(const Json& obj) {
  return ReadRecordMap<DeskDisplay>(obj, [](JsonReader& r) {
    // The values are matched to DeskDisplay by position, so this order has to follow the
    // declaration. Swapping width and height there would still compile.
    return DeskDisplay{r.Int("id"), r.Text("name"), r.Int("width"), r.Int("height"), r.Bool("primary")};
  });
}

Result<DeskViewersSnapshot> ReadViewers(std::string_view text, bool from_event) {
  // Holds for events as well, which is why an empty event text means not running.
  if (text.empty()) return DeskViewersSnapshot{};
  return ReadRecord<DeskViewersSnapshot>(text, [from_event](JsonReader& r) {
    DeskViewersSnapshot s;
    if (from_event) {
      // Set before any field is read: an event document may have no "running", and one that is
      // there is not looked at.
      s.running = true;
    } else {
      (void)r.OptBool("ok");  // read for its type only
      s.running = r.Bool("running");
    }
    ReadList(r, "viewers", &DeskViewerInfo::fromMap, s.viewers);
    return s;
  });
}

}  // namespace

Result<DeskStreamStatus> DeskStreamStatus::fromJson(std::string_view text) {
  if (text.empty()) return DeskStreamStatus{};
  return ReadRecord<DeskStreamStatus>(text, [](JsonReader& r) {
    // Filled by position as well: running and supported, or the two ports, would trade places
    // silently if the struct were reordered. Braced initializers run left to right, so the fields
    // are also read in this order.
    return DeskStreamStatus{r.OptBool("ok"),  r.Bool("running"), r.Bool("supported"),   r.Int("videoPort"),
                            r.Int("ctlPort"), r.Text("error"),   r.OptText("errorCode")};
  });
}

Result<DeskViewerInfo> DeskViewerInfo::fromMap(const Json& obj) {
  return ReadRecordMap<DeskViewerInfo>(obj, [](JsonReader& r) {
    DeskViewerInfo v;
    v.sessionId = r.Int("sessionId");
    v.name = r.Text("name");
    v.stableId = r.OptText("stableId");
    if (std::optional<int64_t> ms = r.OptInt("connectedAt"); ms && *ms > 0) {
      // Milliseconds are scaled by 1000 to microseconds: 1700000000123 becomes 1700000000123000. A
      // value of 0 or below never gets here and leaves the time absent.
      v.connectedAt = SinceEpoch(*ms, 1000);
      // SinceEpoch gives none when the product overflows 64 bits. 1e16 ms would need 1e19
      // microseconds, above the limit of about 9.22e18, so the record fails instead of passing for
      // a viewer without a time.
      if (!v.connectedAt) r.Mismatch("connectedAt", "a time in range");
    }
    v.viewOnly = r.Bool("viewOnly");
    return v;
  });
}

Result<DeskViewersSnapshot> DeskViewersSnapshot::fromJson(std::string_view text) { return ReadViewers(text, false); }

Result<DeskViewersSnapshot> DeskViewersSnapshot::fromEventJson(std::string_view text) {
  return ReadViewers(text, true);
}

Result<std::vector<DeskDisplay>> DeskDisplay::parseList(const Json* v) { return ObjectsOf(v, &DisplayFromMap); }

Result<DeskStreamSession> DeskStreamSession::fromJson(std::string_view text) {
  if (text.empty()) return DeskStreamSession{};
  return ReadRecord<DeskStreamSession>(text, [](JsonReader& r) {
    DeskStreamSession s;
    s.ok = r.Bool("ok");
    s.kicked = r.Bool("kicked");
    s.sessionId = r.Int("sessionId");
    s.textureId = r.Int("textureId");
    s.codec = r.OptText("codec");
    s.width = r.Int("width");
    s.height = r.Int("height");
    // A missing factor means 1.0, the same as the member's own default; the integers around it
    // fall back to 0.
    s.scaleFactor = r.Real("scaleFactor", 1.0);
    s.hidWidth = r.Int("hidWidth");
    s.hidHeight = r.Int("hidHeight");
    s.platform = r.Text("platform");
    s.hostSvc = r.Bool("hostSvc");
    s.audioSupported = r.Bool("audioSupported");
    // OptBool keeps a missing value apart from false, which Bool would merge. viewOnly below is
    // read the same way.
    s.audioEnabled = r.OptBool("audioEnabled");
    ReadList(r, "displays", &DisplayFromMap, s.displays);
    s.displayId = r.Int("displayId");
    s.fileRecv = r.Bool("fileRecv");
    s.fileRecvDir = r.Text("fileRecvDir");
    s.dragOut = r.Bool("dragOut");
    s.viewOnly = r.OptBool("viewOnly");
    s.error = r.Text("error");
    return s;
  });
}

std::pair<double, double> DeskStreamSession::hostInputSize() const {
  // Each axis falls back on its own. A 1920 by 1080 video with a hid size of 0 by 1200 gives 1920
  // by 1200.
  return {static_cast<double>(hidWidth < 1 ? width : hidWidth),
          static_cast<double>(hidHeight < 1 ? height : hidHeight)};
}

Result<DeskStreamStats> DeskStreamStats::fromJson(std::string_view text) {
  if (text.empty()) return DeskStreamStats{};
  return ReadRecord<DeskStreamStats>(text, [](JsonReader& r) {
    DeskStreamStats s;
    s.ok = r.Bool("ok");
    s.kicked = r.Bool("kicked");
    s.hdr = r.Bool("hdr");
    // Pairs each key with the member it fills, so a new integer statistic needs a member and one
    // entry here. The first entry spells out std::pair because the element type is deduced from
    // it; the bare braces after it cannot supply one.
    for (auto [key, field] : {std::pair{"rtt", &s.rtt},
                              {"bitrate", &s.bitrate},
                              {"loss", &s.loss},
                              {"repaired", &s.repaired},
                              {"missed", &s.missed},
                              {"discarded", &s.discarded},
                              {"lossTotal", &s.lossTotal},
                              {"repairedTotal", &s.repairedTotal},
                              {"packets", &s.packets},
                              {"targetBitrate", &s.targetBitrate},
                              {"width", &s.width},
                              {"height", &s.height},
                              {"uptime", &s.uptime},
                              {"hidWidth", &s.hidWidth},
                              {"hidHeight", &s.hidHeight},
                              {"displayId", &s.displayId}}) {
      *field = r.Int(key);
    }
    s.fps = r.Real("fps");
    s.error = r.Text("error");
    s.transport = r.Text("transport");
    s.node = r.Text("node");
    s.captureSource = r.Text("captureSource");
    s.relayed = r.OptBool("relayed");
    ReadList(r, "displays", &DisplayFromMap, s.displays);
    if (const Json* t = r.Find("timing"); t && t->is_object()) {
      // Created before the loop, so an empty "timing" object gives an empty map, while a missing
      // or non-object one leaves the optional unset.
      s.timing.emplace();
      for (auto it = t->begin(); it != t->end(); ++it) {
        // Entries without an integer part are dropped without an error: {"a":1.9,"b":"x"} keeps
        // only a, as 1.
        if (std::optional<int64_t> n = IntegerPart(*it, false)) s.timing->emplace(it.key(), *n);
      }
    }
    return s;
  });
}

std::optional<std::pair<int64_t, int64_t>> DeskStreamStats::encodedSize() const {
  // Both sides must be positive; 1280 by 0 gives none, not a half-known size.
  if (width > 0 && height > 0) return std::pair{width, height};
  return std::nullopt;
}

Result<DeskStreamCursor> DeskStreamCursor::fromJson(std::string_view text) {
  if (text.empty()) return DeskStreamCursor{};
  return ReadRecord<DeskStreamCursor>(text, [](JsonReader& r) {
    DeskStreamCursor c;
    c.ok = r.Bool("ok");
    c.have = r.Bool("have");
    c.visible = r.Bool("visible");
    c.self = r.Bool("self");
    c.id = r.Int("id");
    c.session = r.Int("session");
    c.x = r.Int("x");
    c.y = r.Int("y");
    c.w = r.Int("w");
    c.h = r.Int("h");
    c.hotX = r.Int("hotX");
    c.hotY = r.Int("hotY");
    // The fallbacks are members of c, so w, h, hotX and hotY have to be read before the calls
    // below. The test is made on the integer: a phx of 0.5 reads as 0 and gives way to hotX.
    auto pixels = [&r](std::string_view key, int64_t fallback) {
      int64_t v = r.Int(key);
      return v < 1 ? fallback : v;
    };
    c.pw = pixels("pw", c.w);
    c.ph = pixels("ph", c.h);
    c.phx = pixels("phx", c.hotX);
    c.phy = pixels("phy", c.hotY);
    c.data = r.Text("data");
    c.error = r.Text("error");
    return c;
  });
}

Result<DeskClipboardPoll> DeskClipboardPoll::fromJson(std::string_view text) {
  if (text.empty()) return DeskClipboardPoll{};
  return ReadRecord<DeskClipboardPoll>(text, [](JsonReader& r) {
    // Folds an empty text into none, so callers have one test for nothing there. A value of the
    // wrong type is still an error.
    auto non_empty = [&r](std::string_view key) {
      std::optional<std::string> v = r.OptText(key);
      return v && !v->empty() ? v : std::nullopt;
    };
    return DeskClipboardPoll{non_empty("text"), non_empty("img"), non_empty("imgHash")};
  });
}

Result<DeskFileSendResult> DeskFileSendResult::fromJson(std::string_view text) {
  if (text.empty()) return DeskFileSendResult{};
  return ReadRecord<DeskFileSendResult>(text, [](JsonReader& r) {
    // Texts is stricter than the display and viewer lists: ["a",1] is a type error, not a list
    // with the 1 left out.
    return DeskFileSendResult{r.Bool("ok"), r.OptText("batchId"), r.Texts("ids"), r.Text("error")};
  });
}

Result<DeskDragOutResult> DeskDragOutResult::fromJson(std::string_view text) {
  if (text.empty()) return DeskDragOutResult{};
  return ReadRecord<DeskDragOutResult>(text, [](JsonReader& r) {
    return DeskDragOutResult{r.Bool("ok"), r.Texts("paths"), r.Text("error")};
  });
}

Result<DeskFileTransfer> DeskFileTransfer::fromMap(const Json& obj) {
  return ReadRecordMap<DeskFileTransfer>(obj, [](JsonReader& r) {
    DeskFileTransfer t;
    t.id = r.Text("id");
    t.name = r.Text("name");
    t.isDir = r.Bool("isDir");
    // The defaults given here and for dir repeat the initializers in the struct. Change them
    // together, or a parsed record and a default-built one will disagree.
    t.status = r.Text("status", "queued");
    t.totalBytes = r.Int("totalBytes");
    t.sentBytes = r.Int("sentBytes");
    t.speedBps = r.Int("speedBps");
    t.filesTotal = r.Int("filesTotal");
    t.filesDone = r.Int("filesDone");
    t.skipped = r.Int("skipped");
    t.dir = r.Text("dir", "up");
    t.landed = r.Text("landed");
    t.saveDir = r.Text("saveDir");
    t.error = r.Text("error");
    return t;
  });
}

Result<std::vector<DeskFileTransfer>> DeskFileTransfer::listFromJson(std::string_view text) {
  if (text.empty()) return std::vector<DeskFileTransfer>{};
  HV_ASSIGN_OR_RETURN(Json doc, DecodeObject(text));
  JsonReader r(doc);
  std::vector<DeskFileTransfer> out;
  // Read through the reader's Objects, not ObjectsOf, so an item that is not an object is an error
  // here, while null gives an empty list.
  for (const Json* item : r.Objects("transfers")) {
    HV_ASSIGN_OR_RETURN(DeskFileTransfer t, fromMap(*item));
    out.push_back(std::move(t));
  }
  // Objects reports its error through the reader, so without this check a malformed list would
  // come back as a success.
  if (r.error()) return r.error();
  return out;
}

// Compares exact texts. A status not listed here, unknown ones included, counts as still in
// progress.
bool DeskFileTransfer::isTerminal() const { return status == "done" || status == "failed" || status == "canceled"; }

double DeskFileTransfer::progress() const {
  // Keeps an unknown or zero total from being divided by. The clamp then handles counts out of
  // step: 20 of 10 gives 1, and -5 of 10 gives 0.
  if (totalBytes < 1) return 0.0;
  return std::clamp(static_cast<double>(sentBytes) / static_cast<double>(totalBytes), 0.0, 1.0);
}

}  // namespace velmora::bridge
