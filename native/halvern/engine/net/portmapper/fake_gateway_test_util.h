// File: net/portmapper/fake_gateway_test_util.h
//
// A gateway stand-in on loopback for the mapper's tests: a UDP socket that
// records each datagram it gets and answers through a handler the test sets.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/netio/socket.h"
#include "runtime/task.h"

namespace halvern::portmapper {

// Polls cond until it holds; false after a generous bound, so a broken
// build fails instead of hanging. The bound never decides a passing run.
inline bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 30000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

class FakeUDPResponder {
 public:
  struct Datagram {
    std::vector<uint8_t> bytes;
    netip::AddrPort from;
  };
  // Answers to one request, each sent back to its sender.
  using Handler = std::function<std::vector<std::vector<uint8_t>>(const Datagram&)>;

  FakeUDPResponder() {
    pc_ = *netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
    task_ = Go("fake-gw", [this] { Serve(); });
  }
  ~FakeUDPResponder() {
    (void)pc_->Close();
    task_.Join();
  }

  uint16_t port() const { return addr().port(); }
  netip::AddrPort addr() const { return pc_->LocalAddr().ip; }

  void SetHandler(Handler h) {
    std::lock_guard l(mu_);
    handler_ = std::move(h);
  }
  std::vector<Datagram> Received() {
    std::lock_guard l(mu_);
    return got_;
  }
  size_t Count() {
    std::lock_guard l(mu_);
    return got_.size();
  }
  // Sends an unsolicited datagram.
  void SendTo(const std::vector<uint8_t>& b, const netip::AddrPort& to) { (void)pc_->WriteTo(b, to); }

 private:
  void Serve() {
    std::array<uint8_t, 2048> buf;
    for (;;) {
      Datagram d;
      auto n = pc_->ReadFrom(buf, &d.from);
      if (!n.ok()) return;
      d.bytes.assign(buf.begin(), buf.begin() + *n);
      Handler h;
      {
        std::lock_guard l(mu_);
        got_.push_back(d);
        h = handler_;
      }
      if (!h) continue;
      for (const auto& reply : h(d)) (void)pc_->WriteTo(reply, d.from);
    }
  }

  std::shared_ptr<netio::PacketConn> pc_;
  std::mutex mu_;
  Handler handler_;
  std::vector<Datagram> got_;
  Task task_;
};

}  // namespace halvern::portmapper
