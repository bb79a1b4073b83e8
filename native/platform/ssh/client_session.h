// File: platform/ssh/client_session.h
//
// `ClientSession`: the client's side of one "session" channel. Set the
// environment and ask for a terminal first, then start one of a shell, a
// command or a subsystem; talk to it through the three streams; `Wait` for
// its end. Requests that expect an answer (env, pty-req, shell, exec,
// subsystem) fail with "ssh: <type> request refused" when the server says no;
// window changes and signals expect none.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "platform/ssh/channel.h"
#include "platform/ssh/channel_conn.h"
#include "platform/ssh/messages.h"

namespace halvern::ssh {

// What the server said about the end of the session; the reader task writes
// it, Wait reads it.
struct ExitState {
  Mutex mu;
  std::optional<uint32_t> status HV_GUARDED_BY(mu);
  std::optional<ExitSignal> signal HV_GUARDED_BY(mu);

  // The channel request handler that records them.
  static ChannelRequestHandler Recorder(const std::shared_ptr<ExitState>& state);
};

class ClientSession {
 public:
  // Use Client::NewSession.
  ClientSession(std::shared_ptr<Channel> channel, std::shared_ptr<ExitState> exit);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  Error Setenv(std::string_view name, std::string_view value);
  Error RequestPty(const PtyRequest& pty);
  Error Shell();
  Error Start(std::string_view command);
  Error RequestSubsystem(std::string_view name);
  Error WindowChange(const WindowSize& size);
  // A signal name without "SIG", such as "INT".
  Error Signal(std::string_view name);

  // Standard input.
  Error Write(ByteView data) { return channel_->Write(data); }
  Error Write(std::string_view s) { return Write(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size())); }
  Error CloseWrite() { return channel_->CloseWrite(); }
  // Standard output and standard error; ErrEOF() at their end.
  Result<size_t> Read(std::span<uint8_t> buf) { return channel_->Read(buf); }
  Result<size_t> ReadStderr(std::span<uint8_t> buf) { return channel_->ReadStderr(buf); }

  // Waits until the server closes the session and returns its exit status
  // (unsigned, as it travels: -1 reads 4294967295). A process ended by a
  // signal, a session that ended without a status and a lost connection are
  // errors.
  Result<uint32_t> Wait();
  // Standard input and output as a byte stream that shares the channel; it
  // stops working once this session is gone, which closes the channel.
  std::shared_ptr<netio::Conn> DataStream() const { return ChannelConn(channel_); }
  // Closes the channel; the server's process sees its session end.
  Error Close() { return channel_->Close(); }

 private:
  Error Ask(std::string_view type, ByteView payload);

  const std::shared_ptr<Channel> channel_;
  const std::shared_ptr<ExitState> exit_;
};

}  // namespace halvern::ssh
