#include "halvern/bridge/mesh_exec_terminal.h"

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/ssh/messages.h"

namespace halvern::bridge {

namespace {

constexpr size_t kMeshClientMaxUnread = 1 << 20;
constexpr size_t kMeshClientReadPiece = 32768;
constexpr Duration kMeshKeepaliveEvery = std::chrono::seconds(15);
constexpr Duration kMeshKeepaliveAnswer = std::chrono::seconds(5);
constexpr Duration kMeshReaderGrace = std::chrono::seconds(2);
constexpr std::string_view kMeshKeepaliveRequest = "keepalive@openssh.com";

}  // namespace

namespace {

// Output into the terminal's buffer until the stream ends or the
// attachment stops being current.
template <typename Session, typename Attachment>
void CopyMeshOutput(Session& ms, const std::shared_ptr<Attachment>& att,
                const std::function<Result<size_t>(std::span<uint8_t>)>& read) {
  std::vector<uint8_t> piece(kMeshClientReadPiece);
  for (;;) {
    Result<size_t> n = read(piece);
    if (!n.ok()) return;
    {
      MutexLock l(ms.mu);
      if (ms.closed || ms.attachment != att) return;
      if (ms.buf.size() + *n <= kMeshClientMaxUnread) {
        ms.buf.append(reinterpret_cast<const char*>(piece.data()), *n);
        ms.cursor += static_cast<int64_t>(*n);
        continue;
      }
    }
    (void)ms.FailCurrent(att,
                         ms.resumable() ? "terminal output buffer full; reconnect to replay output"
                                        : "terminal output buffer full");
    return;
  }
}

}  // namespace

void RunMeshClientAttachment(const std::shared_ptr<qvtime::Clock>& clock, std::shared_ptr<MeshClientTerminal> ms,
                             std::shared_ptr<MeshClientAttachment> att, std::shared_ptr<MeshExecLineReader> control) {
  ssh::ClientSession& s = *att->session;
  DoneChan out_done(0), err_done(0);
  const auto reader = [](DoneChan done, std::function<void()> fn) {
    return TryGo("mesh-exec-read", [done, fn = std::move(fn)] {
      fn();
      done.Close();
    });
  };
  Result<Task> out = reader(out_done, [&] { CopyMeshOutput(*ms, att, [&s](std::span<uint8_t> b) { return s.Read(b); }); });
  Result<Task> err = reader(err_done, [&] {
    // Diagnostics of a plain terminal read as output.
    if (!ms->resumable()) return CopyMeshOutput(*ms, att, [&s](std::span<uint8_t> b) { return s.ReadStderr(b); });
    for (;;) {
      Result<std::string> line = control->ReadLine();
      if (!line.ok()) return;
      std::optional<MeshExecExitNotice> n = ParseMeshExecNotice(*line);
      if (!n) continue;
      MutexLock l(att->wait_mu);
      if (n->type == "exit") att->exit_code = n->exit_code;
      if (n->type == "superseded") att->superseded = true;
      if (n->type == "terminated") att->terminated = true;
    }
  });
  const Result<uint32_t> st = s.Wait();
  {
    MutexLock l(att->wait_mu);
    if (!st.ok()) att->wait_err = st.error();
  }
  if (!out.ok() || !err.ok()) att->Close();
  // Readers that hang on past the session's end lose the connection.
  qvtime::Timer t = clock->NewTimer(kMeshReaderGrace);
  for (const auto* r : {&out, &err}) {
    if (r->ok() && Select(Recv(r == &out ? out_done : err_done), Recv(t.C)) == 1) {
      (void)att->conn->Close();
      break;
    }
  }
  t.ctl->Stop();
  if (out.ok()) out->Join();
  if (err.ok()) err->Join();

  std::string status, why;
  {
    MutexLock l(att->wait_mu);
    const bool ended_cleanly = !att->wait_err || Is(att->wait_err, netio::ErrEOF());
    if (att->superseded) {
      status = "superseded";
    } else if (att->terminated) {
      status = "terminated";
    } else if (att->exit_code) {
      status = "exited";
    } else if (ms->resumable()) {
      status = "disconnected";
      if (!ended_cleanly) why = att->wait_err.Message();
    } else {
      status = "exited";
      if (!ended_cleanly && !st.ok()) why = att->wait_err.Message();
    }
  }
  {
    MutexLock l(ms->mu);
    if (!ms->closed && ms->attachment == att) {
      ms->attachment = nullptr;
      ms->status = status;
      if (!why.empty()) ms->err = why;
    }
  }
  att->Close();
  att->done.Close();
}

void KeepaliveMeshClientAttachment(const std::shared_ptr<qvtime::Clock>& clock, std::shared_ptr<MeshClientTerminal> ms,
                                   std::shared_ptr<MeshClientAttachment> att) {
  for (;;) {
    qvtime::Timer every = clock->NewTimer(kMeshKeepaliveEvery);
    if (Select(Recv(att->done), Recv(every.C)) == 0) {
      every.ctl->Stop();
      return;
    }
    // The answer's deadline is a timer: on a stalled path it fails the
    // attachment and closes the connection, which ends the request.
    std::shared_ptr<qvtime::TimerController> deadline = clock->AfterFunc(kMeshKeepaliveAnswer, [ms, att] {
      if (ms->DetachCurrent(att, "SSH keepalive timed out")) (void)att->conn->Close();
    });
    Result<ssh::GlobalReply> r = att->client->SendRequest(kMeshKeepaliveRequest, true);
    if (!deadline->Stop()) {
      att->Close();
      return;
    }
    if (att->done.TryRecv(nullptr)) return;
    if (!r.ok()) {
      (void)ms->FailCurrent(att, r.error().Message());
      return;
    }
  }
}

}  // namespace halvern::bridge
