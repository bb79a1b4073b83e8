/*
 * Turns SFTP packets into bytes and back. PacketWriter appends fields behind a length slot that
 * Finish fills in; Decoder takes fields off in the same order, and after its first short read the
 * rest come out as zero values. A caller can therefore decode a whole structure and test ok() once
 * at the end, as DecodeAttrs does.
 */
#include "platform/sftp/wire.h"

#include <sys/stat.h>

#include "base/sprintf.h"

namespace halvern::sftp {

std::string_view StatusText(StatusCode code) {
  switch (code) {
    case StatusCode::kOk:
      return "Success";
    case StatusCode::kEOF:
      return "End of file";
    case StatusCode::kNoSuchFile:
      return "No such file";
    case StatusCode::kPermissionDenied:
      return "Permission denied";
    case StatusCode::kFailure:
      return "Failure";
    case StatusCode::kBadMessage:
      return "Bad message";
    case StatusCode::kNoConnection:
      return "No connection";
    case StatusCode::kConnectionLost:
      return "Connection lost";
    case StatusCode::kOpUnsupported:
      return "Operation unsupported";
  }
  return "Unknown status";
}

// Without the permissions flag the file type is unknown, so all three tests answer false.
bool Attrs::IsDir() const { return (flags & kAttrPermissions) != 0 && S_ISDIR(permissions); }
bool Attrs::IsRegular() const { return (flags & kAttrPermissions) != 0 && S_ISREG(permissions); }
bool Attrs::IsSymlink() const { return (flags & kAttrPermissions) != 0 && S_ISLNK(permissions); }

PacketWriter::PacketWriter(PacketType type) {
  // Reserves the four length bytes that Finish overwrites; the type byte lands at offset 4.
  w_.Uint32(0);
  w_.Byte(static_cast<uint8_t>(type));
}

PacketWriter::PacketWriter(PacketType type, uint32_t id) : PacketWriter(type) { U32(id); }

PacketWriter& PacketWriter::U8(uint8_t v) {
  w_.Byte(v);
  return *this;
}

PacketWriter& PacketWriter::U32(uint32_t v) {
  w_.Uint32(v);
  return *this;
}

PacketWriter& PacketWriter::U64(uint64_t v) {
  w_.Uint64(v);
  return *this;
}

PacketWriter& PacketWriter::String(std::string_view s) {
  w_.String(s);
  return *this;
}

PacketWriter& PacketWriter::String(ByteView b) {
  w_.String(b);
  return *this;
}

PacketWriter& PacketWriter::Attributes(const Attrs& a) {
  // The extended flag follows the list, not the caller: set with no pairs it is cleared, and pairs
  // without it set it.
  uint32_t flags = a.flags & ~kAttrExtended;
  if (!a.extended.empty()) flags |= kAttrExtended;
  U32(flags);
  if (flags & kAttrSize) U64(a.size);
  if (flags & kAttrUidGid) U32(a.uid).U32(a.gid);
  if (flags & kAttrPermissions) U32(a.permissions);
  if (flags & kAttrAcModTime) U32(a.atime).U32(a.mtime);
  if (flags & kAttrExtended) {
    U32(static_cast<uint32_t>(a.extended.size()));
    for (const auto& [type, data] : a.extended) String(type).String(data);
  }
  return *this;
}

PacketWriter& PacketWriter::Name(const NameEntry& e) { return String(e.name).String(e.long_name).Attributes(e.attrs); }

Bytes PacketWriter::Finish() {
  Bytes b = std::move(w_).bytes();
  w_ = ssh::Writer();
  // The length leaves out its own four bytes: a packet of just type and id is 9 bytes long and
  // stores 5.
  ssh::StoreUint32(b.data(), static_cast<uint32_t>(b.size() - 4));
  return b;
}

// Once ok_ is false the reader is not asked again, so a smaller field that would still fit cannot
// be read out of step after a larger one failed.
template <typename T>
T Decoder::Field(Result<T> (ssh::Reader::*read)()) {
  if (ok_) {
    Result<T> v = (r_.*read)();
    if (v.ok()) return *std::move(v);
  }
  ok_ = false;
  r_.Rest();
  return T{};
}

uint8_t Decoder::U8() { return Field(&ssh::Reader::Byte); }

uint32_t Decoder::U32() { return Field(&ssh::Reader::Uint32); }

uint64_t Decoder::U64() { return Field(&ssh::Reader::Uint64); }

ByteView Decoder::Bytes() { return Field(&ssh::Reader::String); }

std::string Decoder::String() { return Field(&ssh::Reader::Text); }

// An absent field takes no bytes, so the tests must run in the order Attributes writes them. If
// the flags themselves are cut short they read as 0 and every branch is skipped.
Attrs Decoder::Attributes() {
  Attrs a;
  a.flags = U32();
  if (a.flags & kAttrSize) a.size = U64();
  if (a.flags & kAttrUidGid) {
    a.uid = U32();
    a.gid = U32();
  }
  if (a.flags & kAttrPermissions) a.permissions = U32();
  if (a.flags & kAttrAcModTime) {
    a.atime = U32();
    a.mtime = U32();
  }
  if (a.flags & kAttrExtended) {
    const uint32_t count = U32();
    // Each pair takes at least its two length fields, so a count the body
    // cannot hold fails here rather than after a huge allocation.
    for (uint32_t i = 0; ok_ && i < count; i++) {
      std::string type = String();
      std::string data = String();
      // A pair cut short is dropped, and the loop then ends through ok_.
      if (ok_) a.extended.emplace_back(std::move(type), std::move(data));
    }
  }
  return a;
}

NameEntry Decoder::Name() {
  NameEntry e;
  e.name = String();
  e.long_name = String();
  e.attrs = Attributes();
  return e;
}

Result<Attrs> DecodeAttrs(ByteView body) {
  Decoder d(body);
  Attrs a = d.Attributes();
  if (!d.ok()) return Error::New("sftp: truncated attributes");
  if (!d.empty()) return Errorf("sftp: %d bytes after the attributes", d.remaining());
  return a;
}

Result<std::vector<NameEntry>> DecodeNames(ByteView body) {
  Decoder d(body);
  const uint32_t count = d.U32();
  std::vector<NameEntry> names;
  // Nothing is reserved from count, and the first short entry ends the loop, so a huge count costs
  // no more than the entries present.
  for (uint32_t i = 0; d.ok() && i < count; i++) {
    NameEntry e = d.Name();
    if (d.ok()) names.push_back(std::move(e));
  }
  if (!d.ok()) return Error::New("sftp: truncated name list");
  if (!d.empty()) return Errorf("sftp: %d bytes after the name list", d.remaining());
  return names;
}

}  // namespace halvern::sftp
