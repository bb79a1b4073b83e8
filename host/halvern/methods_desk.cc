// The remote-desktop methods of "velmora/halvern": a viewer window's
// sessions and the desk host of this device. Calls that reach the bridge run
// on the calling window's FIFO, so a window's input, connects and closes
// keep their order; the window's own engine, the local clipboard and the
// permission query are served on the GUI thread and never reach the bridge.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/halvern/methods_desk.h"
#include "host/halvern/no_bridge.h"

namespace velmora::core {
namespace {

using channel::Bool;
using channel::Int32;
using channel::Int64;
using channel::Map;
using channel::MethodCall;
using channel::Reply;
using channel::Text;
using channel::Value;

// These four literals answer for a missing bridge in calls where "nothing there" is a normal
// result, so a window that polls reads an empty state in the usual shape instead of
// kBridgeUnavailable.
constexpr const char* kNoClipboardText = R"({"text":""})";
constexpr const char* kNoTransfers = R"({"ok":true,"transfers":[]})";
constexpr const char* kHostNotRunning = R"({"ok":true,"running":false})";
constexpr const char* kNoViewers = R"({"ok":true,"running":false,"viewers":[]})";
constexpr const char* kNoPaths = "[]";
constexpr MethodLane kWindowFifo = MethodLane::kWindow;

// The arguments are read when the row is bound, and the returned work makes the bridge call later.
// Both connect forms pass the engine token, the same kind of key DetachEngine uses to close a
// window's sessions in one call.
EngineWork DeskConnect(const Value& a) {
  return OnBridge(kBridgeUnavailable, [peer = Text(a, "peerID"), relay = Text(a, "relayJSON"),
                              token = Int64(a, "engineToken"), muted = Bool(a, "muted"),
                              view_only = Bool(a, "viewOnly")](BridgeApi& b) {
    // Only the full-options connect can open a session view-only; neither
    // form takes the direct path.
    if (view_only) return b.DeskStreamConnectOpts(peer, relay, token, muted, true, false);
    return b.DeskStreamConnectForEngine(peer, relay, token, muted);
  });
}

// The local renderer and audio go with the session, bridge or not.
EngineWork DeskClose(const Value& a) {
  // Written without OnBridge, which would return early when there is no bridge and so skip the
  // teardown below. The bridge's answer is kept first and returned after the local side is gone.
  return [s = Int32(a, "sessionId")](EmbeddedQvCore& core) {
    BridgeApi* b = core.EnsureBridge();
    std::string text = b != nullptr ? b->DeskStreamClose(s) : kBridgeUnavailable;
    core.TearDownDeskSession(s);
    return text;
  };
}

// Each row's bind is a lambda without captures, since MethodRow holds a plain function pointer;
// the per-call values live in the work it returns. The strings must match the method names and
// argument keys the caller sends. Every row uses the window lane, so moving one to another lane
// would lose its order against that window's connects, input and closes.
const MethodRow kDeskRows[] = {
    // Viewer.
    {"deskStreamConnect", kWindowFifo, DeskConnect},
    {"deskStreamClose", kWindowFifo, DeskClose},
    {"deskStreamSetViewOnly", kWindowFifo,
     [](const Value& a) {
       return OnBridge(kBridgeUnavailable, [s = Int32(a, "sessionId"), on = Bool(a, "on")](BridgeApi& b) {
         return b.DeskStreamSetViewOnly(s, on);
       });
     }},
    {"deskStreamSendInput", kWindowFifo,
     [](const Value& a) {
       return OnBridge(kBridgeUnavailable, [s = Int32(a, "sessionId"), m = Text(a, "msgJSON")](BridgeApi& b) {
         return b.DeskStreamSendInput(s, m);
       });
     }},
    {"deskStreamNoteFit", kWindowFifo,
     [](const Value& a) {
       return OnBridge(kBridgeUnavailable, [s = Int32(a, "sessionId"), f = Text(a, "fitJSON")](BridgeApi& b) {
         return b.DeskStreamNoteFit(s, f);
       });
     }},
    {"deskStreamClipboard", kWindowFifo,
     [](const Value& a) {
       return OnBridge(kBridgeUnavailable, [s = Int32(a, "sessionId"), m = Text(a, "msgJSON")](BridgeApi& b) {
         return b.DeskStreamClipboard(s, m);
       });
     }},
    {"deskStreamClipboardPoll", kWindowFifo,
     [](const Value& a) {
       // Without a bridge this reads as an empty clipboard text, so a regular poll does not have
       // to handle an error.
       return OnBridge(kNoClipboardText,
                       [s = Int32(a, "sessionId")](BridgeApi& b) { return b.DeskStreamClipboardPoll(s); });
     }},
    {"deskStreamClipboardImage", kWindowFifo,
     [](const Value& a) {
       return OnBridge(kBridgeUnavailable, [s = Int32(a, "sessionId"), p = Text(a, "localPath")](BridgeApi& b) {
         return b.DeskStreamClipboardImage(s, p);
       });
     }},
    {"deskStreamCursor", kWindowFifo,
     [](const Value& a) {
       // Unlike the clipboard and transfer polls, this read and deskStreamStats report
       // kBridgeUnavailable when there is no bridge.
       return OnBridge(kBridgeUnavailable, [s = Int32(a, "sessionId"), known = Int64(a, "knownId")](BridgeApi& b) {
         return b.DeskStreamCursor(s, known);
       });
     }},
    {"deskStreamStats", kWindowFifo,
     [](const Value& a) {
       return OnBridge(kBridgeUnavailable, [s = Int32(a, "sessionId")](BridgeApi& b) { return b.DeskStreamStats(s); });
     }},
    {"deskFileSend", kWindowFifo,
     [](const Value& a) {
       // kNoPaths is the fallback for the list, so the default is still valid JSON: an empty
       // array.
       return OnBridge(kBridgeUnavailable, [s = Int32(a, "sessionId"), p = Text(a, "pathsJSON", kNoPaths)](BridgeApi& b) {
         return b.DeskFileSend(s, p);
       });
     }},
    {"deskFileTransfersPoll", kWindowFifo,
     [](const Value& a) {
       return OnBridge(kNoTransfers, [s = Int32(a, "sessionId")](BridgeApi& b) { return b.DeskFileTransfersPoll(s); });
     }},
    {"deskFileCancel", kWindowFifo,
     [](const Value& a) {
       return OnBridge(kBridgeUnavailable, [s = Int32(a, "sessionId"), id = Text(a, "transferId")](BridgeApi& b) {
         return b.DeskFileCancel(s, id);
       });
     }},
    {"deskDragOut", kWindowFifo,
     [](const Value& a) {
       return OnBridge(kBridgeUnavailable, [s = Int32(a, "sessionId")](BridgeApi& b) { return b.DeskDragOut(s); });
     }},
    {"deskDragStage", kWindowFifo,
     [](const Value& a) {
       return OnBridge(kBridgeUnavailable, [s = Int32(a, "sessionId"), p = Text(a, "pathsJSON", kNoPaths)](BridgeApi& b) {
         return b.DeskDragStage(s, p);
       });
     }},

    // Host.
    {"enableDeskStream", kWindowFifo,
     [](const Value& a) {
       return OnBridge(kBridgeUnavailable, [on = Bool(a, "enable")](BridgeApi& b) { return b.EnableDeskStream(on); });
     }},
    {"deskStreamStatus", kWindowFifo,
     [](const Value&) { return OnBridge(kHostNotRunning, [](BridgeApi& b) { return b.DeskStreamStatus(); }); }},
    {"deskStreamViewers", kWindowFifo,
     [](const Value&) { return OnBridge(kNoViewers, [](BridgeApi& b) { return b.DeskStreamViewers(); }); }},
    {"deskStreamKick", kWindowFifo,
     [](const Value& a) {
       return OnBridge(kBridgeUnavailable, [s = Int32(a, "sessionId")](BridgeApi& b) { return b.DeskStreamKick(s); });
     }},
};

// Ties the window's engine token to its plugin and, when the plugin has textures, to the core's
// desk side. A window without a plugin, or a plugin without textures, skips those steps and still
// gets a success reply.
void AttachEngine(const DeskMethodContext& ctx, const Value& args, const Reply& reply) {
  const int64_t token = Int64(args, "token");
  if (ctx.plugin) {
    ctx.plugin->set_engine_token(token);
    if (ctx.plugin->textures()) ctx.core->AttachDeskEngine(token, ctx.plugin->textures());
  }
  reply.Answer(NullReply());
}

// The window's renderers go at once; the bridge's side of its sessions
// follows on the window's FIFO, which the reply does not wait for.
void DetachEngine(const DeskMethodContext& ctx, const Value& args, const Reply& reply) {
  const int64_t token = Int64(args, "token");
  ctx.core->DetachDeskEngine(token);
  // The work may run after this function has returned, so it captures the core and the token by
  // value and not the context reference. With no bridge there is nothing to close and it does
  // nothing.
  ctx.lanes.OnWindow(
      ctx.window,
      [core = ctx.core, token] {
        if (BridgeApi* b = core->EnsureBridge()) (void)b->DeskStreamCloseForEngine(token);
        return Value();
      },
      [](const Value&) {});
  // Runs right after the close is queued, not after it has finished, so the sink may be gone while
  // the bridge is still closing sessions.
  ctx.core->DetachEngineSink(token);
  reply.Answer(NullReply());
}

// Answers with a PNG of a session's current picture. The grab waits its turn on the window's FIFO,
// behind calls queued earlier such as a connect, and does not use the bridge.
void GrabFrame(const DeskMethodContext& ctx, const Value& args, const Reply& reply) {
  ctx.lanes.OnWindow(
      ctx.window,
      [core = ctx.core, s = Int32(args, "sessionId"), reply] {
        std::optional<std::vector<uint8_t>> png;
        if (DeskMedia* desk = core->desk()) png = desk->GrabPng(s);
        // A missing desk, no grabbed image and an empty image all end in the same "noFrame" error,
        // so success always carries bytes.
        if (png && !png->empty()) reply.Answer(ValueReply(Value(std::move(*png))));
        else reply.Error("noFrame", "no decoded frame available");
        return Value();
      },
      [](const Value&) {});
}

void ReadClipboardImage(const DeskMethodContext& ctx, const Reply& reply) {
  std::optional<ClipboardImageFile> image;
  if (DeskMedia* desk = ctx.core->desk()) image = desk->ReadClipboardImage();
  // "ok" is true even when the clipboard holds no image; the caller tells the cases apart by
  // whether "path" and "hash" are present.
  Map out;
  out["ok"] = true;
  if (image) {
    out["path"] = image->path;
    out["hash"] = image->hash;
  }
  reply.Answer(ValueReply(Value(std::move(out))));
}

void SetClipboardImage(const DeskMethodContext& ctx, const Value& args, const Reply& reply) {
  const std::string path = Text(args, "path");
  DeskMedia* desk = ctx.core->desk();
  // The checks run left to right, so an empty path never reaches the desk and a missing desk is
  // not dereferenced. Each of these cases answers a plain false, not an error.
  reply.Answer(ValueReply(Value(!path.empty() && desk != nullptr && desk->SetClipboardImage(path))));
}

void AccessibilityStatus(const DeskMethodContext& ctx, const Reply& reply) {
  const AccessibilityRequest r = ctx.accessibility();
  // Built by hand, which needs no escaping because only the two booleans vary: granted but not
  // requested gives {"ok":true,"granted":true,"requested":false}.
  std::string text = R"({"ok":true,"granted":)";
  text += r.granted ? "true" : "false";
  text += R"(,"requested":)";
  text += r.requested ? "true" : "false";
  text += "}";
  reply.Answer(TextReply(std::move(text)));
}

}  // namespace

// The span points at a constant array that lives as long as the program, so callers may keep it.
std::span<const MethodRow> DeskMethodTable() { return kDeskRows; }

// Serves the methods that do not fit a MethodRow because they need the window context or reply
// with something other than one engine call's text. False means the name is not one of these and
// the reply is untouched, so the caller can still answer it. True means a handler has taken the
// reply, though deskStreamGrabFrame may answer only later. None of these names is in kDeskRows;
// keep it so, or a method would have two handlers.
bool HandleDeskMethod(const DeskMethodContext& ctx, const MethodCall& call, const Reply& reply) {
  const std::string& m = call.method;
  if (m == "attachDeskEngine") AttachEngine(ctx, call.arguments, reply);
  else if (m == "deskDetachEngine") DetachEngine(ctx, call.arguments, reply);
  else if (m == "deskStreamGrabFrame") GrabFrame(ctx, call.arguments, reply);
  else if (m == "clipboardReadImage") ReadClipboardImage(ctx, reply);
  else if (m == "clipboardSetImage") SetClipboardImage(ctx, call.arguments, reply);
  else if (m == "macosAccessibilityStatus") AccessibilityStatus(ctx, reply);
  else return false;
  return true;
}

}  // namespace velmora::core
