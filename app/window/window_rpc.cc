/*
 * Serves the requests that windows send over the hub's named channels: file and terminal calls go
 * to the engine, and the work area query is answered from a callback. The file and terminal
 * handlers read required arguments through Args, which itself answers the first bad one, and then
 * start an engine call whose completion holds a copy of the Reply and answers through it. Engine
 * failures mostly become channel errors through Fail, while some methods report them inside a
 * successful reply instead. Transfers also push progress back to the asking window through the
 * registry.
 */
#include "app/window/window_rpc.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/bridge/halvern/errors.h"
#include "app/util/logger.h"
#include "app/window/value_json.h"

namespace velmora::window {
namespace {

using bridge::Halvern;
using channel::Map;
using channel::MethodCall;
using channel::Reply;
using channel::Value;
using std::chrono::milliseconds;

// A ChannelError passes on its own code, message and details, so the calling window can still tell
// such errors apart; any other error is reduced to its text under "rpc_failed".
void Fail(const Reply& reply, const halvern::Error& err) {
  if (const auto* ce = halvern::As<bridge::ChannelError>(err)) {
    reply.Error(ce->code, ce->message, ce->details);
    return;
  }
  reply.Error("rpc_failed", err.Message());
}

// Reads the required arguments of one request; the first one missing or of
// another kind is answered as an error, after which every read gives a
// default and ok() is false.
class Args {
 public:
  Args(const MethodCall& call, Reply reply) : reply_(std::move(reply)) {
    // Arguments that are not a map leave args_ an empty map, so a required read reports its key as
    // missing instead of failing on the wrong kind.
    if (call.arguments.As<Map>() != nullptr) args_ = call.arguments;
  }

  std::string Text(const char* key) {
    const Value* v = args_.Find(key);
    if (v != nullptr && v->As<std::string>() != nullptr) return *v->As<std::string>();
    Missing(key);
    return {};
  }
  int64_t Int(const char* key) {
    const Value* v = args_.Find(key);
    if (v != nullptr && v->As<int64_t>() != nullptr) return *v->As<int64_t>();
    Missing(key);
    return 0;
  }
  std::string TextOr(const char* key, std::string def = "") const { return channel::Text(args_, key, def); }
  int64_t IntOr(const char* key, int64_t def) const { return channel::Int64(args_, key, def); }
  bool BoolOr(const char* key, bool def) const { return channel::Bool(args_, key, def); }
  milliseconds Timeout(int64_t def) const { return milliseconds(IntOr("timeoutMs", def)); }
  bool ok() const { return ok_; }
  const Value& all() const { return args_; }

 private:
  void Missing(const char* key) {
    // Keeps the request to one error reply. Callers read several required arguments before they
    // test ok(), so a request lacking both "host" and "remotePath" reports "host" alone.
    if (!ok_) return;
    ok_ = false;
    reply_.Error("bad_args", std::string("missing or invalid argument: ") + key);
  }

  Value args_ = Map{};
  Reply reply_;
  bool ok_ = true;
};

// The reply of sftpDelete, sftpMkdir and sftpRename.
Map OutcomeMap(const bridge::MaybeText& error, const std::string& method) {
  if (!error) return {{"ok", true}};
  // An error that is present but empty still means failure, so it is given a text: an empty one
  // from sftpMkdir becomes "sftpMkdir failed".
  return {{"ok", false}, {"error", error->empty() ? method + " failed" : *error}};
}

Map StatMap(const bridge::SftpStatResult& s) {
  Map m{{"ok", s.ok}};
  // The file's details are present only on success, and "error" only when a failure has a text, so
  // a reader has to look at "ok" first.
  if (s.ok) {
    m["exists"] = s.exists;
    m["dir"] = s.dir;
    m["size"] = s.size;
    m["modUnix"] = s.modUnix;
    m["mode"] = s.mode;
    m["name"] = s.name;
  } else if (!s.error.empty()) {
    m["error"] = s.error;
  }
  return m;
}

// Sends one progress to the window that asked for the transfer, without
// waiting; a request without a window pushes nothing.
Halvern::Progress RelayTo(WindowRegistry& windows, const std::string& window_id) {
  if (window_id.empty()) return {};
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(window_id.data(), window_id.data() + window_id.size(), id);
  // The whole text has to be a number: "12" gives window 12, while "12x" stops after two
  // characters and counts as unparsed. In that case the relay logs a warning for each progress and
  // calls no window.
  const bool parsed = ec == std::errc() && end == window_id.data() + window_id.size();
  // The id and its text are captured by value because the callback runs after this function has
  // returned; the registry is held by reference and must outlive the transfer.
  return [&windows, window_id, id, parsed](const bridge::SftpTransferProgress& p) {
    const auto warn = [window_id] { util::Log().Warning("SFTP progress relay to " + window_id + " failed"); };
    if (!parsed) {
      warn();
      return;
    }
    // A window closed during the transfer answers "window_not_found", which ends here as a
    // warning. The transfer itself is not stopped by it.
    windows.InvokeOnWindow(id, {kSftpTransferProgress, p.toJson()}, [warn](const channel::MethodResult& r) {
      if (r.kind != channel::MethodResult::Kind::kSuccess) warn();
    });
  };
}

void ServeTransfer(const MethodCall& call, const Reply& reply, WindowRegistry& windows, Halvern& halvern) {
  Args a(call, reply);
  const bool download = call.method == "sftpDownload";
  std::string host = a.Text("host");
  std::string remote = a.Text("remotePath");
  std::string local = a.Text("localPath");
  std::string id = a.Text("transferId");
  // Args has already replied when this is false, so returning here keeps the request from being
  // answered a second time and starts no transfer.
  if (!a.ok()) return;
  auto done = [reply](halvern::Result<bridge::SftpTransferResult> r) {
    if (!r.ok()) return Fail(reply, r.error());
    reply.Success(r->toJson());
  };
  Halvern::Progress progress = RelayTo(windows, a.TextOr("windowId"));
  const int64_t port = a.IntOr("port", 0);
  const milliseconds timeout = a.Timeout(kTransferRpcTimeoutMs);
  // The two calls take the paths in opposite order, source first: remote then local for a
  // download, local then remote for an upload. Both are strings, so a swap would still compile.
  if (download) {
    halvern.sftpDownload(std::move(host), std::move(remote), std::move(local), std::move(id), port, timeout,
                         std::move(progress), nullptr, std::move(done));
  } else {
    halvern.sftpUpload(std::move(host), std::move(local), std::move(remote), std::move(id), port, timeout,
                       std::move(progress), nullptr, std::move(done));
  }
}

// Stores a child window's record; a map `fromJson` refuses (or no store)
// is answered with an empty map, and the child keeps its own record.
void ServeAddFileMessage(const MethodCall& call, const Reply& reply, state::PersistedMessagesStore* messages) {
  // Only a map is handed to fromJson; other arguments become an empty record and share the empty
  // reply below.
  halvern::Result<std::optional<state::FileMessage>> record =
      call.arguments.As<Map>() != nullptr ? state::FileMessage::fromJson(ToJson(call.arguments))
                                          : halvern::Result<std::optional<state::FileMessage>>(std::nullopt);
  if (messages == nullptr || !record.ok() || !*record) return reply.Success(Map{});
  messages->add(**record).Then([reply](halvern::Result<state::FileMessage> stored) {
    // A failed store is answered like a refused record, so the window can tell that its message
    // was stored only by getting the record back.
    if (!stored.ok()) return reply.Success(Map{});
    reply.Success(FromJson(stored->toJson()));
  });
}

void ServeFiles(const MethodCall& call, const Reply& reply, WindowRegistry& windows, Halvern& halvern,
                state::PersistedMessagesStore* messages) {
  const std::string& m = call.method;
  // Transfers make their own Args over the same reply, and a file message is read as one whole
  // map, so both leave before an Args is made here.
  if (m == "sftpDownload" || m == "sftpUpload") return ServeTransfer(call, reply, windows, halvern);
  if (m == "addFileMessage") return ServeAddFileMessage(call, reply, messages);
  Args a(call, reply);
  // Capturing m copies the string it refers to. The copy is needed because the call may be gone by
  // the time the engine answers, and OutcomeMap uses the name in its fallback text.
  const auto outcome = [reply, m](halvern::Result<bridge::MaybeText> r) {
    if (!r.ok()) return Fail(reply, r.error());
    reply.Success(OutcomeMap(*r, m));
  };
  // These three need the same two texts and share the short default timeout, so they are read once
  // and only the engine call differs.
  if (m == "sftpList" || m == "sftpStat" || m == "sftpMkdir") {
    std::string host = a.Text("host");
    std::string path = a.Text("remotePath");
    if (!a.ok()) return;
    const int64_t port = a.IntOr("port", 0);
    const milliseconds timeout = a.Timeout(kShortRpcTimeoutMs);
    if (m == "sftpList") {
      halvern.sftpList(std::move(host), std::move(path), port, timeout, nullptr,
                       [reply](halvern::Result<bridge::SftpListResult> r) {
                         if (!r.ok()) return Fail(reply, r.error());
                         reply.Success(r->toJson());
                       });
    } else if (m == "sftpStat") {
      halvern.sftpStat(std::move(host), std::move(path), port, timeout, nullptr,
                       [reply](halvern::Result<bridge::SftpStatResult> r) {
                         if (!r.ok()) return Fail(reply, r.error());
                         reply.Success(StatMap(*r));
                       });
    } else {
      halvern.sftpMkdir(std::move(host), std::move(path), port, timeout, nullptr, outcome);
    }
  } else if (m == "sftpDelete") {
    std::string host = a.Text("host");
    std::string path = a.Text("remotePath");
    if (!a.ok()) return;
    halvern.sftpDelete(std::move(host), std::move(path), a.BoolOr("recursive", false), a.IntOr("port", 0),
                       a.Timeout(kShortRpcTimeoutMs), nullptr, outcome);
  } else if (m == "sftpRename") {
    std::string host = a.Text("host");
    std::string from = a.Text("oldPath");
    std::string to = a.Text("newPath");
    if (!a.ok()) return;
    halvern.sftpRename(std::move(host), std::move(from), std::move(to), a.IntOr("port", 0),
                       a.Timeout(kShortRpcTimeoutMs), nullptr, outcome);
  } else if (m == "sftpCancel") {
    std::string id = a.Text("transferId");
    if (!a.ok()) return;
    // Cancelling gives no engine error to the window: a failed result and a plain false both come
    // back as false. The ok() test also has to come first, as the value is read only when there is
    // one.
    halvern.sftpCancel(std::move(id), nullptr,
                       [reply](halvern::Result<bool> r) { reply.Success(r.ok() && *r); });
  } else {
    reply.Error("unknown_method", "Unknown RPC method: " + m);
  }
}

Map SessionMap(const bridge::MeshSessionResult& s) {
  // "ok" is derived from the error text, so an open that completes with an error in its result is
  // still a successful reply, with "ok" false and the text in "error". Only a failed Result goes
  // through Fail.
  return {{"ok", s.error.empty()},       {"sessionID", s.sessionID},
          {"error", s.error},            {"resumable", s.resumable},
          {"resumed", s.resumed},        {"reset", s.reset},
          {"replayTruncated", s.replayTruncated}, {"startCursor", s.startCursor}};
}

Map ReadMap(const bridge::MeshExecReadResult& r) {
  return {{"data", r.data}, {"eof", r.eof}, {"error", r.error}, {"status", r.status}, {"cursor", r.cursor}};
}

// {ok: true}, or the engine's error text (fallback when it gave none).
bridge::DoneError OkOr(const Reply& reply, std::string fallback) {
  return [reply, fallback = std::move(fallback)](halvern::Error err) {
    if (!err) return reply.Success(Map{{"ok", true}});
    // The fallback serves only a StateError with an empty text; other kinds go to Fail, where a
    // ChannelError keeps its own code.
    if (halvern::As<bridge::StateError>(err) != nullptr) {
      const std::string text = err.Message();
      return reply.Error("rpc_failed", text.empty() ? fallback : text);
    }
    Fail(reply, err);
  };
}

void ServeShell(const MethodCall& call, const Reply& reply, Halvern& halvern) {
  const std::string& m = call.method;
  Args a(call, reply);
  if (m == "meshExecOpen") {
    bridge::MeshExecOpenRequest req;
    req.host = a.Text("host");
    if (!a.ok()) return;
    // These values are optional and are read only after the required host has passed; a request
    // that gives no size opens a terminal of 80 columns by 24 rows.
    req.cols = a.IntOr("cols", 80);
    req.rows = a.IntOr("rows", 24);
    req.timeout = milliseconds(a.IntOr("timeoutMs", kShortRpcTimeoutMs));
    req.displayName = a.TextOr("displayName");
    req.resumeToken = a.TextOr("resumeToken");
    req.after = a.IntOr("after", 0);
    req.restore = a.BoolOr("restore", false);
    halvern.meshExecOpen(std::move(req), nullptr, [reply](halvern::Result<bridge::MeshSessionResult> r) {
      if (!r.ok()) return Fail(reply, r.error());
      reply.Success(SessionMap(*r));
    });
  } else if (m == "meshExecTerminate") {
    std::string host = a.Text("host");
    std::string token = a.Text("resumeToken");
    if (!a.ok()) return;
    halvern.meshExecTerminate(std::move(host), std::move(token), nullptr, OkOr(reply, "termination failed"));
  } else if (m == "meshExecWrite") {
    const int64_t session = a.Int("sessionID");
    std::string data = a.Text("data");
    // Int gives 0 for a missing "sessionID", and this test keeps that 0 from reaching the engine
    // as if it were a session.
    if (!a.ok()) return;
    halvern.meshExecWrite(session, std::move(data), nullptr, OkOr(reply, "terminal write failed"));
  } else if (m == "meshExecResize") {
    const int64_t session = a.Int("sessionID");
    if (!a.ok()) return;
    // Each size falls back separately: a request with only "cols" set to 120 resizes to 120 by 24,
    // whatever the height was before, so callers should send both.
    halvern.meshExecResize(session, a.IntOr("cols", 80), a.IntOr("rows", 24), nullptr, OkOr(reply, "resize failed"));
  } else if (m == "meshExecRead") {
    const int64_t session = a.Int("sessionID");
    if (!a.ok()) return;
    halvern.meshExecRead(session, nullptr, [reply](halvern::Result<bridge::MeshExecReadResult> r) {
      if (!r.ok()) return Fail(reply, r.error());
      reply.Success(ReadMap(*r));
    });
  } else if (m == "meshExecClose") {
    const int64_t session = a.Int("sessionID");
    if (!a.ok()) return;
    halvern.meshExecClose(session, nullptr, OkOr(reply, "close failed"));
  } else {
    reply.Error("unknown_method", "Unknown SSH RPC method: " + m);
  }
}

}  // namespace

WorkArea PrimaryWorkArea() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return {};
  const QRect full = screen->geometry();
  const QRect visible = screen->availableGeometry();
  // An empty available area is replaced by the full geometry, so the two sizes are then equal.
  // Otherwise they can differ: a 1920 by 1080 screen with a 40 pixel bar along the bottom gives a
  // visible area of 1920 by 1040 and a full size of 1920 by 1080.
  const QRect vis = visible.isEmpty() ? full : visible;
  return {double(vis.x()),      double(vis.y()),       double(vis.width()),
          double(vis.height()), double(full.width()),  double(full.height())};
}

void RegisterFileBrowserRpcHandler(WindowChannelHub& hub, WindowRegistry& windows, Halvern& halvern,
                                   state::PersistedMessagesStore* messages) {
  // The handler keeps two references and a plain pointer, so the registry, the engine and the
  // store must live as long as the hub can call it. The store may be null, in which case
  // addFileMessage answers with an empty map and the other methods work as usual.
  hub.SetHandler(kFileBrowserRpc, [&windows, &halvern, messages](const MethodCall& call, Reply reply) {
    ServeFiles(call, reply, windows, halvern, messages);
  });
}

void RegisterSshRpcHandler(WindowChannelHub& hub, Halvern& halvern) {
  // Only the engine is captured, by reference, so it must outlive the handler; terminal calls push
  // nothing to windows and need no registry.
  hub.SetHandler(kSshRpc, [&halvern](const MethodCall& call, Reply reply) { ServeShell(call, reply, halvern); });
}

void RegisterShellRpcHandler(WindowChannelHub& hub, std::function<WorkArea()> work_area) {
  hub.SetHandler(kShellRpc, [work_area = std::move(work_area)](const MethodCall& call, Reply reply) {
    if (call.method != "getPrimaryWorkArea") {
      return reply.Error("unknown_method", "Unknown shell RPC method: " + call.method);
    }
    // The area is asked for on each request instead of once at registration, so a changed screen
    // layout shows in the next answer. The function is called within the handler, so it must be
    // set and should return quickly.
    const WorkArea w = work_area();
    reply.Success(Map{{"visX", w.visX},
                      {"visY", w.visY},
                      {"visWidth", w.visWidth},
                      {"visHeight", w.visHeight},
                      {"sizeWidth", w.sizeWidth},
                      {"sizeHeight", w.sizeHeight}});
  });
}

}  // namespace velmora::window
