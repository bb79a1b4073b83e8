/*
 * Adapts a channel to netio::Conn by passing reads, writes and the half-close straight on, and
 * adds one flag, closed_, for whether Close was called here. Once it is set, failed reads and
 * writes report netio::ErrClosed(), including those already blocked when another task closed. Only
 * failures are translated, so bytes buffered before Close can still be read.
 */
#include "platform/ssh/channel_conn.h"

#include <atomic>
#include <utility>

namespace halvern::ssh {
namespace {

class Stream final : public netio::Conn {
 public:
  Stream(std::shared_ptr<Channel> channel, netio::Addr local, netio::Addr remote)
      : channel_(std::move(channel)), local_(std::move(local)), remote_(std::move(remote)) {}

  // After our Close the channel's own errors would say EOF or "channel
  // closed"; a Conn says closed.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    Result<size_t> n = channel_->Read(buf);
    if (!n.ok() && closed_) return netio::ErrClosed();
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    // The channel's Write either sends everything or fails, so success always means the full size.
    if (Error err = channel_->Write(buf)) return closed_ ? netio::ErrClosed() : err;
    return buf.size();
  }
  using Conn::Write;
  Error Close() override {
    // The exchange lets one caller through when several close at once. It comes before the
    // channel's Close, so a reader woken by that close already finds the flag set.
    if (closed_.exchange(true)) return netio::ErrClosed();
    // A channel the peer closed first has nothing left to close.
    (void)channel_->Close();
    return Error();
  }
  Error CloseWrite() override { return channel_->CloseWrite(); }
  Error SetReadDeadline(Time t) override { return Deadline(t); }
  Error SetWriteDeadline(Time t) override { return Deadline(t); }
  netio::Addr LocalAddr() const override { return local_; }
  netio::Addr RemoteAddr() const override { return remote_; }

 private:
  static Error Deadline(Time t) { return t.IsZero() ? Error() : ErrNoDeadlines(); }

  const std::shared_ptr<Channel> channel_;
  const netio::Addr local_, remote_;
  std::atomic<bool> closed_{false};
};

}  // namespace

const Error& ErrNoDeadlines() {
  static const Error& e = *new Error(Error::New("ssh: channel streams have no deadlines"));
  return e;
}

std::shared_ptr<netio::Conn> ChannelConn(std::shared_ptr<Channel> channel, netio::Addr local, netio::Addr remote) {
  return std::make_shared<Stream>(std::move(channel), std::move(local), std::move(remote));
}

}  // namespace halvern::ssh
