// File: net/qvtun/fake_tun.cc
#include "net/qvtun/fake_tun.h"

#include <mutex>

#include "net/netio/conn.h"
#include "net/qvtun/wrapper.h"

namespace halvern::qvtun {
namespace {

class FakeTun final : public wireguard::Tun {
 public:
  Result<size_t> Read(std::span<uint8_t* const>, std::span<size_t>, size_t) override {
    if (Select(Recv(closed_), Recv(wake_)) == 1) return size_t{0};
    return netio::ErrEOF();
  }
  void WakeRead() override { wake_.TrySend(Unit{}); }
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t) override {
    if (closed_.TryRecv(nullptr)) return ErrClosed();
    return bufs.size();
  }
  Result<int> MTU() override { return 1500; }
  Result<std::string> Name() override { return std::string("FakeTUN"); }
  Chan<int> Events() override { return events_; }
  size_t BatchSize() override { return 1; }
  Error Close() override {
    std::call_once(close_once_, [this] {
      closed_.Close();
      events_.Close();
    });
    return {};
  }

 private:
  DoneChan closed_{0};
  Chan<Unit> wake_{1};
  Chan<int> events_{0};
  std::once_flag close_once_;
};

}  // namespace

std::shared_ptr<wireguard::Tun> NewFake() { return std::make_shared<FakeTun>(); }

bool IsFakeTun(const wireguard::Tun& tun) { return dynamic_cast<const FakeTun*>(&tun) != nullptr; }

}  // namespace halvern::qvtun
