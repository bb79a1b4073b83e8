// File: platform/ssh/wire.h
//
// The SSH-2 wire vocabulary: message numbers, reason and status codes, the
// algorithm names we speak, every size limit, and a bounds-checked reader and
// writer for the protocol's data types (byte, boolean, uint32, uint64, string,
// mpint, name-list). A reader checks each length against what is left before
// it reads; a short or malformed field is an error, never a read past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace halvern::ssh {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Message numbers.
enum Msg : uint8_t {
  kMsgDisconnect = 1,
  kMsgIgnore = 2,
  kMsgUnimplemented = 3,
  kMsgDebug = 4,
  kMsgServiceRequest = 5,
  kMsgServiceAccept = 6,
  kMsgExtInfo = 7,
  kMsgKexInit = 20,
  kMsgNewKeys = 21,
  kMsgKexEcdhInit = 30,
  kMsgKexEcdhReply = 31,
  kMsgUserauthRequest = 50,
  kMsgUserauthFailure = 51,
  kMsgUserauthSuccess = 52,
  kMsgUserauthBanner = 53,
  kMsgGlobalRequest = 80,
  kMsgRequestSuccess = 81,
  kMsgRequestFailure = 82,
  kMsgChannelOpen = 90,
  kMsgChannelOpenConfirmation = 91,
  kMsgChannelOpenFailure = 92,
  kMsgChannelWindowAdjust = 93,
  kMsgChannelData = 94,
  kMsgChannelExtendedData = 95,
  kMsgChannelEof = 96,
  kMsgChannelClose = 97,
  kMsgChannelRequest = 98,
  kMsgChannelSuccess = 99,
  kMsgChannelFailure = 100,
};

// Disconnect reason codes.
enum DisconnectReason : uint32_t {
  kDisconnectProtocolError = 2,
  kDisconnectKeyExchangeFailed = 3,
  kDisconnectMacError = 5,
  kDisconnectServiceNotAvailable = 7,
  kDisconnectHostKeyNotVerifiable = 9,
  kDisconnectByApplication = 11,
  kDisconnectTooManyConnections = 12,
  kDisconnectNoMoreAuthMethods = 14,
};

// Channel open failure reason codes.
enum OpenFailureReason : uint32_t {
  kOpenAdministrativelyProhibited = 1,
  kOpenConnectFailed = 2,
  kOpenUnknownChannelType = 3,
  kOpenResourceShortage = 4,
};

// The extended-data type of stderr.
inline constexpr uint32_t kExtendedDataStderr = 1;

// Limits.
inline constexpr size_t kMaxPacket = 256 * 1024;     // a whole binary packet
inline constexpr size_t kMaxPayload = kMaxPacket - 64;  // room for the framing and the largest padding
inline constexpr size_t kMaxVersionLine = 255;       // with its CR LF
inline constexpr size_t kMaxPreVersionBytes = 8192;  // lines a client skips before "SSH-"
inline constexpr uint32_t kChannelWindow = 2 * 1024 * 1024;
inline constexpr uint32_t kChannelMaxPacket = 32 * 1024;
inline constexpr int kMaxSessionsPerConn = 10;
// What a peer may send between our KEXINIT and its own, held until the
// exchange ends: more than a peer that honours our windows can have in flight
// (kMaxSessionsPerConn windows of kChannelWindow and their requests).
inline constexpr size_t kMaxHeldDuringRekey = 32 * 1024 * 1024;
// What a server holds for a peer beside its running sessions (budget.h):
// the environment pairs and pty request of one channel before it starts;
// everything of one connection, its unread channel data and re-key hold
// included (room for every window it may fill); everything of one source's
// connections to every SSH server in the process, no more than one
// connection's, so that one node leaves the others most of the process's;
// everything of every SSH server in the process.
inline constexpr size_t kMaxChannelHeld = 64 * 1024;
inline constexpr size_t kMaxConnectionHeld = 24 * 1024 * 1024;
inline constexpr size_t kMaxSourceHeld = kMaxConnectionHeld;
inline constexpr size_t kMaxProcessHeld = 64 * 1024 * 1024;
// A server closes a connection that has held no channel for this long
// since it was admitted or its last channel closed.
inline constexpr int kIdleWithoutChannelSeconds = 60;
// Sequence numbers must not wrap under one set of keys: past this many
// packets either way a new exchange starts.
inline constexpr uint32_t kRekeyPackets = uint32_t{1} << 31;
// "none" requests a client may make before it is disconnected.
inline constexpr int kMaxAuthAttempts = 10;

inline constexpr std::string_view kVersion = "SSH-2.0-Velmora_1";
inline constexpr std::string_view kServiceUserauth = "ssh-userauth";
inline constexpr std::string_view kServiceConnection = "ssh-connection";

// Algorithm names, in our order of preference.
inline constexpr std::string_view kKexCurve25519 = "curve25519-sha256";
inline constexpr std::string_view kKexCurve25519Libssh = "curve25519-sha256@libssh.org";
inline constexpr std::string_view kKexStrictClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kKexStrictServer = "kex-strict-s-v00@openssh.com";
inline constexpr std::string_view kExtInfoClient = "ext-info-c";
inline constexpr std::string_view kHostKeyEd25519 = "ssh-ed25519";
inline constexpr std::string_view kHostKeyRsaSha512 = "rsa-sha2-512";
inline constexpr std::string_view kHostKeyRsaSha256 = "rsa-sha2-256";
inline constexpr std::string_view kCipherChacha20Poly1305 = "chacha20-poly1305@openssh.com";
inline constexpr std::string_view kCipherAes128Gcm = "aes128-gcm@openssh.com";
inline constexpr std::string_view kCipherAes256Gcm = "aes256-gcm@openssh.com";
inline constexpr std::string_view kCipherAes128Ctr = "aes128-ctr";
inline constexpr std::string_view kCipherAes256Ctr = "aes256-ctr";
inline constexpr std::string_view kMacHmacSha256Etm = "hmac-sha2-256-etm@openssh.com";
inline constexpr std::string_view kMacHmacSha512Etm = "hmac-sha2-512-etm@openssh.com";
inline constexpr std::string_view kMacHmacSha256 = "hmac-sha2-256";
inline constexpr std::string_view kMacHmacSha512 = "hmac-sha2-512";
inline constexpr std::string_view kCompressionNone = "none";
inline constexpr std::string_view kAuthNone = "none";
// The key blob's type of both RSA signature algorithms.
inline constexpr std::string_view kKeyTypeRsa = "ssh-rsa";

// Big-endian fixed-width integers at a known position.
inline uint32_t LoadUint32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void StoreUint32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void StoreUint64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// Appends SSH data types to a buffer.
class Writer {
 public:
  Writer() = default;
  explicit Writer(uint8_t msg) { Byte(msg); }

  Writer& Byte(uint8_t v);
  Writer& Bool(bool v) { return Byte(v ? 1 : 0); }
  Writer& Uint32(uint32_t v);
  Writer& Uint64(uint64_t v);
  Writer& String(ByteView v);
  Writer& String(std::string_view v);
  // A big-endian two's-complement integer, as RFC 4251 section 5 writes it.
  Writer& Mpint(ByteView magnitude);
  Writer& NameList(const std::vector<std::string>& names);
  Writer& Raw(ByteView v);

  const Bytes& bytes() const& { return buf_; }
  Bytes&& bytes() && { return std::move(buf_); }

 private:
  Bytes buf_;
};

// Reads SSH data types from a buffer it does not own; every read checks that
// the field is there in full. Errors name the field's type and read
// "ssh: short <type>".
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  Result<uint8_t> Byte();
  Result<bool> Bool();
  Result<uint32_t> Uint32();
  Result<uint64_t> Uint64();
  // A view into the reader's buffer, valid as long as it is.
  Result<ByteView> String();
  Result<std::string> Text();
  Result<ByteView> Mpint();
  Result<std::vector<std::string>> NameList();
  // Everything not read yet.
  ByteView Rest();

  size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return remaining() == 0; }

 private:
  ByteView data_;
  size_t pos_ = 0;
};

}  // namespace halvern::ssh
