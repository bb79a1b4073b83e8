// File: halvern/bridge/mesh_exec_relay_test_util.h
//
// A loopback TCP relay between a client bridge and a host's mesh listener
// that can stall both directions (bytes wait in the relay, as on a path
// that died without a reset) and drop every connection it carries.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "net/netio/conn.h"
#include "net/netio/socket.h"
#include "net/netip/netip.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace halvern::bridgetest {

class StallingRelay {
 public:
  explicit StallingRelay(std::string target)
      : target_(std::move(target)), ln_(*netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"))) {
    accept_ = Go("test-relay", [this] { AcceptLoop(); });
  }
  ~StallingRelay() {
    closing_ = true;
    (void)ln_->Close();
    accept_.Join();
    Drop();
    MutexLock l(mu_);
    for (Task& t : pumps_) t.Join();
  }
  uint16_t Port() const { return ln_->LocalAddr().ip.port(); }
  void Stall(bool on) { stalled_ = on; }
  // Closes every connection carried now.
  void Drop() {
    MutexLock l(mu_);
    for (const auto& c : conns_) (void)c->Close();
  }

 private:
  void AcceptLoop() {
    for (;;) {
      Result<std::shared_ptr<netio::Conn>> in = ln_->Accept();
      if (!in.ok()) return;
      Result<std::shared_ptr<netio::Conn>> out = netio::DialTCP(Background(), netip::MustParseAddrPort(target_));
      if (!out.ok()) {
        (void)(*in)->Close();
        continue;
      }
      MutexLock l(mu_);
      conns_.insert(*in);
      conns_.insert(*out);
      pumps_.push_back(Go("test-relay-up", [this, a = *in, b = *out] { Pump(a, b); }));
      pumps_.push_back(Go("test-relay-down", [this, a = *out, b = *in] { Pump(a, b); }));
    }
  }
  void Pump(const std::shared_ptr<netio::Conn>& from, const std::shared_ptr<netio::Conn>& to) {
    std::vector<uint8_t> buf(32768);
    for (;;) {
      Result<size_t> n = from->Read(buf);
      if (!n.ok()) break;
      while (stalled_ && !closing_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (!to->Write(std::span<const uint8_t>(buf.data(), *n)).ok()) break;
    }
    (void)from->Close();
    (void)to->Close();
  }

  const std::string target_;
  std::shared_ptr<netio::Listener> ln_;
  std::atomic<bool> stalled_{false}, closing_{false};
  Task accept_;
  Mutex mu_;
  std::set<std::shared_ptr<netio::Conn>> conns_ HV_GUARDED_BY(mu_);
  std::vector<Task> pumps_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::bridgetest
