// File: platform/ssh/connection.h
//
// `Connection`: the connection protocol (RFC 4254) over a `PacketLayer`, for
// either side. One task runs `Run`, the connection's only reader: it
// dispatches each message to its channel, answers global requests and
// channel opens, and ends the connection with a protocol-error DISCONNECT
// when the peer breaks the protocol (data beyond a window, a window past
// 2^32-1, a channel number it never opened, a reply nobody asked for).
// Everything else may be called from any task; writes go straight to the
// packet layer, which serialises them.
//
// Only "session" channels exist: the peer may open at most
// kMaxSessionsPerConn at once, and every other channel type is refused. No
// time-out ends an idle connection.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/ssh/budget.h"
#include "platform/ssh/channel.h"
#include "platform/ssh/packet_layer.h"
#include "qvtime/clock.h"
#include "runtime/context.h"

namespace halvern::ssh {

// Answers a global request by its payload: the bytes to send after the
// REQUEST_SUCCESS message byte, unwrapped (RFC 4254 section 4), or nullopt
// for REQUEST_FAILURE. Runs on the reader task, with no lock held.
using GlobalRequestHandler = std::function<std::optional<Bytes>(ByteView payload)>;

// The answer to a global request we sent.
struct GlobalReply {
  bool ok = false;
  Bytes payload;  // what followed the REQUEST_SUCCESS message byte
};

// Makes a "session" channel the peer opened ready to serve: returns its
// request handler, or an empty one to refuse the channel. Runs on the reader
// task; it must not block.
using SessionOpener = std::function<ChannelRequestHandler(const std::shared_ptr<Channel>&)>;

struct ConnectionOptions {
  std::map<std::string, GlobalRequestHandler, std::less<>> global_requests;
  SessionOpener open_session;  // empty: the peer may open no channel
  // What the connection's context derives from (its values reach every
  // channel's context).
  Context parent;
  // A server's: what the peer makes it hold (unread channel data, and what
  // the sessions charge) counts here; past it the connection ends with a
  // DISCONNECT that says so. None: no budget.
  std::shared_ptr<Budget> budget;
  // A server's: a connection that holds no channel this long (from the
  // start, or from its last channel's close) is closed. Zero: never.
  Duration idle_without_channels{0};
  std::shared_ptr<qvtime::Clock> clock;  // nullptr: the system clock
};

class Connection {
 public:
  Connection(std::unique_ptr<PacketLayer> packets, ConnectionOptions options);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Reads and dispatches until the connection ends, and returns why. Every
  // channel and every waiting request fails with that error afterwards.
  Error Run() HV_EXCLUDES(mu_);

  // Opens a "session" channel and waits for the peer's answer.
  Result<std::shared_ptr<Channel>> OpenSession(ChannelRequestHandler handler) HV_EXCLUDES(mu_);
  // Sends a global request; with want_reply, waits for the answer.
  Result<GlobalReply> SendRequest(std::string_view name, bool want_reply, ByteView payload) HV_EXCLUDES(mu_);

  // Ends the connection: Run returns, blocked calls fail.
  Error Close();
  // Ends when the connection does.
  const Context& context() const { return ctx_; }
  // Why the connection ended; nil while it runs.
  Error Err() HV_EXCLUDES(mu_);

 private:
  struct PendingGlobal {
    bool done = false;
    GlobalReply reply;
  };

  // Handles one message; an error breaks the protocol.
  Error Dispatch(ByteView payload) HV_EXCLUDES(mu_);
  Error OnGlobalRequest(ByteView body);
  Error OnGlobalReply(bool ok, ByteView body) HV_EXCLUDES(mu_);
  Error OnChannelOpen(ByteView body) HV_EXCLUDES(mu_);
  Error OnChannelOpenAnswer(Msg msg, ByteView body) HV_EXCLUDES(mu_);
  Error OnChannelMessage(Msg msg, ByteView body) HV_EXCLUDES(mu_);
  // The open channel a message names, or a protocol error.
  Result<std::shared_ptr<Channel>> Find(uint32_t id) HV_EXCLUDES(mu_);
  // Registers a channel under a free number, or returns nullptr when the
  // table is full or the connection is gone.
  std::shared_ptr<Channel> AddChannel(size_t limit) HV_EXCLUDES(mu_);
  void End(const Error& why) HV_EXCLUDES(mu_);
  // Starts the idle count again once no channel is left.
  void ArmIdleLocked() HV_REQUIRES(mu_);

  const std::shared_ptr<PacketLayer> packets_;
  const ConnectionOptions options_;
  std::shared_ptr<qvtime::TimerController> idle_;
  Context ctx_;
  CancelFunc cancel_;

  Mutex mu_;
  CondVar cv_;
  Error ended_ HV_GUARDED_BY(mu_);
  uint32_t next_id_ HV_GUARDED_BY(mu_) = 0;
  std::map<uint32_t, std::shared_ptr<Channel>> channels_ HV_GUARDED_BY(mu_);
  std::map<uint32_t, std::shared_ptr<Channel>> opening_ HV_GUARDED_BY(mu_);
  std::deque<std::shared_ptr<PendingGlobal>> globals_ HV_GUARDED_BY(mu_);
  Mutex request_mu_;  // keeps global requests in the order their replies come back
};

}  // namespace halvern::ssh
