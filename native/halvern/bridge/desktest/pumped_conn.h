// File: halvern/bridge/desktest/pumped_conn.h
//
// Connections between fake mesh nodes whose traffic crosses a `Pump`: a
// stream writes into its socket and hands the byte count to the pump of its
// direction, and reads only what the other direction's pump released; a
// datagram socket hands datagrams for other nodes to the pump, which sends
// them when they are due.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>

#include "halvern/bridge/desktest/pump.h"
#include "halvern/bridge/desktest/stream_gate.h"
#include "net/netio/forwarding_conn.h"

namespace halvern::desktest {

// Both directions of one stream: a->b is read by the accepting side.
struct StreamLink {
  std::shared_ptr<StreamGate> to_acceptor = std::make_shared<StreamGate>();
  std::shared_ptr<StreamGate> to_dialer = std::make_shared<StreamGate>();
};

class PumpedConn final : public netio::ForwardingConn {
 public:
  PumpedConn(std::shared_ptr<netio::Conn> c, std::shared_ptr<Pump> out, std::shared_ptr<StreamGate> out_gate,
             std::shared_ptr<StreamGate> in_gate);
  ~PumpedConn() override;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> buf) override;
  using Conn::Write;
  Error Close() override;
  Error CloseWrite() override;
  Error SetReadDeadline(Time t) override;

 private:
  void SendEnd();

  const std::shared_ptr<Pump> out_;
  const std::shared_ptr<StreamGate> out_gate_, in_gate_;
  std::atomic<bool> ended_{false};
};

// Which pump carries datagrams to `to`; none: sent at once.
using PumpFor = std::function<std::shared_ptr<Pump>(const netip::AddrPort& to)>;
// Sees each datagram as it is handed in, before the pump.
using DatagramTap = std::function<void(std::span<const uint8_t> datagram, const netip::AddrPort& to)>;

class PumpedPacketConn final : public netio::PacketConn {
 public:
  PumpedPacketConn(std::shared_ptr<netio::PacketConn> c, PumpFor pump_for, DatagramTap tap = nullptr)
      : c_(std::move(c)), pump_for_(std::move(pump_for)), tap_(std::move(tap)) {}

  Result<size_t> ReadFrom(std::span<uint8_t> buf, netip::AddrPort* from) override { return c_->ReadFrom(buf, from); }
  Result<size_t> WriteTo(std::span<const uint8_t> buf, const netip::AddrPort& to) override;
  Error Close() override { return c_->Close(); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return c_->LocalAddr(); }

 private:
  const std::shared_ptr<netio::PacketConn> c_;
  const PumpFor pump_for_;
  const DatagramTap tap_;
};

}  // namespace halvern::desktest
