// File: platform/ssh/messages.h
//
// The connection protocol's messages (RFC 4254) and the payloads of the
// channel requests we speak, each with an encoder that writes a whole payload
// (message byte first) and a decoder that reads one. Decoders take the bytes
// after the message byte, check every field against what is left, and leave
// views into the input where a field is raw bytes: the input must outlive the
// decoded value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/ssh/wire.h"

namespace halvern::ssh {

struct GlobalRequestMsg {
  std::string name;
  bool want_reply = false;
  ByteView payload;  // request-specific data

  Bytes Encode() const;
  static Result<GlobalRequestMsg> Decode(ByteView body);
};

struct ChannelOpenMsg {
  std::string type;
  uint32_t sender = 0;
  uint32_t window = 0;
  uint32_t max_packet = 0;

  Bytes Encode() const;
  static Result<ChannelOpenMsg> Decode(ByteView body);
};

struct ChannelOpenConfirmationMsg {
  uint32_t recipient = 0;
  uint32_t sender = 0;
  uint32_t window = 0;
  uint32_t max_packet = 0;

  Bytes Encode() const;
  static Result<ChannelOpenConfirmationMsg> Decode(ByteView body);
};

struct ChannelOpenFailureMsg {
  uint32_t recipient = 0;
  uint32_t reason = 0;
  std::string description;

  Bytes Encode() const;
  static Result<ChannelOpenFailureMsg> Decode(ByteView body);
};

// WINDOW_ADJUST: `value` is the byte count.
// EOF, CLOSE, SUCCESS, FAILURE: `value` is unused.
struct ChannelSignalMsg {
  Msg msg = kMsgChannelEof;
  uint32_t recipient = 0;
  uint32_t value = 0;

  Bytes Encode() const;
  static Result<ChannelSignalMsg> Decode(Msg msg, ByteView body);
};

// DATA, or EXTENDED_DATA when `extended` (with its data type).
struct ChannelDataMsg {
  uint32_t recipient = 0;
  bool extended = false;
  uint32_t data_type = 0;
  ByteView data;

  Bytes Encode() const;
  static Result<ChannelDataMsg> Decode(Msg msg, ByteView body);
};

struct ChannelRequestMsg {
  uint32_t recipient = 0;
  std::string type;
  bool want_reply = false;
  ByteView payload;  // type-specific data

  Bytes Encode() const;
  static Result<ChannelRequestMsg> Decode(ByteView body);
};

// The message's channel number, for every message that names one.
Result<uint32_t> RecipientChannel(ByteView body);

// Channel request payloads.

struct WindowSize {
  uint32_t cols = 0;
  uint32_t rows = 0;
  uint32_t width_px = 0;
  uint32_t height_px = 0;

  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// One terminal mode: an opcode of RFC 4254 section 8 and its argument.
using TerminalMode = std::pair<uint8_t, uint32_t>;

inline constexpr uint8_t kTtyOpEnd = 0;
inline constexpr uint8_t kTtyEcho = 53;
inline constexpr uint8_t kTtyEchoCtl = 60;
inline constexpr uint8_t kTtyOpIspeed = 128;
inline constexpr uint8_t kTtyOpOspeed = 129;

struct PtyRequest {
  std::string term;
  WindowSize size;
  std::vector<TerminalMode> modes;

  Bytes EncodePayload() const;
  static Result<PtyRequest> Decode(ByteView payload);
};

Bytes EncodeWindowSize(const WindowSize& size);
Result<WindowSize> DecodeWindowSize(ByteView payload);

// "env": a name and a value.
Bytes EncodeEnv(std::string_view name, std::string_view value);
Result<std::pair<std::string, std::string>> DecodeEnv(ByteView payload);

// "exec", "subsystem", "signal": one string.
Bytes EncodeText(std::string_view text);
Result<std::string> DecodeText(ByteView payload);

// "exit-status".
Bytes EncodeUint32(uint32_t v);
Result<uint32_t> DecodeUint32(ByteView payload);

// "exit-signal": the signal name (without "SIG") and whether core was dumped.
struct ExitSignal {
  std::string signal;
  bool core_dumped = false;
  std::string message;
};
Result<ExitSignal> DecodeExitSignal(ByteView payload);

}  // namespace halvern::ssh
