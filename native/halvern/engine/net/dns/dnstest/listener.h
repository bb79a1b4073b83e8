// File: net/dns/dnstest/listener.h
//
// A loopback DNS front for tests and benchmarks: UDP and TCP on one port of
// 127.0.0.1, datagrams handed to Manager::Query and connections to
// HandleTCPConn. Several UDP reader tasks share the port (SO_REUSEPORT) and
// move datagrams in batches (recvmmsg/sendmmsg), so the front does not mask
// the resolver's own speed. In the product the in-network resolver is
// reached through the userspace TCP/IP stack instead.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "net/dns/manager.h"
#include "net/netio/conn.h"
#include "runtime/task.h"

namespace halvern::dnstest {

class LoopbackListener {
 public:
  // Listens on 127.0.0.1:`port` (0 picks a free one) with `udpReaders`
  // reader tasks. The manager must outlive the listener.
  static Result<std::unique_ptr<LoopbackListener>> Start(std::shared_ptr<dns::Manager> m, int udpReaders,
                                                         uint16_t port = 0);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t Port() const { return port_; }
  // Stops every task, closing open TCP connections; idempotent.
  void Close() HV_EXCLUDES(mu_);

 private:
  static Result<std::unique_ptr<LoopbackListener>> tryStart(std::shared_ptr<dns::Manager> m, int udpReaders,
                                                            uint16_t port);
  LoopbackListener(std::shared_ptr<dns::Manager> m, uint16_t port, std::vector<int> udpFds, int stopFd,
                   std::shared_ptr<netio::Listener> tcp);
  void serveUDP(int fd);
  void serveTCP();

  const std::shared_ptr<dns::Manager> m_;
  const uint16_t port_;
  const std::vector<int> udpFds_;
  const int stopFd_;  // eventfd: readable once Close starts
  const std::shared_ptr<netio::Listener> tcp_;
  TaskGroup tasks_;

  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<netio::Conn>> conns_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::dnstest
