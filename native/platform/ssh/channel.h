// File: platform/ssh/channel.h
//
// `Channel`: one channel of a connection (RFC 4254 section 5), with its two
// flow-control windows and its two inbound streams (data and the stderr
// extended data).
//
// Inbound: the connection's reader task appends what the peer sends to the
// channel's buffers, which never hold more than the window we advertised; a
// reader of the channel takes bytes out, and once half the window has been
// read we open it again with a WINDOW_ADJUST. A peer that sends beyond the
// window breaks the protocol, and the connection ends.
//
// Outbound: Write sends as much as the peer's window allows, in pieces no
// larger than its packet size, and waits while the window is shut; it fails
// once we sent EOF or CLOSE, the peer closed, or the connection ended.
//
// The channel's context ends when either side closes it or the connection
// ends. Every method may be called from any task; the `On...` methods are the
// reader task's alone (see connection.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "platform/ssh/budget.h"
#include "platform/ssh/messages.h"
#include "platform/ssh/packet_layer.h"
#include "runtime/context.h"

namespace halvern::ssh {

// "ssh: channel closed"
const Error& ErrChannelClosed();

// The answer to one of the peer's channel requests.
struct RequestAnswer {
  RequestAnswer(bool ok) : ok(ok) {}  // NOLINT(implicit)
  RequestAnswer(bool ok, std::function<void()> after_reply) : ok(ok), after_reply(std::move(after_reply)) {}

  bool ok;
  // Runs once the reply is out (or would have been, had the peer wanted
  // one), so that what it starts cannot write before the reply.
  std::function<void()> after_reply;
};

// Answers one of the peer's channel requests by type and payload. Runs on
// the connection's reader task, so it must not block.
using ChannelRequestHandler = std::function<RequestAnswer(const std::string& type, ByteView payload)>;

class Channel {
 public:
  // Inbound data waiting to be read is charged to `budget`, when given;
  // data it cannot take breaks the connection with ErrOverBudget().
  Channel(std::shared_ptr<PacketLayer> packets, uint32_t local_id, const Context& parent,
          std::shared_ptr<Budget> budget = nullptr);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  uint32_t local_id() const { return local_id_; }
  // Ends when the channel closes (either side) or the connection ends.
  const Context& context() const { return ctx_; }

  // Blocks for inbound data, or the stderr extended data; ErrEOF() once the
  // peer sent EOF or CLOSE and everything before it was read.
  Result<size_t> Read(std::span<uint8_t> buf) { return ReadStream(kData, buf); }
  Result<size_t> ReadStderr(std::span<uint8_t> buf) { return ReadStream(kStderr, buf); }
  // Sends all of data, waiting for the peer's window as needed.
  Error Write(ByteView data) { return WriteStream(kData, data); }
  Error WriteStderr(ByteView data) { return WriteStream(kStderr, data); }
  // Sends EOF: we send no more data. Later writes fail.
  Error CloseWrite();
  // Sends CLOSE (once); the channel is gone when the peer answers with its own.
  Error Close();
  // Sends a channel request; with want_reply, waits for the peer's answer.
  Result<bool> SendRequest(std::string_view type, bool want_reply, ByteView payload);
  // Blocks until the peer closed the channel or the connection ended; the
  // connection's error in the second case.
  Error WaitClosed();

  // Inbound bytes waiting to be read, both streams.
  size_t Buffered() const;

  // The reader task's side. An error from these breaks the protocol.
  void SetRequestHandler(ChannelRequestHandler handler) { handler_ = std::move(handler); }
  void OnOpened(uint32_t remote_id, uint32_t window, uint32_t max_packet);
  // The channel we opened was refused; `why` ends every wait on it.
  void OnOpenFailed(Error why);
  // Waits for OnOpened or OnOpenFailed.
  Error WaitOpened();
  Error OnData(const ChannelDataMsg& m);
  Error OnWindowAdjust(uint32_t bytes);
  Error OnEof();
  // The peer's CLOSE: answers it unless we closed first. The channel is
  // done afterwards.
  void OnClose();
  void OnRequest(const ChannelRequestMsg& m);
  Error OnReply(bool ok);
  void OnConnectionLost(const Error& why);

 private:
  enum Stream { kData = 0, kStderr = 1 };
  struct InBuffer {
    std::deque<Bytes> chunks;
    size_t head = 0;  // bytes of chunks.front() already read
    size_t size = 0;
    void Append(ByteView data);
    size_t Take(std::span<uint8_t> out);
  };
  struct PendingReply {
    bool done = false;
    bool ok = false;
  };

  Result<size_t> ReadStream(Stream s, std::span<uint8_t> buf) HV_EXCLUDES(mu_);
  Error WriteStream(Stream s, ByteView data) HV_EXCLUDES(mu_);
  // Why the channel cannot be used any more, or nil.
  Error UnusableLocked() const HV_REQUIRES(mu_);
  // The error a writer gets now, or nil while it may write.
  Error WriteBlockedLocked() const HV_REQUIRES(mu_);
  // Window credit to give back after a read, or 0 while it is not worth a message.
  uint32_t TakeCreditLocked(size_t consumed) HV_REQUIRES(mu_);
  // Sends the message `make` encodes for the peer's channel number, unless we
  // sent CLOSE already; `closing` marks the message as that CLOSE.
  Error Send(const std::function<Bytes(uint32_t remote_id)>& make, bool closing = false) HV_EXCLUDES(mu_);
  void SendWindowAdjust(uint32_t credit) HV_EXCLUDES(mu_);
  // Wakes every waiter and ends the context once the channel is unusable.
  void WakeLocked() HV_REQUIRES(mu_);

  const std::shared_ptr<PacketLayer> packets_;
  const uint32_t local_id_;
  const std::shared_ptr<Budget> budget_;
  Context ctx_;
  CancelFunc cancel_;
  ChannelRequestHandler handler_;  // the reader task's alone

  mutable Mutex mu_;
  CondVar cv_;
  bool opened_ HV_GUARDED_BY(mu_) = false;
  uint32_t remote_id_ HV_GUARDED_BY(mu_) = 0;
  uint32_t remote_window_ HV_GUARDED_BY(mu_) = 0;
  uint32_t remote_max_packet_ HV_GUARDED_BY(mu_) = 0;
  uint32_t local_window_ HV_GUARDED_BY(mu_);
  uint32_t unadvertised_ HV_GUARDED_BY(mu_) = 0;  // read but not yet given back
  InBuffer in_[2] HV_GUARDED_BY(mu_);
  bool peer_eof_ HV_GUARDED_BY(mu_) = false;
  bool peer_closed_ HV_GUARDED_BY(mu_) = false;
  bool eof_sent_ HV_GUARDED_BY(mu_) = false;
  bool close_sent_ HV_GUARDED_BY(mu_) = false;
  Error lost_ HV_GUARDED_BY(mu_);  // the connection ended, or the open was refused
  std::deque<std::shared_ptr<PendingReply>> replies_ HV_GUARDED_BY(mu_);
  Mutex request_mu_;  // keeps requests in the order their replies come back; before send_mu_
  Mutex send_mu_;     // before mu_
};

}  // namespace halvern::ssh
