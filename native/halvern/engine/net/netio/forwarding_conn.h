// File: net/netio/forwarding_conn.h
//
// A connection that passes every call to another one; wrappers derive from
// it and take over only the calls they change.
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "net/netio/conn.h"

namespace halvern::netio {

class ForwardingConn : public Conn {
 public:
  explicit ForwardingConn(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> buf) override { return c_->Write(buf); }
  using Conn::Write;
  Error Close() override { return c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }

 protected:
  const std::shared_ptr<Conn> c_;
};

}  // namespace halvern::netio
