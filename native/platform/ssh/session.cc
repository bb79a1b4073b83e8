#include "platform/ssh/session.h"

namespace halvern::ssh {

namespace {

// What a pty request holds beyond its fixed fields.
size_t PtyBytes(const PtyRequest& p) { return p.term.size() + p.modes.size() * sizeof(TerminalMode); }

}  // namespace

Session::Session(std::shared_ptr<Channel> channel, std::string user, netio::Addr remote,
                 std::shared_ptr<Budget> connection_budget)
    : channel_(std::move(channel)),
      user_(std::move(user)),
      remote_(std::move(remote)),
      requests_(kMaxChannelHeld, std::move(connection_budget)) {}

ChannelRequestHandler SessionServer::Open(const std::shared_ptr<Channel>& channel) {
  auto s = std::make_shared<Session>(channel, user_, remote_, budget_);
  return [this, s](const std::string& type, ByteView payload) { return OnRequest(s, type, payload); };
}

RequestAnswer SessionServer::OnRequest(const std::shared_ptr<Session>& s, const std::string& type,
                                       ByteView payload) {
  if (type == "window-change" || type == "signal") {
    if (!s->started_) return false;
    if (type == "window-change") {
      Result<WindowSize> size = DecodeWindowSize(payload);
      return size.ok() && s->window_changes_.TrySend(*size);
    }
    Result<std::string> name = DecodeText(payload);
    return name.ok() && s->signals_.TrySend(std::move(*name));
  }
  if (s->started_) return false;
  if (type == "env") {
    Result<std::pair<std::string, std::string>> pair = DecodeEnv(payload);
    if (!pair.ok() || s->env_.size() >= kMaxEnvPairs) return false;
    if (!s->requests_.TryCharge(pair->first.size() + pair->second.size())) return false;
    s->env_.push_back(std::move(*pair));
    return true;
  }
  if (type == "pty-req") {
    Result<PtyRequest> pty = PtyRequest::Decode(payload);
    if (!pty.ok()) return false;
    const size_t held = s->pty_ ? PtyBytes(*s->pty_) : 0;
    if (!s->requests_.TryCharge(PtyBytes(*pty))) return false;
    s->requests_.Release(held);
    s->pty_ = std::move(*pty);
    return true;
  }
  if (type == "shell") return Start(s, SessionKind::kShell, "");
  if (type == "exec" || type == "subsystem") {
    Result<std::string> text = DecodeText(payload);
    if (!text.ok()) return false;
    return Start(s, type == "exec" ? SessionKind::kExec : SessionKind::kSubsystem, std::move(*text));
  }
  return false;
}

RequestAnswer SessionServer::Start(const std::shared_ptr<Session>& s, SessionKind kind, std::string command) {
  s->kind_ = kind;
  s->command_ = std::move(command);
  s->started_ = true;
  // The handler waits for the success reply to go out first: its output
  // and its exit status must not overtake it.
  DoneChan replied(0);
  if (Error err = start_("ssh-session", [this, s, replied] {
        replied.Recv();
        Serve(s);
      })) {
    // Without a task the session cannot run: the client hears a refusal.
    s->started_ = false;
    return false;
  }
  return RequestAnswer(true, [replied] { replied.Close(); });
}

void SessionServer::Serve(const std::shared_ptr<Session>& s) {
  const int status = handler_(*s);
  Channel& ch = s->channel();
  (void)ch.SendRequest("exit-status", false, EncodeUint32(static_cast<uint32_t>(status)));
  (void)ch.CloseWrite();
  (void)ch.Close();
}

}  // namespace halvern::ssh
