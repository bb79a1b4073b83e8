/*
 * Sends the remote-desktop operations out as named method calls, and merges polled transfer
 * updates into a viewer's list. An operation packs its arguments into a Map, names a method and
 * picks the helper that deals with the reply: Document with a record's fromJson, OkCall for a
 * bool, NoResultCall, IgnoreAll, or Run with a reader of its own. The two streams subscribe to an
 * event kind instead. No session state is kept here; the sessionId passed in ties a call to its
 * session.
 */
#include "app/bridge/halvern/desk_ops.h"

#include <algorithm>
#include <set>
#include <string>

#include "app/bridge/halvern/halvern.h"

namespace velmora::bridge {

using channel::Map;
using channel::Value;
using halvern::Result;

DeskTransferList upsertDeskTransfers(const DeskTransferList& current, const std::vector<DeskFileTransfer>& batch) {
  // Hands back the same pointer, null included, so comparing pointers shows that nothing was
  // merged. A batch with entries gives a new list even if its updates change no value.
  if (batch.empty()) return current;
  auto merged = std::make_shared<std::vector<DeskFileTransfer>>();
  // A null current counts as an empty list. The entries are copied because the shared list is
  // const and others may still hold it.
  if (current) *merged = *current;
  // New is judged against the ids current held, not against updates
  // appended from this batch.
  std::set<std::string> known;
  for (const DeskFileTransfer& t : *merged) known.insert(t.id);
  for (const DeskFileTransfer& u : batch) {
    // With a and b held, a batch of c, b, c replaces b where it stands and gives a, b, c, c.
    if (!known.count(u.id)) {
      merged->push_back(u);
      continue;
    }
    // The search cannot fail, since known was filled from merged, so the result is used unchecked.
    // It runs afresh for each update because push_back may have moved the elements. Held entries
    // come before appended ones, so the first match is a held one.
    auto it = std::find_if(merged->begin(), merged->end(), [&u](const DeskFileTransfer& t) { return t.id == u.id; });
    *it = u;
  }
  return merged;
}

namespace {

// The two control messages the client builds itself, members in this order.
std::string ControlMessage(std::string_view type, std::string_view key, Json value) {
  Json j = Json::object();
  j["t"] = type;
  // Going through Json rather than joining strings keeps a tier with quotes in it valid, and lets
  // muted go out as a JSON boolean: {"t":"audio.mute","muted":true}.
  j[std::string(key)] = std::move(value);
  return util::DumpJson(j);
}

Map Session(int64_t sessionId) { return Map{{"sessionId", sessionId}}; }

// Takes the value by value so that callers can move a long JSON text in.
Map Session(int64_t sessionId, std::string key, Value v) {
  Map m = Session(sessionId);
  m.emplace(std::move(key), std::move(v));
  return m;
}

}  // namespace

// The name sent is enableDeskStream, not this method's own. Others differ too, such as
// clipboardReadImage and deskDetachEngine. The receiver goes by the string, so renaming a C++
// method must leave the string alone.
void Halvern::setDeskStreamEnabled(bool enable, QObject* ctx, Done<DeskStreamStatus> done) {
  Document<DeskStreamStatus>("enableDeskStream", Map{{"enable", enable}}, ctx, std::move(done),
                             &DeskStreamStatus::fromJson);
}

void Halvern::deskStreamStatus(QObject* ctx, Done<DeskStreamStatus> done) {
  Document<DeskStreamStatus>("deskStreamStatus", {}, ctx, std::move(done), &DeskStreamStatus::fromJson);
}

void Halvern::deskStreamViewers(QObject* ctx, Done<DeskViewersSnapshot> done) {
  Document<DeskViewersSnapshot>("deskStreamViewers", {}, ctx, std::move(done), &DeskViewersSnapshot::fromJson);
}

void Halvern::deskStreamKick(int64_t sessionId, QObject* ctx, Done<bool> done) {
  OkCall("deskStreamKick", Session(sessionId), ctx, std::move(done));
}

// Needs fromEventJson, not the fromJson that deskStreamViewers uses: an event counts as running by
// having a text at all, without a "running" field.
Subscription Halvern::deskViewersStream(StreamHandler<DeskViewersSnapshot> handler) {
  return Stream<DeskViewersSnapshot>(EventKind::kDeskViewers, std::move(handler), &DeskViewersSnapshot::fromEventJson);
}

void Halvern::deskStreamConnect(std::string peerID, std::string relayJSON, int64_t engineToken, bool muted,
                                bool viewOnly, QObject* ctx, Done<DeskStreamSession> done) {
  Map args{{"peerID", std::move(peerID)}, {"engineToken", engineToken}, {"muted", muted}, {"viewOnly", viewOnly}};
  // An empty relayJSON is left out of the arguments altogether, so the receiver sees a missing key
  // rather than an empty text.
  if (!relayJSON.empty()) args.emplace("relayJSON", std::move(relayJSON));
  Document<DeskStreamSession>("deskStreamConnect", std::move(args), ctx, std::move(done), &DeskStreamSession::fromJson);
}

void Halvern::deskStreamClose(int64_t sessionId, QObject* ctx, DoneError done) {
  NoResultCall("deskStreamClose", Session(sessionId), ctx, std::move(done));
}

// Sends msgJSON on as given, without parsing it here. deskStreamSetQuality and deskStreamSetMute
// also leave through this method, so their messages travel under its name and their result is the
// result of this call.
void Halvern::deskStreamSendInput(int64_t sessionId, std::string msgJSON, QObject* ctx, Done<bool> done) {
  OkCall("deskStreamSendInput", Session(sessionId, "msgJSON", std::move(msgJSON)), ctx, std::move(done));
}

void Halvern::deskStreamSetQuality(int64_t sessionId, std::string tier, QObject* ctx, Done<bool> done) {
  deskStreamSendInput(sessionId, ControlMessage("ctl.quality", "tier", std::move(tier)), ctx, std::move(done));
}

void Halvern::deskStreamSetMute(int64_t sessionId, bool muted, QObject* ctx, Done<bool> done) {
  deskStreamSendInput(sessionId, ControlMessage("audio.mute", "muted", muted), ctx, std::move(done));
}

void Halvern::deskStreamSetViewOnly(int64_t sessionId, bool on, QObject* ctx, Done<bool> done) {
  Run<bool>("deskStreamSetViewOnly", Session(sessionId, "on", on), ctx, std::move(done),
            [](const MethodResult& r, std::string_view m) -> Result<bool> {
              // An error reply becomes a plain false, so a caller cannot tell a failed call from a
              // refusal here. Replies of other kinds are judged by OkReply.
              if (r.kind == MethodResult::Kind::kError) return false;
              return OkReply(r, m);
            });
}

void Halvern::deskStreamStats(int64_t sessionId, QObject* ctx, Done<DeskStreamStats> done) {
  Document<DeskStreamStats>("deskStreamStats", Session(sessionId), ctx, std::move(done), &DeskStreamStats::fromJson);
}

void Halvern::deskStreamCursor(int64_t sessionId, int64_t knownId, QObject* ctx, Done<DeskStreamCursor> done) {
  Document<DeskStreamCursor>("deskStreamCursor", Session(sessionId, "knownId", knownId), ctx, std::move(done),
                             &DeskStreamCursor::fromJson);
}

// Uses the same parser as deskStreamCursor, so pushed and polled cursors get the same fallbacks
// and defaults.
Subscription Halvern::cursorStream(StreamHandler<DeskStreamCursor> handler) {
  return Stream<DeskStreamCursor>(EventKind::kCursor, std::move(handler), &DeskStreamCursor::fromJson);
}

void Halvern::deskStreamGrabFrame(int64_t sessionId, QObject* ctx, Done<std::optional<channel::Bytes>> done) {
  Run<std::optional<channel::Bytes>>("deskStreamGrabFrame", Session(sessionId), ctx, std::move(done), &BytesReply);
}

void Halvern::deskStreamNoteFit(int64_t sessionId, std::string fitJSON, QObject* ctx, Then done) {
  IgnoreAll("deskStreamNoteFit", Session(sessionId, "fitJSON", std::move(fitJSON)), ctx, std::move(done));
}

void Halvern::deskStreamClipboard(int64_t sessionId, std::string msgJSON, QObject* ctx, Done<bool> done) {
  OkCall("deskStreamClipboard", Session(sessionId, "msgJSON", std::move(msgJSON)), ctx, std::move(done));
}

// A null reply reads as the empty text here: all three fields none.
void Halvern::deskStreamClipboardPoll(int64_t sessionId, QObject* ctx, Done<DeskClipboardPoll> done) {
  Run<DeskClipboardPoll>("deskStreamClipboardPoll", Session(sessionId), ctx, std::move(done),
                         [](const MethodResult& r, std::string_view m) -> Result<DeskClipboardPoll> {
                           // Only a null reply turns into the empty text; a reply that ReplyText
                           // rejects returns its error from the lambda before any parsing.
                           HV_ASSIGN_OR_RETURN(std::string text, ReplyText(r, m, ""));
                           return DeskClipboardPoll::fromJson(text);
                         });
}

void Halvern::deskStreamClipboardImage(int64_t sessionId, std::string localPath, QObject* ctx, Done<bool> done) {
  OkCall("deskStreamClipboardImage", Session(sessionId, "localPath", std::move(localPath)), ctx, std::move(done));
}

void Halvern::readLocalClipboardImage(QObject* ctx, Done<std::optional<LocalClipboardImage>> done) {
  Run<std::optional<LocalClipboardImage>>(
      "clipboardReadImage", {}, ctx, std::move(done),
      [](const MethodResult& r, std::string_view) -> Result<std::optional<LocalClipboardImage>> {
        return ClipboardImageReply(r);
      });
}

void Halvern::setLocalClipboardImage(std::string path, QObject* ctx, Done<bool> done) {
  Run<bool>("clipboardSetImage", Map{{"path", std::move(path)}}, ctx, std::move(done),
            [](const MethodResult& r, std::string_view) -> Result<bool> { return BoolReply(r); });
}

void Halvern::deskFileSend(int64_t sessionId, std::string pathsJSON, QObject* ctx, Done<DeskFileSendResult> done) {
  Document<DeskFileSendResult>("deskFileSend", Session(sessionId, "pathsJSON", std::move(pathsJSON)), ctx,
                               std::move(done), &DeskFileSendResult::fromJson);
}

// Takes the same arguments and gives the same record as deskFileSend; only the method name tells
// the two apart, so a change to DeskFileSendResult touches both.
void Halvern::deskDragStage(int64_t sessionId, std::string pathsJSON, QObject* ctx, Done<DeskFileSendResult> done) {
  Document<DeskFileSendResult>("deskDragStage", Session(sessionId, "pathsJSON", std::move(pathsJSON)), ctx,
                               std::move(done), &DeskFileSendResult::fromJson);
}

void Halvern::deskDragOut(int64_t sessionId, QObject* ctx, Done<DeskDragOutResult> done) {
  Document<DeskDragOutResult>("deskDragOut", Session(sessionId), ctx, std::move(done), &DeskDragOutResult::fromJson);
}

void Halvern::deskFileTransfersPoll(int64_t sessionId, QObject* ctx, Done<std::vector<DeskFileTransfer>> done) {
  Run<std::vector<DeskFileTransfer>>(
      "deskFileTransfersPoll", Session(sessionId), ctx, std::move(done),
      [](const MethodResult& r, std::string_view m) -> Result<std::vector<DeskFileTransfer>> {
        // A null reply becomes "", which listFromJson reads as no transfers. Passed on to
        // upsertDeskTransfers as a batch, that leaves the viewer's list untouched.
        HV_ASSIGN_OR_RETURN(std::string text, ReplyText(r, m, ""));
        return DeskFileTransfer::listFromJson(text);
      });
}

void Halvern::deskFileCancel(int64_t sessionId, std::string transferId, QObject* ctx, Done<bool> done) {
  OkCall("deskFileCancel", Session(sessionId, "transferId", std::move(transferId)), ctx, std::move(done));
}

void Halvern::attachDeskEngine(int64_t token, QObject* ctx, DoneError done) {
  NoResultCall("attachDeskEngine", Map{{"token", token}}, ctx, std::move(done));
}

// Goes through IgnoreAll with a Then, while attachDeskEngine goes through NoResultCall with a
// DoneError. The token is the only argument that pairs the two calls.
void Halvern::detachDeskEngine(int64_t token, QObject* ctx, Then done) {
  IgnoreAll("deskDetachEngine", Map{{"token", token}}, ctx, std::move(done));
}

}  // namespace velmora::bridge
