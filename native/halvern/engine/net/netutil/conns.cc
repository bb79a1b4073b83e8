#include "net/netutil/conns.h"

#include <algorithm>
#include <cstring>

#include "base/mutex.h"
#include "net/netio/forwarding_conn.h"

namespace halvern::netutil {
namespace {

class OneConnListener final : public netio::Listener {
 public:
  OneConnListener(std::shared_ptr<netio::Conn> c, netio::Addr addr) : conn_(std::move(c)), addr_(std::move(addr)) {}

  Result<std::shared_ptr<netio::Conn>> Accept() override {
    MutexLock lk(mu_);
    if (!conn_) return netio::ErrEOF();
    return std::exchange(conn_, nullptr);
  }
  Error Close() override {
    (void)Accept();
    return Error();
  }
  netio::Addr LocalAddr() const override { return addr_; }

 private:
  Mutex mu_;
  std::shared_ptr<netio::Conn> conn_ HV_GUARDED_BY(mu_);
  const netio::Addr addr_;
};

using netio::ForwardingConn;

class DrainBufConn final : public ForwardingConn {
 public:
  DrainBufConn(std::shared_ptr<netio::Conn> c, std::string buffered)
      : ForwardingConn(std::move(c)), buf_(std::move(buffered)) {}

  Result<size_t> Read(std::span<uint8_t> out) override {
    {
      MutexLock lk(mu_);
      if (off_ < buf_.size()) {
        const size_t n = std::min(out.size(), buf_.size() - off_);
        std::memcpy(out.data(), buf_.data() + off_, n);
        off_ += n;
        if (off_ == buf_.size()) std::string().swap(buf_);
        return n;
      }
    }
    return c_->Read(out);
  }

 private:
  Mutex mu_;
  std::string buf_ HV_GUARDED_BY(mu_);
  size_t off_ HV_GUARDED_BY(mu_) = 0;
};

class AltConn final : public ForwardingConn {
 public:
  AltConn(std::shared_ptr<netio::Conn> stream, std::shared_ptr<netio::Conn> c)
      : ForwardingConn(std::move(c)), stream_(std::move(stream)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return stream_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> buf) override { return stream_->Write(buf); }
  Error Close() override { return stream_->Close(); }
  Error CloseWrite() override { return stream_->CloseWrite(); }

 private:
  const std::shared_ptr<netio::Conn> stream_;
};

}  // namespace

std::shared_ptr<netio::Listener> NewOneConnListener(std::shared_ptr<netio::Conn> c, std::optional<netio::Addr> addr) {
  if (!addr) addr = netio::Addr{"one-conn-listener", {}, "one-conn-listener"};
  return std::make_shared<OneConnListener>(std::move(c), std::move(*addr));
}

std::shared_ptr<netio::Conn> NewDrainBufConn(std::shared_ptr<netio::Conn> c, std::string buffered) {
  if (buffered.empty()) return c;
  return std::make_shared<DrainBufConn>(std::move(c), std::move(buffered));
}

std::shared_ptr<netio::Conn> NewAltReadWriteCloserConn(std::shared_ptr<netio::Conn> stream,
                                                       std::shared_ptr<netio::Conn> c) {
  return std::make_shared<AltConn>(std::move(stream), std::move(c));
}

}  // namespace halvern::netutil
