// File: halvern/bridge/mesh_exec_terminal.h
//
// One terminal of the remote shell client and the SSH connection it is
// attached to, with the tasks that copy the host's output into the
// terminal's buffer and keep the connection alive. A resumable terminal
// that loses its connection turns "disconnected" and keeps its cursor; no
// received byte is dropped without the terminal leaving "attached".
//
// Locks: the terminal's mutex around its fields, the attachment's around
// what its wait learnt; never while doing input or output.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "halvern/bridge/mesh_exec_control.h"
#include "net/netio/conn.h"
#include "platform/ssh/client.h"
#include "platform/ssh/client_session.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/task.h"

namespace halvern::bridge {

// One SSH connection of a client terminal.
struct MeshClientAttachment {
  std::shared_ptr<netio::Conn> conn;
  std::unique_ptr<ssh::Client> client;
  std::unique_ptr<ssh::ClientSession> session;
  DoneChan done{0};  // the run task has finished

  Mutex wait_mu;
  Error wait_err HV_GUARDED_BY(wait_mu);
  std::optional<int64_t> exit_code HV_GUARDED_BY(wait_mu);
  bool superseded HV_GUARDED_BY(wait_mu) = false;
  bool terminated HV_GUARDED_BY(wait_mu) = false;

  std::once_flag close_once;

  // Closes the connection, then its input, channel and client; each even
  // when another failed, and never waiting on the network: the connection
  // goes first, so nothing after it can block.
  void Close() {
    std::call_once(close_once, [this] {
      (void)conn->Close();
      if (session) {
        (void)session->CloseWrite();
        (void)session->Close();
      }
      if (client) client->Close();
    });
  }
};

struct MeshClientTerminal {
  int32_t id = 0;
  std::string host;
  std::string resume_token;

  Mutex mu;
  std::shared_ptr<MeshClientAttachment> attachment HV_GUARDED_BY(mu);
  std::string buf HV_GUARDED_BY(mu);
  int64_t cursor HV_GUARDED_BY(mu) = 0;
  std::string status HV_GUARDED_BY(mu) = "attached";
  std::string err HV_GUARDED_BY(mu);
  bool closed HV_GUARDED_BY(mu) = false;

  bool resumable() const { return !resume_token.empty(); }
  // Ends the attachment when it is still current: status and error change,
  // the attachment closes. False when it was no longer current.
  bool FailCurrent(const std::shared_ptr<MeshClientAttachment>& att, std::string why) HV_EXCLUDES(mu) {
    if (!DetachCurrent(att, std::move(why))) return false;
    att->Close();
    return true;
  }
  // FailCurrent's change of status and error, leaving the close to the caller.
  bool DetachCurrent(const std::shared_ptr<MeshClientAttachment>& att, std::string why) HV_EXCLUDES(mu) {
    MutexLock l(mu);
    if (closed || attachment != att) return false;
    attachment = nullptr;
    status = resumable() ? "disconnected" : "exited";
    err = std::move(why);
    return true;
  }
  // Closes locally or after a termination: the status stays "terminated".
  void MarkTerminated() HV_EXCLUDES(mu) {
    std::shared_ptr<MeshClientAttachment> att;
    {
      MutexLock l(mu);
      if (closed) return;
      closed = true;
      status = "terminated";
      att = std::exchange(attachment, nullptr);
    }
    if (att) att->Close();
  }
};

// Serves att until its session ends: the output into ms's buffer and, for
// a resumable terminal, the host's notices; ms then takes the end's status
// while att is still its attachment.
void RunMeshClientAttachment(const std::shared_ptr<qvtime::Clock>& clock, std::shared_ptr<MeshClientTerminal> ms,
                             std::shared_ptr<MeshClientAttachment> att, std::shared_ptr<MeshExecLineReader> control);
// Pings att's host every 15 s until att is done, on one task; a ping
// without an answer within 5 s fails the attachment.
void KeepaliveMeshClientAttachment(const std::shared_ptr<qvtime::Clock>& clock, std::shared_ptr<MeshClientTerminal> ms,
                                   std::shared_ptr<MeshClientAttachment> att);

}  // namespace halvern::bridge
