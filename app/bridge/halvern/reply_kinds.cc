/*
 * Turns one reply of the method channel into the typed result an operation hands on. ReplyFailure
 * sorts the reply by kind first, ReplyText builds on it to take out the text, and ReadOutcome
 * parses that text for the functions that report success or an error. QuietReply, BoolReply and
 * ClipboardImageReply leave this path: they fold failures into an empty value, so a caller can't
 * tell a failure from an empty reply. Nothing is kept between calls.
 */
#include "app/bridge/halvern/reply_kinds.h"

namespace velmora::bridge {

using halvern::Error;
using halvern::Result;

namespace {

// Stands in for a null reply only; RawReply passes an empty text on as it came.
constexpr std::string_view kEmptyResponse = R"({"ok":false,"error":"empty response from bridge"})";

// "ok" true gives none; otherwise the "error" text (fallback when missing).
struct Outcome {
  bool ok = false;
  std::string error, errorCode;
};

Result<Outcome> ReadOutcome(const MethodResult& r, std::string_view method, std::string_view fallback) {
  // A null reply arrives here as "{}", so ok is false and the fallback becomes the error. An empty
  // text is not replaced and fails in the parser.
  HV_ASSIGN_OR_RETURN(std::string text, ReplyText(r, method));
  return ReadRecord<Outcome>(text, [fallback](JsonReader& rd) {
    return Outcome{rd.Bool("ok"), rd.Text("error", fallback), rd.Text("errorCode")};
  });
}

std::string Failed(std::string_view method) { return std::string(method) + " failed"; }

}  // namespace

Error ReplyFailure(const MethodResult& r, std::string_view method) {
  switch (r.kind) {
    case MethodResult::Kind::kSuccess:
      return {};
    case MethodResult::Kind::kError:
      return halvern::MakeError<ChannelError>(r.code, r.message, r.details);
    case MethodResult::Kind::kNotImplemented:
      break;
  }
  return halvern::MakeError<MissingMethodError>(std::string(method));
}

Result<std::string> ReplyText(const MethodResult& r, std::string_view method, std::string_view null_as) {
  // Comes before the null test, so that null_as stands for a successful null and not for a
  // failure.
  if (Error err = ReplyFailure(r, method)) return err;
  if (r.value.IsNull()) return std::string(null_as);
  if (const std::string* s = r.value.As<std::string>()) return *s;
  return Fail<TypeError>(std::string(method) + ": the reply is not a text");
}

Result<std::optional<std::string>> OutcomeReply(const MethodResult& r, std::string_view method) {
  HV_ASSIGN_OR_RETURN(Outcome o, ReadOutcome(r, method, Failed(method)));
  if (o.ok) return std::optional<std::string>();
  return std::optional<std::string>(std::move(o.error));
}

Result<std::optional<BridgeError>> CodedOutcomeReply(const MethodResult& r, std::string_view method) {
  HV_ASSIGN_OR_RETURN(Outcome o, ReadOutcome(r, method, Failed(method)));
  if (o.ok) return std::optional<BridgeError>();
  return std::optional<BridgeError>(BridgeError{std::move(o.errorCode), std::move(o.error)});
}

Result<std::string> RawReply(const MethodResult& r, std::string_view method) {
  return ReplyText(r, method, kEmptyResponse);
}

Error NoResult(const MethodResult& r, std::string_view method) { return ReplyFailure(r, method); }

std::string QuietReply(const MethodResult& r) {
  if (r.kind != MethodResult::Kind::kSuccess) return "";
  const std::string* s = r.value.As<std::string>();
  return s ? *s : "";
}

Result<bool> OkReply(const MethodResult& r, std::string_view method) {
  // Null is mapped to "" so that one test catches both before the parser, which rejects an empty
  // text.
  HV_ASSIGN_OR_RETURN(std::string text, ReplyText(r, method, ""));
  if (text.empty()) return false;
  return ReadRecord<bool>(text, [](JsonReader& rd) { return rd.Bool("ok"); });
}

Result<std::optional<channel::Bytes>> BytesReply(const MethodResult& r, std::string_view method) {
  // Caught ahead of ReplyFailure, which would turn it into a ChannelError; a missing method still
  // fails below.
  if (r.kind == MethodResult::Kind::kError) return std::optional<channel::Bytes>();
  if (Error err = ReplyFailure(r, method)) return err;
  if (r.value.IsNull()) return std::optional<channel::Bytes>();
  if (const channel::Bytes* b = r.value.As<channel::Bytes>()) return std::optional<channel::Bytes>(*b);
  return Fail<TypeError>(std::string(method) + ": the reply is not bytes");
}

std::optional<LocalClipboardImage> ClipboardImageReply(const MethodResult& r) {
  if (r.kind != MethodResult::Kind::kSuccess || !r.value.As<channel::Map>()) return std::nullopt;
  const channel::Value* path = r.value.Find("path");
  const channel::Value* hash = r.value.Find("hash");
  const std::string* p = path ? path->As<std::string>() : nullptr;
  const std::string* h = hash ? hash->As<std::string>() : nullptr;
  // Half an image is no image: a path without its hash, or the reverse, gives none.
  if (!p || !h || p->empty() || h->empty()) return std::nullopt;
  return LocalClipboardImage{*p, *h};
}

bool BoolReply(const MethodResult& r) {
  const bool* b = r.kind == MethodResult::Kind::kSuccess ? r.value.As<bool>() : nullptr;
  return b && *b;
}

Error MustBeOk(const MethodResult& r, std::string_view method, std::string_view fallback) {
  // For a null reply or "{}" the error is the fallback itself, not "<method> failed".
  HV_ASSIGN_OR_RETURN(Outcome o, ReadOutcome(r, method, fallback));
  if (o.ok) return {};
  return Fail<StateError>(std::move(o.error));
}

}  // namespace velmora::bridge
