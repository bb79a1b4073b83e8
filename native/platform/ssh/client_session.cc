/*
 * Turns session calls into channel requests and collects how the remote process ended. The reader
 * task fills the shared ExitState through the Recorder handler, and Wait reads it once the channel
 * has closed.
 */
#include "platform/ssh/client_session.h"

#include "base/sprintf.h"

namespace halvern::ssh {

// The handler shares ownership of the state, so a late exit message still has somewhere to go
// after the session object is destroyed. An undecodable payload or any other request type returns
// false and records nothing.
ChannelRequestHandler ExitState::Recorder(const std::shared_ptr<ExitState>& state) {
  return [state](const std::string& type, ByteView payload) {
    if (type == "exit-status") {
      Result<uint32_t> status = DecodeUint32(payload);
      if (!status.ok()) return false;
      MutexLock l(state->mu);
      state->status = *status;
      return true;
    }
    if (type == "exit-signal") {
      Result<ExitSignal> sig = DecodeExitSignal(payload);
      if (!sig.ok()) return false;
      MutexLock l(state->mu);
      state->signal = std::move(*sig);
      return true;
    }
    return false;
  };
}

ClientSession::ClientSession(std::shared_ptr<Channel> channel, std::shared_ptr<ExitState> exit)
    : channel_(std::move(channel)), exit_(std::move(exit)) {}

ClientSession::~ClientSession() { (void)channel_->Close(); }

// Two failures are kept apart: an error from sending or waiting is returned as it is, while a
// plain "no" becomes the refused error.
Error ClientSession::Ask(std::string_view type, ByteView payload) {
  HV_ASSIGN_OR_RETURN(bool ok, channel_->SendRequest(type, true, payload));
  return ok ? Error() : Errorf("ssh: %s request refused", type);
}

Error ClientSession::Setenv(std::string_view name, std::string_view value) {
  return Ask("env", EncodeEnv(name, value));
}

Error ClientSession::RequestPty(const PtyRequest& pty) { return Ask("pty-req", pty.EncodePayload()); }

Error ClientSession::Shell() { return Ask("shell", {}); }

Error ClientSession::Start(std::string_view command) { return Ask("exec", EncodeText(command)); }

Error ClientSession::RequestSubsystem(std::string_view name) { return Ask("subsystem", EncodeText(name)); }

// No reply is asked for, so the error tells only whether the request could be sent.
Error ClientSession::WindowChange(const WindowSize& size) {
  return channel_->SendRequest("window-change", false, EncodeWindowSize(size)).error();
}

Error ClientSession::Signal(std::string_view name) {
  return channel_->SendRequest("signal", false, EncodeText(name)).error();
}

Result<uint32_t> ClientSession::Wait() {
  // The outcome is read after the close, when the exit message has had its chance to arrive. A
  // recorded status wins over a signal, and both win over a lost connection: status 3 followed by
  // a dropped link still returns 3.
  Error lost = channel_->WaitClosed();
  MutexLock l(exit_->mu);
  if (exit_->status) return *exit_->status;
  if (exit_->signal) return Errorf("ssh: process ended by signal %s", exit_->signal->signal);
  if (lost) return lost;
  return Error::New("ssh: session ended without an exit status");
}

}  // namespace halvern::ssh
