/*
 * Builds a two-way connection from two one-way pipes, crossed so that what one end writes the
 * other reads. Both ends share both pipes, and blocking, buffering and deadlines are left to the
 * pipes. What an end adds is its own closed flag, which separates its own Close from an EOF caused
 * by the peer.
 */
#include "net/memnet/conn.h"

#include <atomic>

#include "net/memnet/pipe.h"

namespace halvern::memnet {
namespace {

netio::Addr MemAddr(const std::string& name) { return {kNetwork, {}, name}; }

// One end of a connection: reads r, writes w.
class connHalf final : public netio::Conn {
 public:
  connHalf(std::shared_ptr<Pipe> r, std::shared_ptr<Pipe> w) : r_(std::move(r)), w_(std::move(w)) {}
  // Dropping the last reference closes the end, so the peer is not left waiting. After an explicit
  // Close this one just returns ErrClosed, which is ignored.
  ~connHalf() override { (void)Close(); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_) return netio::ErrClosed();
    Result<size_t> n = r_->Read(buf);
    // A read that our own Close woke sees the pipe's EOF.
    if (!n.ok() && closed_) return netio::ErrClosed();
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (closed_) return netio::ErrClosed();
    return w_->Write(buf);
  }
  Error Close() override {
    // The flag is set before the pipes close, so a Read woken by that close finds it set and
    // reports ErrClosed, not EOF. The exchange lets one caller through; later ones get ErrClosed.
    if (closed_.exchange(true)) return netio::ErrClosed();
    (void)w_->Close();
    return r_->Close();
  }
  // Leaves closed_ unset and r_ open, so this end can go on reading after it has finished writing.
  Error CloseWrite() override {
    if (closed_) return netio::ErrClosed();
    return w_->Close();
  }
  Error SetReadDeadline(Time t) override {
    if (closed_) return netio::ErrClosed();
    return r_->SetReadDeadline(t);
  }
  Error SetWriteDeadline(Time t) override {
    if (closed_) return netio::ErrClosed();
    return w_->SetWriteDeadline(t);
  }
  netio::Addr LocalAddr() const override { return MemAddr(r_->name()); }
  netio::Addr RemoteAddr() const override { return MemAddr(w_->name()); }

 private:
  const std::shared_ptr<Pipe> r_, w_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::pair<std::shared_ptr<netio::Conn>, std::shared_ptr<netio::Conn>> NewConn(const std::string& name,
                                                                              size_t max_buf) {
  std::shared_ptr<Pipe> p0 = NewPipe(name + "|0", max_buf);
  std::shared_ptr<Pipe> p1 = NewPipe(name + "|1", max_buf);
  return {std::make_shared<connHalf>(p0, p1), std::make_shared<connHalf>(p1, p0)};
}

}  // namespace halvern::memnet
