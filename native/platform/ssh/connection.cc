/*
 * Runs the message loop of one SSH connection and keeps its tables of channels and pending
 * requests. The reader task in Run dispatches each packet; calls from other tasks register what
 * they wait for under mu_, write their message without that lock, and sleep until the reader
 * delivers the answer. A channel we open moves from opening_ to channels_ when the peer confirms
 * it, while one the peer opens goes straight into channels_. Whatever stops the loop goes through
 * End, which fails everything still waiting.
 */
#include "platform/ssh/connection.h"

#include <limits>
#include <vector>

#include "base/sprintf.h"

namespace halvern::ssh {

Connection::Connection(std::unique_ptr<PacketLayer> packets, ConnectionOptions options)
    : packets_(std::move(packets)), options_(std::move(options)) {
  std::tie(ctx_, cancel_) = WithCancel(options_.parent);
  if (options_.idle_without_channels > Duration::zero()) {
    qvtime::DefaultClock clock(options_.clock);
    // The packet layer, not the connection: the timer may fire as it goes.
    idle_ = clock.AfterFunc(options_.idle_without_channels, [packets = packets_] {
      (void)packets->Disconnect(kDisconnectByApplication, "no channel was opened");
      (void)packets->Close();
    });
  }
}

// The timer callback holds the packet layer, not this object, so a callback already running at
// this point touches nothing that is being destroyed.
Connection::~Connection() {
  if (idle_) idle_->Stop();
  cancel_();
}

// A channel still being opened counts as activity, so both tables must be empty before the count
// restarts.
void Connection::ArmIdleLocked() {
  if (idle_ && channels_.empty() && opening_.empty()) idle_->Reset(options_.idle_without_channels);
}

Error Connection::Run() {
  while (true) {
    Result<Bytes> payload = packets_->ReadPacket();
    // A failed read ends the connection without a DISCONNECT; an error from Dispatch sends one
    // first, with the reason code telling an exhausted budget from a protocol error.
    if (!payload.ok()) {
      End(payload.error());
      return payload.error();
    }
    if (Error err = Dispatch(*payload)) {
      (void)packets_->Disconnect(Is(err, ErrOverBudget()) ? kDisconnectByApplication : kDisconnectProtocolError,
                                 err.Message());
      End(err);
      return err;
    }
  }
}

Error Connection::Close() { return packets_->Close(); }

Error Connection::Err() {
  MutexLock l(mu_);
  return ended_;
}

// The channels are moved out under the lock and told afterwards, so OnConnectionLost runs without
// mu_ held. The context is cancelled last, so whoever wakes on it finds ended_ set.
void Connection::End(const Error& why) {
  std::vector<std::shared_ptr<Channel>> lost;
  {
    MutexLock l(mu_);
    // The first reason is kept if End is called again.
    if (!ended_) ended_ = why;
    for (auto* table : {&channels_, &opening_}) {
      for (auto& [id, ch] : *table) lost.push_back(std::move(ch));
      table->clear();
    }
    cv_.SignalAll();
  }
  for (const auto& ch : lost) ch->OnConnectionLost(why);
  cancel_();
}

Error Connection::Dispatch(ByteView payload) {
  if (payload.empty()) return Error::New("ssh: empty message");
  const auto msg = static_cast<Msg>(payload[0]);
  const ByteView body = payload.subspan(1);
  switch (msg) {
    case kMsgGlobalRequest:
      return OnGlobalRequest(body);
    case kMsgRequestSuccess:
    case kMsgRequestFailure:
      return OnGlobalReply(msg == kMsgRequestSuccess, body);
    case kMsgChannelOpen:
      return OnChannelOpen(body);
    case kMsgChannelOpenConfirmation:
    case kMsgChannelOpenFailure:
      return OnChannelOpenAnswer(msg, body);
    case kMsgChannelWindowAdjust:
    case kMsgChannelData:
    case kMsgChannelExtendedData:
    case kMsgChannelEof:
    case kMsgChannelClose:
    case kMsgChannelRequest:
    case kMsgChannelSuccess:
    case kMsgChannelFailure:
      return OnChannelMessage(msg, body);
    default:
      // Authentication requests after success are to be ignored (RFC 4252
      // section 5.1); nothing else belongs here.
      if (msg >= kMsgUserauthRequest && msg < kMsgGlobalRequest) return Error();
      return Errorf("ssh: unexpected message %d", static_cast<int>(msg));
  }
}

Error Connection::OnGlobalRequest(ByteView body) {
  HV_ASSIGN_OR_RETURN(GlobalRequestMsg m, GlobalRequestMsg::Decode(body));
  std::optional<Bytes> answer;
  if (auto it = options_.global_requests.find(m.name); it != options_.global_requests.end()) {
    // The handler runs even when the peer wants no reply; its answer is then dropped.
    answer = it->second(m.payload);
  }
  if (!m.want_reply) return Error();
  if (!answer) return packets_->WritePacket(Writer(kMsgRequestFailure).bytes());
  return packets_->WritePacket(std::move(Writer(kMsgRequestSuccess).Raw(*answer)).bytes());
}

// Replies carry no identifier, so each one belongs to the oldest request in the queue. A reply
// with the queue empty is a protocol error.
Error Connection::OnGlobalReply(bool ok, ByteView body) {
  MutexLock l(mu_);
  if (globals_.empty()) return Error::New("ssh: global request reply without a request");
  PendingGlobal& p = *globals_.front();
  p.done = true;
  p.reply.ok = ok;
  if (ok) p.reply.payload.assign(body.begin(), body.end());
  globals_.pop_front();
  cv_.SignalAll();
  return Error();
}

Result<GlobalReply> Connection::SendRequest(std::string_view name, bool want_reply, ByteView payload) {
  // Held until the reply arrives, so global requests go out one at a time, and one that wants no
  // reply also waits its turn.
  MutexLock order(request_mu_);
  auto pending = std::make_shared<PendingGlobal>();
  {
    MutexLock l(mu_);
    if (ended_) return ended_;
    // Queued before the write, because the reader may see the reply before WritePacket returns.
    if (want_reply) globals_.push_back(pending);
  }
  HV_RETURN_IF_ERROR(
      packets_->WritePacket(GlobalRequestMsg{.name = std::string(name), .want_reply = want_reply, .payload = payload}
                                .Encode()));
  if (!want_reply) return GlobalReply{.ok = true};
  MutexLock l(mu_);
  cv_.Wait(mu_, [&]() HV_REQUIRES(mu_) { return pending->done || static_cast<bool>(ended_); });
  // A reply that arrived just before the connection ended is still returned; ended_ is used only
  // when none came.
  if (!pending->done) return ended_;
  return std::move(pending->reply);
}

// Picks the number and makes the channel but puts it in neither table; the callers do that when
// they are ready.
std::shared_ptr<Channel> Connection::AddChannel(size_t limit) {
  MutexLock l(mu_);
  if (ended_ || channels_.size() + opening_.size() >= limit) return nullptr;
  while (channels_.count(next_id_) != 0 || opening_.count(next_id_) != 0) ++next_id_;
  // The counter wraps after 2^32 - 1, which is why numbers still in use are skipped first.
  const uint32_t id = next_id_++;
  return std::make_shared<Channel>(packets_, id, ctx_, options_.budget);
}

Error Connection::OnChannelOpen(ByteView body) {
  HV_ASSIGN_OR_RETURN(ChannelOpenMsg m, ChannelOpenMsg::Decode(body));
  auto refuse = [&](OpenFailureReason reason, std::string_view why) {
    return packets_->WritePacket(
        ChannelOpenFailureMsg{.recipient = m.sender, .reason = reason, .description = std::string(why)}.Encode());
  };
  if (m.type != "session") return refuse(kOpenUnknownChannelType, "only session channels are served");
  if (!options_.open_session) return refuse(kOpenAdministrativelyProhibited, "no sessions are served");
  std::shared_ptr<Channel> ch = AddChannel(kMaxSessionsPerConn);
  if (!ch) return refuse(kOpenResourceShortage, "too many sessions");
  // The peer's number, window and packet limit are set before the opener sees the channel.
  ch->OnOpened(m.sender, m.window, m.max_packet);
  ChannelRequestHandler handler = options_.open_session(ch);
  if (!handler) return refuse(kOpenResourceShortage, "the session cannot be served");
  ch->SetRequestHandler(std::move(handler));
  {
    // The channel enters the table only after the opener has accepted it, so the refusals above
    // have nothing to remove.
    MutexLock l(mu_);
    channels_.emplace(ch->local_id(), ch);
  }
  if (idle_) idle_->Stop();
  return packets_->WritePacket(ChannelOpenConfirmationMsg{.recipient = m.sender,
                                                          .sender = ch->local_id(),
                                                          .window = kChannelWindow,
                                                          .max_packet = kChannelMaxPacket}
                                   .Encode());
}

Result<std::shared_ptr<Channel>> Connection::OpenSession(ChannelRequestHandler handler) {
  std::shared_ptr<Channel> ch = AddChannel(std::numeric_limits<size_t>::max());
  // With no limit on our own channels, nullptr can only mean that the connection has ended, so
  // ended_ holds the reason.
  if (!ch) {
    MutexLock l(mu_);
    return ended_;
  }
  ch->SetRequestHandler(std::move(handler));
  {
    MutexLock l(mu_);
    // Checked again because the connection may end between the two locked sections. End would
    // already have emptied the tables, and a channel added after that would never be told.
    if (ended_) return ended_;
    // Registered before the open message is written, since an answer for a number not in opening_
    // counts as a protocol error.
    opening_.emplace(ch->local_id(), ch);
  }
  HV_RETURN_IF_ERROR(packets_->WritePacket(ChannelOpenMsg{.type = "session",
                                                          .sender = ch->local_id(),
                                                          .window = kChannelWindow,
                                                          .max_packet = kChannelMaxPacket}
                                               .Encode()));
  HV_RETURN_IF_ERROR(ch->WaitOpened());
  return ch;
}

Error Connection::OnChannelOpenAnswer(Msg msg, ByteView body) {
  HV_ASSIGN_OR_RETURN(uint32_t id, RecipientChannel(body));
  std::shared_ptr<Channel> ch;
  {
    MutexLock l(mu_);
    auto it = opening_.find(id);
    if (it == opening_.end()) return Errorf("ssh: open answer for channel %d, which is not opening", id);
    ch = std::move(it->second);
    opening_.erase(it);
    // Both tables change under one lock, so AddChannel cannot find the number free in between.
    if (msg == kMsgChannelOpenConfirmation) channels_.emplace(id, ch);
  }
  if (msg == kMsgChannelOpenConfirmation) {
    HV_ASSIGN_OR_RETURN(ChannelOpenConfirmationMsg m, ChannelOpenConfirmationMsg::Decode(body));
    ch->OnOpened(m.sender, m.window, m.max_packet);
    return Error();
  }
  HV_ASSIGN_OR_RETURN(ChannelOpenFailureMsg m, ChannelOpenFailureMsg::Decode(body));
  ch->OnOpenFailed(Errorf("ssh: channel open refused: %s (reason %d)", m.description, m.reason));
  return Error();
}

Result<std::shared_ptr<Channel>> Connection::Find(uint32_t id) {
  MutexLock l(mu_);
  auto it = channels_.find(id);
  if (it == channels_.end()) return Errorf("ssh: message for unknown channel %d", id);
  // The caller gets shared ownership, so the channel outlives its removal from the table while a
  // message is being handled.
  return it->second;
}

Error Connection::OnChannelMessage(Msg msg, ByteView body) {
  HV_ASSIGN_OR_RETURN(uint32_t id, RecipientChannel(body));
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Channel> ch, Find(id));
  switch (msg) {
    case kMsgChannelData:
    case kMsgChannelExtendedData: {
      HV_ASSIGN_OR_RETURN(ChannelDataMsg m, ChannelDataMsg::Decode(msg, body));
      return ch->OnData(m);
    }
    case kMsgChannelRequest: {
      HV_ASSIGN_OR_RETURN(ChannelRequestMsg m, ChannelRequestMsg::Decode(body));
      ch->OnRequest(m);
      return Error();
    }
    case kMsgChannelClose: {
      // The channel handles the close before mu_ is taken. Only then does its number become free
      // and, if it was the last channel, the idle count restart.
      ch->OnClose();
      MutexLock l(mu_);
      channels_.erase(id);
      ArmIdleLocked();
      return Error();
    }
    default:
      break;
  }
  // The four remaining types share one decoder; value is used for the window adjustment.
  HV_ASSIGN_OR_RETURN(ChannelSignalMsg m, ChannelSignalMsg::Decode(msg, body));
  switch (msg) {
    case kMsgChannelWindowAdjust:
      return ch->OnWindowAdjust(m.value);
    case kMsgChannelEof:
      return ch->OnEof();
    default:
      return ch->OnReply(msg == kMsgChannelSuccess);
  }
}

}  // namespace halvern::ssh
