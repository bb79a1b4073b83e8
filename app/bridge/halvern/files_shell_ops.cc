#include "app/bridge/halvern/files_shell_ops.h"

#include <cmath>

#include "app/bridge/halvern/halvern.h"

namespace velmora::bridge {

using channel::Map;
using channel::Value;
using halvern::Result;

namespace {

constexpr int64_t kTerminateTimeoutMs = 15000;

int64_t Millis(Timeout t) { return static_cast<int64_t>(std::trunc(t.count() * 1000.0)); }

Map Remote(std::string host, int64_t port, Timeout timeout) {
  return Map{{"host", std::move(host)}, {"port", port}, {"timeoutMs", Millis(timeout)}};
}

Map Remote(std::string host, int64_t port, Timeout timeout,
           std::initializer_list<std::pair<const std::string, Value>> more) {
  Map m = Remote(std::move(host), port, timeout);
  m.insert(more);
  return m;
}

Map Shell(int64_t sessionID) { return Map{{"sessionID", sessionID}}; }

}  // namespace

std::optional<SftpTransferProgress> SftpProgressFilter::Next(const std::vector<SftpTransferProgress>& event) {
  for (const SftpTransferProgress& p : event) {
    if (p.id != id_) continue;
    std::pair<int64_t, int64_t> now{p.bytes, p.total};
    if (last_ == now) return std::nullopt;
    last_ = now;
    return p;
  }
  return std::nullopt;
}

void Halvern::sftpList(std::string host, std::string remotePath, int64_t port, Timeout timeout, QObject* ctx,
                       Done<SftpListResult> done) {
  Document<SftpListResult>("sftpList", Remote(std::move(host), port, timeout, {{"remotePath", std::move(remotePath)}}),
                           ctx, std::move(done), &SftpListResult::fromJson);
}

void Halvern::sftpStat(std::string host, std::string remotePath, int64_t port, Timeout timeout, QObject* ctx,
                       Done<SftpStatResult> done) {
  Document<SftpStatResult>("sftpStat", Remote(std::move(host), port, timeout, {{"remotePath", std::move(remotePath)}}),
                           ctx, std::move(done), &SftpStatResult::fromJson);
}

void Halvern::sftpMkdir(std::string host, std::string remotePath, int64_t port, Timeout timeout, QObject* ctx,
                        Done<MaybeText> done) {
  Outcome("sftpMkdir", Remote(std::move(host), port, timeout, {{"remotePath", std::move(remotePath)}}), ctx,
          std::move(done));
}

void Halvern::sftpRename(std::string host, std::string oldPath, std::string newPath, int64_t port, Timeout timeout,
                         QObject* ctx, Done<MaybeText> done) {
  Outcome("sftpRename",
          Remote(std::move(host), port, timeout, {{"oldPath", std::move(oldPath)}, {"newPath", std::move(newPath)}}),
          ctx, std::move(done));
}

void Halvern::sftpDelete(std::string host, std::string remotePath, bool recursive, int64_t port, Timeout timeout,
                         QObject* ctx, Done<MaybeText> done) {
  Outcome("sftpDelete",
          Remote(std::move(host), port, timeout, {{"remotePath", std::move(remotePath)}, {"recursive", recursive}}),
          ctx, std::move(done));
}

void Halvern::sftpUpload(std::string host, std::string localPath, std::string remotePath, std::string transferId,
                         int64_t port, Timeout timeout, Progress progress, QObject* ctx,
                         Done<SftpTransferResult> done) {
  Map args =
      Remote(std::move(host), port, timeout,
             {{"localPath", std::move(localPath)}, {"remotePath", std::move(remotePath)}, {"transferId", transferId}});
  SftpTransfer("sftpUpload", std::move(args), std::move(transferId), std::move(progress), ctx, std::move(done));
}

void Halvern::sftpDownload(std::string host, std::string remotePath, std::string localPath, std::string transferId,
                           int64_t port, Timeout timeout, Progress progress, QObject* ctx,
                           Done<SftpTransferResult> done) {
  Map args =
      Remote(std::move(host), port, timeout,
             {{"remotePath", std::move(remotePath)}, {"localPath", std::move(localPath)}, {"transferId", transferId}});
  SftpTransfer("sftpDownload", std::move(args), std::move(transferId), std::move(progress), ctx, std::move(done));
}

// The progress subscription is made before the call goes out and ends with
// the reply, whatever it is and whether or not ctx still lives; should the
// reply never come (the window closed), it ends when the pending reply is
// dropped.
void Halvern::SftpTransfer(std::string method, Value args, std::string transferId, Progress progress, QObject* ctx,
                           Done<SftpTransferResult> done) {
  auto filter = std::make_shared<SftpProgressFilter>(std::move(transferId));
  auto listening = std::make_shared<Subscription>(sftpTransfersStream(
      Guarded(ctx, [filter, progress = std::move(progress)](const std::vector<SftpTransferProgress>& event) {
        if (std::optional<SftpTransferProgress> p = filter->Next(event); p && progress) progress(*p);
      })));
  std::string name = method;
  auto deliver = Guarded(ctx, [name, done = std::move(done)](const MethodResult& r) {
    done(DocumentReply<SftpTransferResult>(r, name, [](std::string_view text) -> Result<SftpTransferResult> {
      return SftpTransferResult::fromJson(text);
    }));
  });
  Invoke(std::move(method), std::move(args), [listening, deliver = std::move(deliver)](const MethodResult& r) {
    listening->reset();
    deliver(r);
  });
}

void Halvern::sftpCancel(std::string transferId, QObject* ctx, Done<bool> done) {
  Run<bool>("sftpCancel", Map{{"transferId", std::move(transferId)}}, ctx, std::move(done),
            [](const MethodResult& r, std::string_view m) -> Result<bool> { return OkReply(r, m).value_or(false); });
}

Subscription Halvern::sftpTransfersStream(std::function<void(const std::vector<SftpTransferProgress>&)> handler) {
  return wire_->Subscribe([handler = std::move(handler)](const Event& e) {
    if (e.kind != EventKind::kSftpTransfers || !e.text) return;
    handler(SftpTransferProgress::listFromEventJson(*e.text));
  });
}

void Halvern::setMeshFSEnabled(bool enable, bool writable, std::string rootDir, QObject* ctx, Done<MeshFSStatus> done) {
  Document<MeshFSStatus>("enableMeshFS",
                         Map{{"enable", enable}, {"writable", writable}, {"rootDir", std::move(rootDir)}}, ctx,
                         std::move(done), &MeshFSStatus::fromJson);
}

void Halvern::setMeshFSWritable(bool writable, QObject* ctx, Done<MeshFSStatus> done) {
  Document<MeshFSStatus>("setMeshFSWritable", Map{{"writable", writable}}, ctx, std::move(done),
                         &MeshFSStatus::fromJson);
}

void Halvern::meshFSStatus(QObject* ctx, Done<MeshFSStatus> done) {
  Document<MeshFSStatus>("meshFSStatus", {}, ctx, std::move(done), &MeshFSStatus::fromJson);
}

void Halvern::setMeshExecEnabled(bool enable, QObject* ctx, Done<MeshExecStatus> done) {
  Document<MeshExecStatus>("enableMeshExec", Map{{"enable", enable}}, ctx, std::move(done), &MeshExecStatus::fromJson);
}

void Halvern::meshExecStatus(QObject* ctx, Done<MeshExecStatus> done) {
  Document<MeshExecStatus>("meshExecStatus", {}, ctx, std::move(done), &MeshExecStatus::fromJson);
}

// A resume goes through "meshExecOpenV2" with one options text whose
// members keep a fixed order; a new session through "meshExecOpen".
void Halvern::meshExecOpen(MeshExecOpenRequest q, QObject* ctx, Done<MeshSessionResult> done) {
  const int64_t ms = Millis(q.timeout);
  if (!q.resumeToken.empty()) {
    Json o = Json::object();
    o["host"] = q.host;
    o["cols"] = q.cols;
    o["rows"] = q.rows;
    o["timeoutMs"] = ms;
    o["displayName"] = q.displayName;
    o["resumeToken"] = q.resumeToken;
    o["after"] = q.after;
    o["restore"] = q.restore;
    Document<MeshSessionResult>("meshExecOpenV2", Map{{"options", util::DumpJson(o)}}, ctx, std::move(done),
                                &MeshSessionResult::fromJson);
    return;
  }
  Map args{{"host", std::move(q.host)}, {"cols", q.cols}, {"rows", q.rows}, {"timeoutMs", ms}};
  if (!q.displayName.empty()) args.emplace("displayName", std::move(q.displayName));
  Document<MeshSessionResult>("meshExecOpen", std::move(args), ctx, std::move(done), &MeshSessionResult::fromJson);
}

void Halvern::meshExecRead(int64_t sessionID, QObject* ctx, Done<MeshExecReadResult> done) {
  Document<MeshExecReadResult>("meshExecRead", Shell(sessionID), ctx, std::move(done), &MeshExecReadResult::fromJson);
}

void Halvern::meshExecWrite(int64_t sessionID, std::string data, QObject* ctx, DoneError done) {
  Map args = Shell(sessionID);
  args.emplace("data", std::move(data));
  Invoke("meshExecWrite", std::move(args), Guarded(ctx, [done = std::move(done)](const MethodResult& r) {
           done(MustBeOk(r, "meshExecWrite", "terminal write failed"));
         }));
}

void Halvern::meshExecResize(int64_t sessionID, int64_t cols, int64_t rows, QObject* ctx, DoneError done) {
  NoResultCall("meshExecResize", Map{{"sessionID", sessionID}, {"cols", cols}, {"rows", rows}}, ctx, std::move(done));
}

void Halvern::meshExecTerminate(std::string host, std::string resumeToken, QObject* ctx, DoneError done) {
  Json o = Json::object();
  o["host"] = std::move(host);
  o["resumeToken"] = std::move(resumeToken);
  o["timeoutMs"] = kTerminateTimeoutMs;
  Invoke("meshExecTerminate", Map{{"options", util::DumpJson(o)}},
         Guarded(ctx, [done = std::move(done)](const MethodResult& r) {
           done(MustBeOk(r, "meshExecTerminate", "termination failed"));
         }));
}

void Halvern::meshExecClose(int64_t sessionID, QObject* ctx, DoneError done) {
  NoResultCall("meshExecClose", Shell(sessionID), ctx, std::move(done));
}

}  // namespace velmora::bridge
