// File: control/qv2021/early_payload.h
//
// `Conn`: a Noise connection to the coordination server as the HTTP/2 layer
// reads it. The server may send an early payload before its HTTP/2 bytes:
//
//   offset 0, 5 bytes: magic FF FF FF 'Q' 'V'
//   offset 5, 4 bytes: length J, big-endian, at most kMaxEarlyPayloadBytes
//   offset 9, J bytes: JSON of corvcfg::EarlyNoise
//
// The first Read looks for it, once, even when reads race: with the magic,
// the payload is taken off the stream; without it, the 9 bytes read are
// stream data and come first. A failure there (a short stream, a length
// above the limit, bad JSON) is returned by every Read from then on.
// Writes, deadlines and addresses go straight to the transport connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "corvcfg/messages.h"
#include "net/netio/conn.h"
#include "runtime/chan.h"

namespace halvern::qv2021 {

inline constexpr uint32_t kMaxEarlyPayloadBytes = 10 << 20;

class Conn final : public netio::Conn {
 public:
  // `on_close` runs at most once, on the first Close.
  Conn(std::shared_ptr<netio::Conn> transport, std::function<void()> on_close)
      : transport_(std::move(transport)), on_close_(std::move(on_close)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> buf) override { return transport_->Write(buf); }
  Error Close() override;
  Error CloseWrite() override { return transport_->CloseWrite(); }
  Error SetReadDeadline(Time t) override { return transport_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return transport_->SetWriteDeadline(t); }
  netio::Addr LocalAddr() const override { return transport_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return transport_->RemoteAddr(); }

  // Waits until the first Read has handled the early payload, or ctx ends:
  // the payload, none when the server sent none, or the error it met.
  Result<std::optional<corvcfg::EarlyNoise>> EarlyPayload(const Context& ctx);

 private:
  void readHeader();

  const std::shared_ptr<netio::Conn> transport_;
  std::function<void()> on_close_;
  std::once_flag close_once_;
  std::once_flag read_header_once_;
  DoneChan early_payload_ready_{0};
  // Written by readHeader before early_payload_ready_ closes.
  std::optional<corvcfg::EarlyNoise> early_payload_;
  Error early_payload_err_;
  Mutex mu_;
  std::string stream_head_ HV_GUARDED_BY(mu_);  // the 9 bytes that were stream data, until read
};

}  // namespace halvern::qv2021
