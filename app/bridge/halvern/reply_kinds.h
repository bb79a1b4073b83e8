// File: app/bridge/halvern/reply_kinds.h
//
// How a reply of the method channel becomes an operation's result, in one
// place: every operation names one of these. A channel error becomes a
// ChannelError and a method the host does not know a MissingMethodError,
// except where a kind says it catches them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/halvern/desk_records.h"
#include "app/bridge/halvern/errors.h"
#include "app/bridge/halvern/json_read.h"
#include "app/bridge/halvern/records.h"
#include "base/result.h"
#include "host/channel/channel_host.h"

namespace velmora::bridge {

using channel::MethodResult;

// The failure a reply stands for; nil for a success.
halvern::Error ReplyFailure(const MethodResult& r, std::string_view method);
// The reply's JSON text: null_as for a null reply, a TypeError for a value
// that is not a text, the failure of a reply that is not a success.
halvern::Result<std::string> ReplyText(const MethodResult& r, std::string_view method, std::string_view null_as = "{}");

// Document reply: the text (or "{}" for null) through the type's fromJson.
template <typename T, typename FromJson>
halvern::Result<T> DocumentReply(const MethodResult& r, std::string_view method, FromJson from_json) {
  HV_ASSIGN_OR_RETURN(std::string text, ReplyText(r, method));
  return from_json(text);
}

// Outcome reply: none when "ok" is true, else "error" or "<method> failed".
halvern::Result<std::optional<std::string>> OutcomeReply(const MethodResult& r, std::string_view method);
// Coded outcome reply: as OutcomeReply, with "errorCode" beside the text.
halvern::Result<std::optional<BridgeError>> CodedOutcomeReply(const MethodResult& r, std::string_view method);
// Raw reply: the text as it came; null gives the bridge's own envelope.
halvern::Result<std::string> RawReply(const MethodResult& r, std::string_view method);

// List reply: null, "" or a value that is not an array give none; every
// element must be an object and becomes one record, in order.
template <typename T>
halvern::Result<std::vector<T>> ListReply(const MethodResult& r, std::string_view method,
                                          halvern::Result<T> (*from_map)(const Json&)) {
  HV_ASSIGN_OR_RETURN(std::string text, ReplyText(r, method, ""));
  std::vector<T> out;
  if (text.empty()) return out;
  HV_ASSIGN_OR_RETURN(Json doc, Decode(text));
  if (!doc.is_array()) return out;
  out.reserve(doc.size());
  for (const Json& item : doc) {
    if (!item.is_object()) return NotAnObject(item);
    HV_ASSIGN_OR_RETURN(T rec, from_map(item));
    out.push_back(std::move(rec));
  }
  return out;
}

// No-result call: only a failure counts.
halvern::Error NoResult(const MethodResult& r, std::string_view method);
// Quiet call: the text, "" for null and for every failure.
std::string QuietReply(const MethodResult& r);
// Ok reply: false for null or ""; otherwise the object's "ok", false when
// missing.
halvern::Result<bool> OkReply(const MethodResult& r, std::string_view method);
// Typed-data reply (a frame grab): the bytes; none for a channel error.
halvern::Result<std::optional<channel::Bytes>> BytesReply(const MethodResult& r, std::string_view method);
// Map reply (the local pasteboard image): none unless a map with non-empty
// "path" and "hash" texts; every failure gives none.
std::optional<LocalClipboardImage> ClipboardImageReply(const MethodResult& r);
// Bool reply: the boolean value; false for null, another value and failures.
bool BoolReply(const MethodResult& r);

// Outcome of a call that must report "ok" true: nil, or a StateError with
// the reply's "error" or fallback.
halvern::Error MustBeOk(const MethodResult& r, std::string_view method, std::string_view fallback);

}  // namespace velmora::bridge
