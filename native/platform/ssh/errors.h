// File: platform/ssh/errors.h
//
// The two errors that end a connection on the protocol's terms:
// `ProtocolError` is a fault of the peer's (a broken packet, a message out of
// place, a bad signature), answered with a DISCONNECT of its reason before the
// connection closes; `PeerDisconnect` is the peer's own DISCONNECT. Every
// other error (end of stream, a deadline, a closed Conn) closes without a
// word. Texts never carry key material.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/ssh/wire.h"

namespace halvern::ssh {

class ProtocolErrorImpl final : public ErrorImpl {
 public:
  ProtocolErrorImpl(DisconnectReason reason, std::string text, Error cause)
      : reason_(reason), text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override;
  DisconnectReason reason() const { return reason_; }
  // What the DISCONNECT tells the peer; the cause stays here.
  const std::string& text() const { return text_; }

 private:
  DisconnectReason reason_;
  std::string text_;
  Error cause_;
};

class PeerDisconnectImpl final : public ErrorImpl {
 public:
  PeerDisconnectImpl(uint32_t reason, std::string description)
      : reason_(reason), description_(std::move(description)) {}
  // The description is the peer's text, quoted so that it cannot pass
  // control characters on.
  std::string Message() const override;
  uint32_t reason() const { return reason_; }

 private:
  uint32_t reason_;
  std::string description_;
};

Error ProtocolError(DisconnectReason reason, std::string text, Error cause = Error());
// `err` as a protocol error of `reason` unless it is one already: a message
// that does not parse is the peer's fault.
Error AsProtocolError(Error err, DisconnectReason reason);

}  // namespace halvern::ssh
