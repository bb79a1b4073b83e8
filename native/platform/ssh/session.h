// File: platform/ssh/session.h
//
// `Session`: the server's view of one "session" channel. Before the client
// asks for a shell, a command or a subsystem, the channel collects its `env`
// pairs (in the order received) and its `pty-req`, within kMaxChannelHeld
// bytes together (charged to the connection's budget as well; a request
// past either is refused); the first of "shell",
// "exec" or "subsystem" starts the `SessionHandler` on a task of its own and
// fixes all of that. Later "window-change" and "signal" requests queue up for
// the handler in the order they came; everything else is refused.
//
// When the handler returns, its result travels as "exit-status" (so -1 goes
// as 4294967295), followed by EOF and CLOSE. The handler's context ends with
// the channel, and a handler must return once it has.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/netio/conn.h"
#include "platform/ssh/budget.h"
#include "platform/ssh/channel.h"
#include "platform/ssh/channel_conn.h"
#include "platform/ssh/messages.h"
#include "runtime/chan.h"
#include "runtime/context.h"

namespace halvern::ssh {

enum class SessionKind { kShell, kExec, kSubsystem };

// How many window changes or signals wait for a handler before later ones
// are refused.
inline constexpr size_t kSessionQueue = 64;
// How many env pairs a session keeps; later ones are refused.
inline constexpr size_t kMaxEnvPairs = 128;

class Session {
 public:
  Session(std::shared_ptr<Channel> channel, std::string user, netio::Addr remote,
          std::shared_ptr<Budget> connection_budget = nullptr);
  ~Session() { requests_.Release(requests_.held()); }

  const std::string& user() const { return user_; }
  const netio::Addr& remote_addr() const { return remote_; }
  const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }
  const std::optional<PtyRequest>& pty() const { return pty_; }
  SessionKind kind() const { return kind_; }
  // The command of "exec", the name of "subsystem"; empty for "shell".
  const std::string& command() const { return command_; }

  // Window changes and signal names (without "SIG"), in the order they came.
  const Chan<WindowSize>& window_changes() const { return window_changes_; }
  const Chan<std::string>& signals() const { return signals_; }

  // Ends when the channel does.
  const Context& context() const { return channel_->context(); }

  // Standard input; ErrEOF() after the client's EOF.
  Result<size_t> Read(std::span<uint8_t> buf) { return channel_->Read(buf); }
  Error Write(ByteView data) { return channel_->Write(data); }
  Error WriteStderr(ByteView data) { return channel_->WriteStderr(data); }
  Error Write(std::string_view s) { return Write(AsBytes(s)); }
  Error WriteStderr(std::string_view s) { return WriteStderr(AsBytes(s)); }
  // EOF on standard output and standard error.
  Error CloseWrite() { return channel_->CloseWrite(); }

  Channel& channel() { return *channel_; }
  // For holders that outlive the handler, such as a terminal that must
  // reach its attached client from other tasks.
  const std::shared_ptr<Channel>& shared_channel() const { return channel_; }
  // Standard input and output as a byte stream that shares the channel.
  std::shared_ptr<netio::Conn> DataStream() const { return ChannelConn(channel_, {"ssh", {}, "local"}, remote_); }

 private:
  friend class SessionServer;
  static ByteView AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

  const std::shared_ptr<Channel> channel_;
  const std::string user_;
  const netio::Addr remote_;
  Budget requests_;  // env pairs and the pty request
  // Written by the reader task before the handler starts, read-only after.
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<PtyRequest> pty_;
  SessionKind kind_ = SessionKind::kShell;
  std::string command_;
  bool started_ = false;
  Chan<WindowSize> window_changes_{kSessionQueue};
  Chan<std::string> signals_{kSessionQueue};
};

// Serves one session to its end; the result is the exit status.
using SessionHandler = std::function<int(Session&)>;

// Starts a task; an error means none could start.
using TaskStarter = std::function<Error(std::string name, std::function<void()> fn)>;

// Answers the channel requests of the sessions of one connection.
class SessionServer {
 public:
  SessionServer(SessionHandler handler, TaskStarter start, std::string user, netio::Addr remote,
                std::shared_ptr<Budget> budget = nullptr)
      : handler_(std::move(handler)),
        start_(std::move(start)),
        user_(std::move(user)),
        remote_(std::move(remote)),
        budget_(std::move(budget)) {}

  // A `SessionOpener` for the connection. The server must outlive the
  // connection's reader and every task it starts.
  ChannelRequestHandler Open(const std::shared_ptr<Channel>& channel);

 private:
  RequestAnswer OnRequest(const std::shared_ptr<Session>& s, const std::string& type, ByteView payload);
  RequestAnswer Start(const std::shared_ptr<Session>& s, SessionKind kind, std::string command);
  void Serve(const std::shared_ptr<Session>& s);

  const SessionHandler handler_;
  const TaskStarter start_;
  const std::string user_;
  const netio::Addr remote_;
  const std::shared_ptr<Budget> budget_;
};

}  // namespace halvern::ssh
