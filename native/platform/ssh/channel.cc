/*
 * Moves data and requests between the channel's callers and the connection's reader task, with mu_
 * guarding the state and cv_ waking those who wait for it to change. Inbound bytes are charged to
 * the budget in OnData and released as ReadStream takes them out. Outgoing messages all pass
 * through Send, which refuses them after our CLOSE. Locks go in the order request_mu_, send_mu_,
 * mu_, and mu_ is never held while a packet is written.
 */
#include "platform/ssh/channel.h"

#include <algorithm>
#include <cstring>

#include "net/netio/conn.h"

namespace halvern::ssh {

const Error& ErrChannelClosed() {
  static const Error& e = *new Error(Error::New("ssh: channel closed"));
  return e;
}

namespace {

const Error& ErrWriteAfterEof() {
  static const Error& e = *new Error(Error::New("ssh: write after EOF"));
  return e;
}

}  // namespace

void Channel::InBuffer::Append(ByteView data) {
  chunks.emplace_back(data.begin(), data.end());
  size += data.size();
}

// Copies across chunk boundaries and frees a chunk once its last byte is out. With chunks of 3 and
// 5 bytes and room for 4, it takes 3, drops the first chunk, takes 1 more, and leaves head at 1
// and size at 4.
size_t Channel::InBuffer::Take(std::span<uint8_t> out) {
  size_t n = 0;
  while (n < out.size() && !chunks.empty()) {
    const Bytes& front = chunks.front();
    const size_t k = std::min(out.size() - n, front.size() - head);
    std::memcpy(out.data() + n, front.data() + head, k);
    n += k;
    head += k;
    if (head == front.size()) {
      chunks.pop_front();
      head = 0;
    }
  }
  size -= n;
  return n;
}

Channel::Channel(std::shared_ptr<PacketLayer> packets, uint32_t local_id, const Context& parent,
                 std::shared_ptr<Budget> budget)
    : packets_(std::move(packets)), local_id_(local_id), budget_(std::move(budget)), local_window_(kChannelWindow) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

Channel::~Channel() {
  cancel_();
  // Bytes that nobody read are still charged, here and in the budgets above, which outlive the
  // channel.
  if (budget_) budget_->Release(in_[kData].size + in_[kStderr].size);
}

Error Channel::Send(const std::function<Bytes(uint32_t remote_id)>& make, bool closing) {
  // Held from the check to the write: nothing may follow our CLOSE.
  MutexLock order(send_mu_);
  uint32_t remote_id = 0;
  {
    MutexLock l(mu_);
    if (close_sent_) return ErrChannelClosed();
    if (closing) {
      // Set before the write, so a second Close gets ErrChannelClosed even when this write fails.
      close_sent_ = true;
      WakeLocked();
      // Without the peer's channel number, or without a connection, there is nobody to send CLOSE
      // to; the channel still counts as closed on our side.
      if (!opened_ || lost_) return Error();
    }
    remote_id = remote_id_;
  }
  // mu_ is free by now, so the reader task can still deliver data and window credit while this
  // write blocks.
  return packets_->WritePacket(make(remote_id));
}

void Channel::SendWindowAdjust(uint32_t credit) {
  // A failed write means the connection is going; the reader task notices
  // and ends every channel with the reason.
  (void)Send([credit](uint32_t remote_id) {
    return ChannelSignalMsg{.msg = kMsgChannelWindowAdjust, .recipient = remote_id, .value = credit}.Encode();
  });
}

void Channel::WakeLocked() {
  cv_.SignalAll();
  // EOF is left out on purpose: a channel closed in one direction still carries data in the other,
  // so its context must go on.
  if (close_sent_ || peer_closed_ || lost_) cancel_();
}

Result<size_t> Channel::ReadStream(Stream s, std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  size_t n = 0;
  uint32_t credit = 0;
  {
    MutexLock l(mu_);
    cv_.Wait(mu_, [&]() HV_REQUIRES(mu_) { return in_[s].size > 0 || peer_eof_ || UnusableLocked(); });
    // The peer's EOF or CLOSE ranks above a lost connection, so a stream that had already ended
    // still reads as EOF.
    if (in_[s].size == 0) return peer_eof_ || peer_closed_ ? netio::ErrEOF() : UnusableLocked();
    n = in_[s].Take(buf);
    if (budget_) budget_->Release(n);
    if (!peer_eof_ && !peer_closed_ && !close_sent_) credit = TakeCreditLocked(n);
  }
  // Sent only after mu_ is released, since Send takes send_mu_ first and then mu_ itself.
  if (credit > 0) SendWindowAdjust(credit);
  return n;
}

// Gathers small reads until they reach half the window: with a window of 8, reading 3 bytes gives
// 0, and reading 1 more gives a credit of 4. local_window_ grows before the message goes out, so
// data the peer sends in response is not measured against the old window.
uint32_t Channel::TakeCreditLocked(size_t consumed) {
  unadvertised_ += static_cast<uint32_t>(consumed);
  if (unadvertised_ < kChannelWindow / 2) return 0;
  const uint32_t credit = unadvertised_;
  local_window_ += credit;
  unadvertised_ = 0;
  return credit;
}

Error Channel::UnusableLocked() const {
  if (lost_) return lost_;
  if (close_sent_ || peer_closed_) return ErrChannelClosed();
  return Error();
}

Error Channel::WriteBlockedLocked() const {
  HV_RETURN_IF_ERROR(UnusableLocked());
  return eof_sent_ ? ErrWriteAfterEof() : Error();
}

Error Channel::WriteStream(Stream s, ByteView data) {
  while (!data.empty()) {
    size_t n = 0;
    {
      MutexLock l(mu_);
      cv_.Wait(mu_, [&]() HV_REQUIRES(mu_) { return remote_window_ > 0 || WriteBlockedLocked(); });
      HV_RETURN_IF_ERROR(WriteBlockedLocked());
      // At least 1, so that a peer announcing a packet size of 0 cannot make n zero and the loop
      // endless. With 100 bytes to send, a window of 70 and a piece of 32, the sends are 32, 32
      // and 6, and then the writer waits.
      const uint32_t piece = std::max<uint32_t>(1, std::min(remote_max_packet_, kChannelMaxPacket));
      n = std::min<size_t>({data.size(), remote_window_, piece});
      // Taken under mu_ before sending, so that two writers, on data and stderr for instance,
      // cannot spend the same window twice.
      remote_window_ -= static_cast<uint32_t>(n);
    }
    HV_RETURN_IF_ERROR(Send([&](uint32_t remote_id) {
      return ChannelDataMsg{.recipient = remote_id, .extended = s == kStderr, .data_type = kExtendedDataStderr,
                            .data = data.first(n)}
          .Encode();
    }));
    data = data.subspan(n);
  }
  return Error();
}

Error Channel::CloseWrite() {
  {
    MutexLock l(mu_);
    HV_RETURN_IF_ERROR(WriteBlockedLocked());
    eof_sent_ = true;
    // Wakes writers still waiting for window, which now fail with ErrWriteAfterEof.
    cv_.SignalAll();
  }
  return Send([](uint32_t remote_id) { return ChannelSignalMsg{.msg = kMsgChannelEof, .recipient = remote_id}.Encode(); });
}

Error Channel::Close() {
  return Send([](uint32_t remote_id) { return ChannelSignalMsg{.msg = kMsgChannelClose, .recipient = remote_id}.Encode(); },
              true);
}

Result<bool> Channel::SendRequest(std::string_view type, bool want_reply, ByteView payload) {
  // Held until the answer is in, so a second request, even one that wants no reply, waits for the
  // first to finish.
  MutexLock order(request_mu_);
  auto reply = std::make_shared<PendingReply>();
  {
    MutexLock l(mu_);
    HV_RETURN_IF_ERROR(UnusableLocked());
    // Queued before the request is sent; otherwise a quick answer would find replies_ empty and
    // OnReply would report a protocol error. The entry is shared, so it stays valid in the queue
    // if this call gives up early.
    if (want_reply) replies_.push_back(reply);
  }
  HV_RETURN_IF_ERROR(Send([&](uint32_t remote_id) {
    return ChannelRequestMsg{.recipient = remote_id, .type = std::string(type), .want_reply = want_reply,
                             .payload = payload}
        .Encode();
  }));
  if (!want_reply) return true;
  MutexLock l(mu_);
  cv_.Wait(mu_, [&]() HV_REQUIRES(mu_) { return reply->done || UnusableLocked(); });
  // An answer that has arrived counts even if the channel closed right after it.
  if (reply->done) return reply->ok;
  return UnusableLocked();
}

Error Channel::WaitClosed() {
  MutexLock l(mu_);
  cv_.Wait(mu_, [&]() HV_REQUIRES(mu_) { return peer_closed_ || lost_; });
  return peer_closed_ ? Error() : lost_;
}

size_t Channel::Buffered() const {
  MutexLock l(mu_);
  return in_[kData].size + in_[kStderr].size;
}

void Channel::OnOpened(uint32_t remote_id, uint32_t window, uint32_t max_packet) {
  MutexLock l(mu_);
  opened_ = true;
  remote_id_ = remote_id;
  remote_window_ = window;
  remote_max_packet_ = max_packet;
  cv_.SignalAll();
}

void Channel::OnOpenFailed(Error why) {
  MutexLock l(mu_);
  lost_ = std::move(why);
  WakeLocked();
}

Error Channel::WaitOpened() {
  MutexLock l(mu_);
  cv_.Wait(mu_, [&]() HV_REQUIRES(mu_) { return opened_ || lost_; });
  return opened_ ? Error() : lost_;
}

Error Channel::OnData(const ChannelDataMsg& m) {
  uint32_t credit = 0;
  {
    MutexLock l(mu_);
    if (peer_eof_ || peer_closed_) return Error::New("ssh: channel data after EOF");
    if (m.data.size() > kChannelMaxPacket) return Error::New("ssh: channel data larger than the packet size");
    if (m.data.size() > local_window_) return Error::New("ssh: channel data beyond the window");
    local_window_ -= static_cast<uint32_t>(m.data.size());
    // Data that was under way when we closed must still fit the window, but is dropped without
    // being charged.
    if (close_sent_) return Error();  // nobody reads any more
    const bool known = !m.extended || m.data_type == kExtendedDataStderr;
    if (!known) {
      // Other extended data types have no reader: they count as read at once.
      credit = TakeCreditLocked(m.data.size());
    } else if (!m.data.empty()) {
      if (budget_ && !budget_->TryCharge(m.data.size())) return ErrOverBudget();
      in_[m.extended ? kStderr : kData].Append(m.data);
      cv_.SignalAll();
    }
  }
  if (credit > 0) SendWindowAdjust(credit);
  return Error();
}

Error Channel::OnWindowAdjust(uint32_t bytes) {
  MutexLock l(mu_);
  // Written as a subtraction so the test itself cannot overflow: with the window at 2^32-11, an
  // adjustment of 10 fits and 11 is an error.
  if (bytes > UINT32_MAX - remote_window_) return Error::New("ssh: channel window past 2^32-1");
  remote_window_ += bytes;
  cv_.SignalAll();
  return Error();
}

Error Channel::OnEof() {
  MutexLock l(mu_);
  if (peer_closed_) return Error::New("ssh: channel EOF after CLOSE");
  peer_eof_ = true;
  cv_.SignalAll();
  return Error();
}

void Channel::OnClose() {
  handler_ = nullptr;
  {
    // Before our answer wakes the readers, so that they read EOF rather
    // than a channel we closed.
    MutexLock l(mu_);
    peer_closed_ = true;
  }
  (void)Close();  // our answer, unless we closed first
  // Close returns without waking anyone if our CLOSE went out earlier, so WaitClosed would miss
  // the peer's answer without this second wake.
  MutexLock l(mu_);
  WakeLocked();
}

void Channel::OnRequest(const ChannelRequestMsg& m) {
  const RequestAnswer answer = handler_ ? handler_(m.type, m.payload) : RequestAnswer(false);
  if (m.want_reply) {
    (void)Send([ok = answer.ok](uint32_t remote_id) {
      return ChannelSignalMsg{.msg = ok ? kMsgChannelSuccess : kMsgChannelFailure, .recipient = remote_id}.Encode();
    });
  }
  if (answer.after_reply) answer.after_reply();
}

Error Channel::OnReply(bool ok) {
  MutexLock l(mu_);
  if (replies_.empty()) return Error::New("ssh: channel request reply without a request");
  // Replies carry no request number, so each one belongs to the oldest request still waiting.
  replies_.front()->done = true;
  replies_.front()->ok = ok;
  replies_.pop_front();
  cv_.SignalAll();
  return Error();
}

void Channel::OnConnectionLost(const Error& why) {
  handler_ = nullptr;
  MutexLock l(mu_);
  // The first reason stays, such as the one given when the open was refused.
  if (!lost_) lost_ = why;
  WakeLocked();
}

}  // namespace halvern::ssh
