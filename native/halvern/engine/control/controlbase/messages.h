// File: control/controlbase/messages.h
//
// The wire layout of the control channel: the two handshake messages of the
// Noise IK exchange, the server's refusal, and the transport records. All
// multi-byte integers are big-endian.
//
//   initiation (client -> server, 101 bytes)
//     0   2  protocol version
//     2   1  type 1
//     3   2  length of the rest: 96
//     5  32  client ephemeral public key
//    37  48  client machine public key, sealed (32 + 16-byte tag)
//    85  16  tag of the empty payload
//
//   response (server -> client, 51 bytes)      refusal (server -> client)
//     0   1  type 2                              0  1  type 3
//     1   2  length of the rest: 48              1  2  length L of the text
//     3  32  server ephemeral public key         3  L  text
//    35  16  tag of the empty payload
//
//   record (both directions, at most 4096 bytes)
//     0   1  type 4
//     1   2  length L of the ciphertext (16..4093)
//     3   L  ChaCha20-Poly1305 of the plaintext, with its tag; no associated
//            data; nonce 4 zero bytes then the direction's 64-bit counter
//
// The initiation starts with the version (a 5-byte header); the response,
// the refusal and the records start with the type (a 3-byte header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvern::controlbase {

inline constexpr std::string_view kProtocolName = "Noise_IK_25519_ChaChaPoly_BLAKE2s";

inline constexpr uint8_t kMsgTypeInitiation = 1;
inline constexpr uint8_t kMsgTypeResponse = 2;
inline constexpr uint8_t kMsgTypeError = 3;
inline constexpr uint8_t kMsgTypeRecord = 4;

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kTagSize = 16;

inline constexpr size_t kInitiationHeaderSize = 5;
inline constexpr size_t kInitiationSize = kInitiationHeaderSize + kKeySize + (kKeySize + kTagSize) + kTagSize;
static_assert(kInitiationSize == 101);
inline constexpr size_t kInitiationEphemeralOffset = 5;
inline constexpr size_t kInitiationMachineKeyOffset = 37;
inline constexpr size_t kInitiationPayloadTagOffset = 85;

// The response, the refusal and the records share this header.
inline constexpr size_t kHeaderSize = 3;
inline constexpr size_t kResponseSize = kHeaderSize + kKeySize + kTagSize;
static_assert(kResponseSize == 51);

// A whole record, header included.
inline constexpr size_t kMaxMessageSize = 4096;
// The plaintext one record carries at most (4096 - 3 - 16).
inline constexpr size_t kMaxPlaintextSize = kMaxMessageSize - kHeaderSize - kTagSize;
static_assert(kMaxPlaintextSize == 4077);

// The lowest protocol version `Server` accepts by default; the version is
// the client's capability version and 0 is never sent.
inline constexpr uint16_t kMinProtocolVersion = 1;

// The refusal texts of `Server`.
inline constexpr std::string_view kRefuseVersion = "unsupported protocol version";
inline constexpr std::string_view kRefuseHandshake = "invalid handshake";

// "Corvane Control Protocol v" and the version in decimal.
std::string protocolVersionPrologue(uint16_t version);

// "cipher exhausted, no more nonces available for current key": a
// direction's counter reached its last value; the direction stays unusable.
const Error& errCipherExhausted();

// "chacha20poly1305: message authentication failed"
const Error& ErrMessageAuthentication();

// An incoming record would be larger than kMaxMessageSize.
class errReadTooBig final : public ErrorImpl {
 public:
  explicit errReadTooBig(size_t requested) : requested(requested) {}
  // "requested read of %d bytes exceeds max allowed Noise frame size"
  std::string Message() const override;
  const size_t requested;
};

// The underlying write of a record failed: the peer's receive counter and
// ours no longer agree. Unwraps to the write's error.
class errPartialWrite final : public ErrorImpl {
 public:
  explicit errPartialWrite(Error err) : err(std::move(err)) {}
  // "cipher state desynchronized due to partial write (%v)"
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {err}; }
  const Error err;
};

}  // namespace halvern::controlbase
