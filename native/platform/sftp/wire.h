// File: platform/sftp/wire.h
//
// The SFTP version 3 wire vocabulary: packet types, status codes, attribute
// and open flags, the OpenSSH extensions we speak, every size limit, and a
// packet builder and a bounds-checked reader for the protocol's data types.
//
// A packet on the stream is a uint32 length followed by that many bytes: the
// type, for every type but INIT and VERSION a uint32 request id, then the
// fields. `Decoder` checks each length against what is left before it reads;
// a short field makes it fail for good (`ok()` false), never read past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/ssh/wire.h"

namespace halvern::sftp {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint32_t kProtocolVersion = 3;

enum class PacketType : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kSymlink = 20,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

enum class StatusCode : uint32_t {
  kOk = 0,
  kEOF = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

// The text OpenSSH gives each code ("Permission denied", ...).
std::string_view StatusText(StatusCode code);

// Attribute flags.
inline constexpr uint32_t kAttrSize = 0x00000001;
inline constexpr uint32_t kAttrUidGid = 0x00000002;
inline constexpr uint32_t kAttrPermissions = 0x00000004;
inline constexpr uint32_t kAttrAcModTime = 0x00000008;
inline constexpr uint32_t kAttrExtended = 0x80000000;

// Open flags (pflags of OPEN).
inline constexpr uint32_t kOpenRead = 0x00000001;
inline constexpr uint32_t kOpenWrite = 0x00000002;
inline constexpr uint32_t kOpenAppend = 0x00000004;
inline constexpr uint32_t kOpenCreate = 0x00000008;
inline constexpr uint32_t kOpenTruncate = 0x00000010;
inline constexpr uint32_t kOpenExclusive = 0x00000020;

// Extensions, each announced with version "1" but statvfs, whose "2" is
// what OpenSSH's client asks for.
inline constexpr std::string_view kExtPosixRename = "posix-rename@openssh.com";
inline constexpr std::string_view kExtHardlink = "hardlink@openssh.com";
inline constexpr std::string_view kExtFsync = "fsync@openssh.com";
inline constexpr std::string_view kExtLimits = "limits@openssh.com";
inline constexpr std::string_view kExtStatVfs = "statvfs@openssh.com";
// The f_flag bit of a statvfs@openssh.com answer for a read-only file system.
inline constexpr uint64_t kStatVfsReadOnly = 0x1;
inline constexpr uint64_t kStatVfsNoSuid = 0x2;

// Limits. A packet's length (the bytes after its length field) is at most
// kMaxPacket; one READ answers and one WRITE carries at most kMaxReadWrite
// bytes, which leaves room for the headers; a session holds at most
// kMaxHandles open files and folders.
inline constexpr uint32_t kMaxPacket = 262144;
inline constexpr uint32_t kMaxReadWrite = 261120;
inline constexpr uint32_t kMaxHandles = 256;
// Entries per READDIR answer.
inline constexpr size_t kReadDirBatch = 100;
// The transfer size of a server that does not tell its limits.
inline constexpr uint32_t kDefaultTransferSize = 32768;

// File attributes; a field is meaningful only when its flag is set.
struct Attrs {
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t permissions = 0;  // type and mode bits, as st_mode
  uint32_t atime = 0;
  uint32_t mtime = 0;
  std::vector<std::pair<std::string, std::string>> extended;

  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
};

// One entry of a NAME answer.
struct NameEntry {
  std::string name;
  std::string long_name;
  Attrs attrs;
};

// A statvfs@openssh.com answer.
struct FsStats {
  uint64_t block_size = 0, fragment_size = 0;
  uint64_t blocks = 0, blocks_free = 0, blocks_avail = 0;  // in fragments
  uint64_t files = 0, files_free = 0, files_avail = 0;
  uint64_t fsid = 0, flags = 0, name_max = 0;
  bool read_only() const { return (flags & kStatVfsReadOnly) != 0; }
};

// Builds one packet: the length field is filled in by `Finish`. The data types
// are SSH's own, so the SSH writer lays them down.
class PacketWriter {
 public:
  // INIT and VERSION: no request id follows the type.
  explicit PacketWriter(PacketType type);
  PacketWriter(PacketType type, uint32_t id);

  PacketWriter& U8(uint8_t v);
  PacketWriter& U32(uint32_t v);
  PacketWriter& U64(uint64_t v);
  PacketWriter& String(std::string_view s);
  PacketWriter& String(ByteView b);
  PacketWriter& Attributes(const Attrs& a);
  PacketWriter& Name(const NameEntry& e);

  // The framed packet, ready to write; the writer is left empty.
  Bytes Finish();

 private:
  ssh::Writer w_;
};

// Reads fields off a packet body; after any short field `ok()` is false and
// every later read yields zero values.
class Decoder {
 public:
  explicit Decoder(ByteView b) : r_(b) {}

  uint8_t U8();
  uint32_t U32();
  uint64_t U64();
  // A string's bytes, viewing the packet.
  ByteView Bytes();
  std::string String();
  Attrs Attributes();
  NameEntry Name();

  bool ok() const { return ok_; }
  bool empty() const { return r_.empty(); }
  size_t remaining() const { return r_.remaining(); }

 private:
  // The one place a reader's error becomes the decoder's lasting failure.
  template <typename T>
  T Field(Result<T> (ssh::Reader::*read)());

  ssh::Reader r_;
  bool ok_ = true;
};

// Decodes a whole ATTRS body or the entries of a NAME body (after the id);
// an error for a short body or bytes left over.
Result<Attrs> DecodeAttrs(ByteView body);
Result<std::vector<NameEntry>> DecodeNames(ByteView body);

}  // namespace halvern::sftp
