/*
 * Turns each remote-file or remote-shell request into a call on the window hub, to
 * `kFileBrowserRpc` or `kSshRpc`, and its reply into the record, error text or error the caller
 * waits for. Replies that carry a record pass through `ToJsonString` or `ToObject`, which take a
 * text or a map alike. A transfer also leaves its progress callback in a map shared with the
 * window's method handler, which finds it by transfer id until the reply removes it. The reply
 * lambdas hold `done` and that map rather than `this`, so a reply may come after the back end is
 * gone.
 */
#include "app/window/rpc_backends.h"

#include <chrono>
#include <string>
#include <utility>

#include "app/bridge/halvern/errors.h"
#include "app/util/json_strict.h"
#include "app/util/logger.h"
#include "app/window/value_json.h"
#include "app/window/window_rpc.h"

namespace velmora::window {
namespace {

using channel::Map;
using channel::MethodResult;
using channel::Value;
using util::Json;

// Names a value's type for the log. Text and maps have no name of their own here, as both callers
// of `Unexpected` have handled them before.
std::string KindOf(const Value& v) {
  if (v.IsNull()) return "null";
  if (v.As<bool>() != nullptr) return "bool";
  if (v.As<int64_t>() != nullptr) return "int";
  if (v.As<double>() != nullptr) return "double";
  if (v.As<channel::Bytes>() != nullptr) return "bytes";
  if (v.As<channel::List>() != nullptr) return "list";
  return "other";
}

// Logs and reports only the type of the value, never its content.
halvern::Error Unexpected(const Value& v, const std::string& method) {
  const std::string kind = KindOf(v);
  util::Log().Warning("[" + method + "] unexpected result type: " + kind);
  return bridge::Fail<bridge::StateError>("Unexpected RPC result type for " + method + ": " + kind);
}

// Only for a reply that is not a success: whatever is not an error counts as a method nobody
// answers.
halvern::Error ChannelFailure(const MethodResult& r, const std::string& method) {
  if (r.kind == MethodResult::Kind::kError) {
    return halvern::MakeError<bridge::ChannelError>(r.code, r.message, r.details);
  }
  return halvern::MakeError<bridge::MissingMethodError>(method);
}

// A text reply as it is; a map as its JSON text.
halvern::Result<std::string> ToJsonString(const MethodResult& r, const std::string& method) {
  // The text is passed on unparsed; whether it is valid JSON shows only in the record's
  // `fromJson`.
  if (r.kind != MethodResult::Kind::kSuccess) return ChannelFailure(r, method);
  if (const std::string* s = r.value.As<std::string>()) return *s;
  if (r.value.As<Map>() != nullptr) return util::DumpJson(ToJson(r.value));
  return Unexpected(r.value, method);
}

// A map reply, or a text reply holding a JSON object.
halvern::Result<Json> ToObject(const MethodResult& r, const std::string& method) {
  if (r.kind != MethodResult::Kind::kSuccess) return ChannelFailure(r, method);
  if (r.value.As<Map>() != nullptr) return ToJson(r.value);
  if (const std::string* s = r.value.As<std::string>()) {
    HV_ASSIGN_OR_RETURN(Json doc, util::ParseJson(*s));
    // A text such as "[]" parses but is refused here, so callers can look up keys without checking
    // the type again.
    if (!doc.is_object()) return bridge::Fail<bridge::TypeError>("reply of " + method + " is not an object");
    return doc;
  }
  return Unexpected(r.value, method);
}

// Logs the error and returns the text for a failure result. Some callers use it for the log line
// alone and drop the text.
std::string RpcError(const halvern::Error& err, const std::string& method) {
  util::Log().Error("[" + method + "] " + err.Message());
  return "RPC error: " + err.Message();
}

// Reads each field leniently: one that is missing or of another type becomes 0, an empty text or
// false, so an empty object gives a result with `ok` false and no error text.
bridge::SftpStatResult StatFrom(const Json& m) {
  bridge::SftpStatResult s;
  const auto number = [&m](const char* key) -> int64_t {
    const auto it = m.find(key);
    // Read as a double so that 1200 and 1200.0 are both accepted; a fraction is cut off, 1.9
    // giving 1.
    return it != m.end() && it->is_number() ? static_cast<int64_t>(it->get<double>()) : 0;
  };
  const auto text = [&m](const char* key) -> std::string {
    const auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : "";
  };
  const auto flag = [&m](const char* key) {
    const auto it = m.find(key);
    return it != m.end() && it->is_boolean() && it->get<bool>();
  };
  s.ok = flag("ok");
  s.exists = flag("exists");
  s.dir = flag("dir");
  s.size = number("size");
  s.modUnix = number("modUnix");
  s.mode = text("mode");
  s.name = text("name");
  s.error = text("error");
  return s;
}

}  // namespace

MultiWindowBackend::MultiWindowBackend(WindowChannelHub& hub, WindowRegistry& windows, int64_t window_id)
    : hub_(hub), windows_(windows), window_id_(window_id),
      progress_(std::make_shared<std::map<std::string, Progress>>()) {
  // The handler holds the shared map and not `this`, so a call already under way does not depend
  // on the back end's life.
  windows_.SetMethodHandler(window_id_, [progress = progress_](const channel::MethodCall& call, channel::Reply reply) {
    // Answered before anything is looked at: the sender gets a success even for a method this
    // window ignores or progress it cannot read.
    reply.Success({});
    if (call.method != kSftpTransferProgress) return;
    const std::string* text = call.arguments.As<std::string>();
    halvern::Result<bridge::SftpTransferProgress> p =
        text ? bridge::SftpTransferProgress::fromJson(*text)
             : halvern::Result<bridge::SftpTransferProgress>(bridge::Fail<bridge::TypeError>("not a text"));
    if (!p.ok()) {
      util::Log().Warning("sftpTransferProgress: " + p.error().Message());
      return;
    }
    // Progress for an id no longer in the map, as after the transfer's reply, is dropped without a
    // log line. An empty callback is skipped too.
    const auto it = progress->find(p->id);
    if (it != progress->end() && it->second) it->second(*p);
  });
}

// An empty handler takes the place of the one installed by the constructor.
MultiWindowBackend::~MultiWindowBackend() { windows_.SetMethodHandler(window_id_, {}); }

void MultiWindowBackend::sftpList(std::string host, std::string remotePath, Then<bridge::SftpListResult> done) {
  const std::string method = "sftpList";
  Map args{{"host", std::move(host)}, {"remotePath", std::move(remotePath)}, {"port", 0}, {"timeoutMs", kShortRpcTimeoutMs}};
  hub_.Invoke(kFileBrowserRpc, {method, std::move(args)}, [done = std::move(done), method](const MethodResult& r) {
    halvern::Result<std::string> text = ToJsonString(r, method);
    if (text.ok()) return done(bridge::SftpListResult::fromJson(*text));
    bridge::SftpListResult failed;
    // `ok` is left as the record's default; the error text is what tells the failure.
    failed.error = RpcError(text.error(), method);
    done(std::move(failed));
  });
}

void MultiWindowBackend::sftpStat(std::string host, std::string remotePath, std::chrono::milliseconds limit,
                                  Then<bridge::SftpStatResult> done) {
  const std::string method = "sftpStat";
  // The caller's own limit is sent, in milliseconds, where the listing sends the fixed short one:
  // 5 seconds go as 5000.
  Map args{{"host", std::move(host)}, {"remotePath", std::move(remotePath)}, {"port", 0},
           {"timeoutMs", static_cast<int64_t>(limit.count())}};
  hub_.Invoke(kFileBrowserRpc, {method, std::move(args)}, [done = std::move(done), method](const MethodResult& r) {
    halvern::Result<Json> m = ToObject(r, method);
    if (m.ok()) return done(StatFrom(*m));
    bridge::SftpStatResult failed;
    failed.error = RpcError(m.error(), method);
    done(std::move(failed));
  });
}

// Shared by download and upload: adds the fields both need to `args` and tracks the progress
// callback until the reply. Ids must differ among running transfers, as a second one with the same
// id would take over the first one's entry.
void MultiWindowBackend::Transfer(std::string method, Map args, std::string transferId, Progress progress,
                                  Then<bridge::SftpTransferResult> done) {
  args["transferId"] = transferId;
  args["windowId"] = std::to_string(window_id_);
  args["port"] = 0;
  args["timeoutMs"] = kTransferRpcTimeoutMs;
  (*progress_)[transferId] = std::move(progress);
  // The callback is stored before the call goes out, so that progress arriving ahead of the reply
  // already finds it.
  hub_.Invoke(kFileBrowserRpc, {method, std::move(args)},
              [done = std::move(done), method, transferId, tracked = progress_](const MethodResult& r) {
                // Removed on success and failure alike, and before `done`, so `done` may start
                // another transfer under the same id without losing its entry.
                tracked->erase(transferId);
                halvern::Result<std::string> text = ToJsonString(r, method);
                if (text.ok()) return done(bridge::SftpTransferResult::fromJson(*text));
                bridge::SftpTransferResult failed;
                failed.error = RpcError(text.error(), method);
                done(std::move(failed));
              });
}

void MultiWindowBackend::sftpDownload(std::string host, std::string localPath, Progress progress,
                                      std::string remotePath, std::string transferId,
                                      Then<bridge::SftpTransferResult> done) {
  Transfer("sftpDownload", {{"host", std::move(host)}, {"remotePath", std::move(remotePath)}, {"localPath", std::move(localPath)}},
           std::move(transferId), std::move(progress), std::move(done));
}

void MultiWindowBackend::sftpUpload(std::string host, std::string localPath, Progress progress, std::string remotePath,
                                    std::string transferId, Then<bridge::SftpTransferResult> done) {
  Transfer("sftpUpload", {{"host", std::move(host)}, {"localPath", std::move(localPath)}, {"remotePath", std::move(remotePath)}},
           std::move(transferId), std::move(progress), std::move(done));
}

// Answers true only for a successful reply holding true; a channel error, another type or false
// all give false, without a log line. The progress entry stays, since the transfer's own reply
// removes it.
void MultiWindowBackend::sftpCancel(std::string transferId, Then<bool> done) {
  hub_.Invoke(kFileBrowserRpc, {"sftpCancel", Map{{"transferId", std::move(transferId)}}},
              [done = std::move(done)](const MethodResult& r) {
                const bool* b = r.value.As<bool>();
                done(r.kind == MethodResult::Kind::kSuccess && b != nullptr && *b);
              });
}

// For operations that give back no data. With "sftpMkdir", {"ok":true} gives no error,
// {"ok":false,"error":"denied"} gives "denied", and {} gives "sftpMkdir failed".
void MultiWindowBackend::Outcome(std::string method, Map args, ThenError done) {
  args["port"] = 0;
  args["timeoutMs"] = kShortRpcTimeoutMs;
  hub_.Invoke(kFileBrowserRpc, {method, std::move(args)}, [done = std::move(done), method](const MethodResult& r) {
    halvern::Result<Json> m = ToObject(r, method);
    if (!m.ok()) return done(RpcError(m.error(), method));
    const auto ok = m->find("ok");
    // Only a real boolean true counts as success; a 1 or the text "true" falls through to the
    // error.
    if (ok != m->end() && ok->is_boolean() && ok->get<bool>()) return done(std::nullopt);
    const auto error = m->find("error");
    done(error != m->end() && error->is_string() ? error->get<std::string>() : method + " failed");
  });
}

void MultiWindowBackend::sftpDelete(std::string host, bool recursive, std::string remotePath, ThenError done) {
  Outcome("sftpDelete", {{"host", std::move(host)}, {"remotePath", std::move(remotePath)}, {"recursive", recursive}},
          std::move(done));
}

void MultiWindowBackend::sftpMkdir(std::string host, std::string remotePath, ThenError done) {
  Outcome("sftpMkdir", {{"host", std::move(host)}, {"remotePath", std::move(remotePath)}}, std::move(done));
}

void MultiWindowBackend::sftpRename(std::string host, std::string newPath, std::string oldPath, ThenError done) {
  // The old and new paths are both strings and arrive here with the new one first, so the compiler
  // would not notice a swap; the keys keep them apart.
  Outcome("sftpRename", {{"host", std::move(host)}, {"oldPath", std::move(oldPath)}, {"newPath", std::move(newPath)}},
          std::move(done));
}

void MultiWindowBackend::addFileMessage(state::FileMessage message, Then<state::FileMessage> done) {
  const std::string method = "addFileMessage";
  // The lambda keeps its own copy of the message, to hand back if the main window's record cannot
  // be had.
  hub_.Invoke(kFileBrowserRpc, {method, FromJson(message.toJson())},
              [done = std::move(done), message, method](const MethodResult& r) {
                halvern::Result<Json> m = ToObject(r, method);
                if (!m.ok()) {
                  RpcError(m.error(), method);
                  return done(message);
                }
                halvern::Result<std::optional<state::FileMessage>> stored = state::FileMessage::fromJson(*m);
                // Two cases fall back to the given message here: a reply that cannot be read as a
                // record, and one that reads as none.
                done(stored.ok() && *stored ? **stored : message);
              });
}

void SshIpcBackend::meshExecOpen(Open request, Then<bridge::MeshSessionResult> done) {
  const std::string method = "meshExecOpen";
  Map args{{"host", std::move(request.host)}, {"cols", request.cols}, {"rows", request.rows},
           {"timeoutMs", kShortRpcTimeoutMs}, {"after", request.after}, {"restore", request.restore}};
  // An empty display name is left out of the request, whereas a missing resume token is sent as an
  // explicit null.
  if (!request.displayName.empty()) args["displayName"] = std::move(request.displayName);
  args["resumeToken"] = request.resumeToken ? Value(*request.resumeToken) : Value();
  hub_.Invoke(kSshRpc, {method, std::move(args)}, [done = std::move(done), method](const MethodResult& r) {
    halvern::Result<std::string> text = ToJsonString(r, method);
    // A channel failure and a text that does not parse are joined into one result, so both take
    // the same failure path below.
    halvern::Result<bridge::MeshSessionResult> s =
        text.ok() ? bridge::MeshSessionResult::fromJson(*text) : halvern::Result<bridge::MeshSessionResult>(text.error());
    if (s.ok()) return done(*std::move(s));
    RpcError(s.error(), method);
    bridge::MeshSessionResult failed;
    // Unlike the file operations, the shell's record carries only this fixed text; the details go
    // to the log.
    failed.error = "RPC error";
    done(std::move(failed));
  });
}

void SshIpcBackend::meshExecRead(int64_t sessionID, Then<bridge::MeshExecReadResult> done) {
  const std::string method = "meshExecRead";
  hub_.Invoke(kSshRpc, {method, Map{{"sessionID", sessionID}}}, [done = std::move(done), method](const MethodResult& r) {
    halvern::Result<std::string> text = ToJsonString(r, method);
    halvern::Result<bridge::MeshExecReadResult> rd =
        text.ok() ? bridge::MeshExecReadResult::fromJson(*text) : halvern::Result<bridge::MeshExecReadResult>(text.error());
    if (rd.ok()) return done(*std::move(rd));
    RpcError(rd.error(), method);
    bridge::MeshExecReadResult failed;
    failed.error = "RPC error";
    // A failed read carries a status as well as an error, so a caller that looks only at the
    // status sees the session as disconnected.
    failed.status = "disconnected";
    done(std::move(failed));
  });
}

// For requests where only arrival matters: the value of a successful reply is not looked at, and a
// default `Error` stands for success. Failures are logged and handed to the caller as they are,
// not turned into a result record.
void SshIpcBackend::Plain(std::string method, Map args, Then<halvern::Error> done) {
  hub_.Invoke(kSshRpc, {method, std::move(args)}, [done = std::move(done), method](const MethodResult& r) {
    if (r.kind == MethodResult::Kind::kSuccess) return done(halvern::Error());
    const halvern::Error err = ChannelFailure(r, method);
    util::Log().Error("[" + method + "] " + err.Message());
    done(err);
  });
}

void SshIpcBackend::meshExecWrite(std::string data, int64_t sessionID, Then<halvern::Error> done) {
  Plain("meshExecWrite", {{"sessionID", sessionID}, {"data", std::move(data)}}, std::move(done));
}

void SshIpcBackend::meshExecResize(int64_t cols, int64_t rows, int64_t sessionID, Then<halvern::Error> done) {
  Plain("meshExecResize", {{"sessionID", sessionID}, {"cols", cols}, {"rows", rows}}, std::move(done));
}

// Names the session by host and resume token, where closing, writing and resizing use the session
// id.
void SshIpcBackend::meshExecTerminate(std::string host, std::string resumeToken, Then<halvern::Error> done) {
  Plain("meshExecTerminate", {{"host", std::move(host)}, {"resumeToken", std::move(resumeToken)}}, std::move(done));
}

void SshIpcBackend::meshExecClose(int64_t sessionID, Then<halvern::Error> done) {
  Plain("meshExecClose", {{"sessionID", sessionID}}, std::move(done));
}

}  // namespace velmora::window
