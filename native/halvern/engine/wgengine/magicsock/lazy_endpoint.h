// File: wgengine/magicsock/lazy_endpoint.h
//
// The endpoint handed to WireGuard for a datagram whose sender is not known,
// or not yet confirmed: it names the source, and learns the peer once the
// device has authenticated a packet from it.
#pragma once

#include <memory>

#include "platform/wireguard/bind.h"
#include "wgengine/magicsock/classify.h"
#include "wgengine/magicsock/endpoint.h"
#include "wgengine/magicsock/ep_addr.h"

namespace halvern::magicsock {

class LazyEndpoint final : public wireguard::Endpoint {
 public:
  LazyEndpoint(std::weak_ptr<Conn> c, std::shared_ptr<magicsock::Endpoint> maybe_ep, EpAddr src)
      : c_(std::move(c)), maybe_ep_(std::move(maybe_ep)), src_(src) {}

  std::string DstToString() const override { return src_.String(); }
  std::string DstToBytes() const override { return PackIPPort(src_.ap); }
  netip::AddrPort DstAddrPort() const override { return src_.ap; }
  bool PeerAware() const override { return true; }
  void InitiationMessagePublicKey(const wireguard::Key& peer) override;
  void FromPeer(const wireguard::Key& peer) override;

  const EpAddr& src() const { return src_; }
  const std::shared_ptr<magicsock::Endpoint>& maybe_ep() const { return maybe_ep_; }

 private:
  const std::weak_ptr<Conn> c_;
  const std::shared_ptr<magicsock::Endpoint> maybe_ep_;  // null: sender unknown
  const EpAddr src_;
};

}  // namespace halvern::magicsock
