// File: platform/tcpip/tun_link.h
//
// `TunLink`: a Linux TUN device (/dev/net/tun, IFF_TUN | IFF_NO_PI) as the
// stack's link: whole IP packets, one read or write system call per packet.
// A reader task, started by the first Attach, delivers received packets; it
// ends on Close (or when the descriptor fails).
#pragma once

#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "platform/tcpip/link_endpoint.h"
#include "runtime/task.h"

namespace halvern::tcpip {

class TunLink final : public LinkEndpoint {
 public:
  // Creates (or attaches to) the TUN interface `name` ("" lets the kernel
  // pick one; name() tells which). Needs CAP_NET_ADMIN.
  static Result<std::shared_ptr<TunLink>> Open(const std::string& name, uint32_t mtu = 1500);
  ~TunLink() override;

  const std::string& name() const { return name_; }

  uint32_t MTU() const override { return mtu_; }
  void Attach(NetworkDispatcher* d) override;
  Result<size_t> WritePackets(std::span<const PacketBufferPtr> pkts) override;
  void Close() override;

  uint64_t read_packets() const { return read_packets_.load(std::memory_order_relaxed); }

 private:
  TunLink(int fd, int wake, std::string name, uint32_t mtu) : fd_(fd), wake_(wake), name_(std::move(name)), mtu_(mtu) {}
  void ReadLoop();

  const int fd_;
  const int wake_;  // eventfd that ends the reader
  const std::string name_;
  const uint32_t mtu_;
  RWMutex attach_mu_;
  NetworkDispatcher* dispatcher_ HV_GUARDED_BY(attach_mu_) = nullptr;
  Mutex mu_;
  bool started_ HV_GUARDED_BY(mu_) = false;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  Task reader_;
  std::atomic<uint64_t> read_packets_{0};
};

}  // namespace halvern::tcpip
