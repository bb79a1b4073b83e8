// File: net/dnsmessage/message.h
//
// The records of a DNS message (RFC 1035, OPT from RFC 6891) and the errors
// the parser and builder report. Parser (parser.h) reads them from the wire,
// Builder (builder.h) writes them.
//
// Names are their dotted text with the trailing dot ("www.example.com.",
// the root is "."), letter case kept as on the wire. A label holding a dot
// byte has no such text and is refused. Bodies of types this package does
// not know travel as raw bytes (UnknownResource).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace halvern::dnsmessage {

enum class Type : uint16_t {
  A = 1,
  NS = 2,
  CNAME = 5,
  SOA = 6,
  PTR = 12,
  MX = 15,
  TXT = 16,
  AAAA = 28,
  SRV = 33,
  OPT = 41,
  ALL = 255,
};

enum class Class : uint16_t {
  INET = 1,
  CHAOS = 3,
  ANY = 255,
};

enum class RCode : uint8_t {
  Success = 0,
  FormatError = 1,
  ServerFailure = 2,
  NameError = 3,
  NotImplemented = 4,
  Refused = 5,
};

// Wire limits.
inline constexpr size_t kHeaderLen = 12;
inline constexpr size_t kMaxNameLen = 255;  // wire bytes, the final zero included
inline constexpr size_t kMaxLabelLen = 63;
inline constexpr size_t kMaxStringLen = 255;  // one TXT character-string
// The largest message: what the 2-byte length of DNS over TCP can carry.
inline constexpr size_t kMaxMessageLen = 65535;
// Compression pointers a parsed name may follow (each must point before the
// one followed last, so a loop cannot form; this bounds long chains).
inline constexpr int kMaxPointers = 32;

struct Header {
  uint16_t ID = 0;
  bool Response = false;
  uint8_t OpCode = 0;  // 4 bits
  bool Authoritative = false;
  bool Truncated = false;
  bool RecursionDesired = false;
  bool RecursionAvailable = false;
  bool AuthenticData = false;
  bool CheckingDisabled = false;
  dnsmessage::RCode RCode = dnsmessage::RCode::Success;  // 4 bits

  bool operator==(const Header&) const = default;
};

// A default Question is the zero question (type and class 0): what a
// failed query without a readable question answers with.
struct Question {
  std::string Name;
  dnsmessage::Type Type{};
  dnsmessage::Class Class{};

  bool operator==(const Question&) const = default;
};

// For OPT records, Class is the sender's UDP payload size and TTL holds the
// extended code, version and flags (RFC 6891 6.1.3).
struct ResourceHeader {
  std::string Name;
  dnsmessage::Type Type = dnsmessage::Type::A;
  dnsmessage::Class Class = dnsmessage::Class::INET;
  uint32_t TTL = 0;
  // The body's length: read by the parser, ignored and computed by the builder.
  uint16_t Length = 0;

  // Length is left out: it depends on how the body's names were compressed.
  bool operator==(const ResourceHeader& o) const {
    return Name == o.Name && Type == o.Type && Class == o.Class && TTL == o.TTL;
  }
};

struct AResource {
  std::array<uint8_t, 4> A{};
  bool operator==(const AResource&) const = default;
};
struct AAAAResource {
  std::array<uint8_t, 16> AAAA{};
  bool operator==(const AAAAResource&) const = default;
};
struct CNAMEResource {
  std::string CNAME;
  bool operator==(const CNAMEResource&) const = default;
};
struct NSResource {
  std::string NS;
  bool operator==(const NSResource&) const = default;
};
struct PTRResource {
  std::string PTR;
  bool operator==(const PTRResource&) const = default;
};
// One or more character-strings of at most 255 bytes each.
struct TXTResource {
  std::vector<std::string> TXT;
  bool operator==(const TXTResource&) const = default;
};
// The target is never compressed when building (RFC 2782).
struct SRVResource {
  uint16_t Priority = 0;
  uint16_t Weight = 0;
  uint16_t Port = 0;
  std::string Target;
  bool operator==(const SRVResource&) const = default;
};
struct SOAResource {
  std::string NS;
  std::string MBox;
  uint32_t Serial = 0;
  uint32_t Refresh = 0;
  uint32_t Retry = 0;
  uint32_t Expire = 0;
  uint32_t MinTTL = 0;
  bool operator==(const SOAResource&) const = default;
};
struct Option {
  uint16_t Code = 0;
  std::vector<uint8_t> Data;
  bool operator==(const Option&) const = default;
};
struct OPTResource {
  std::vector<Option> Options;
  bool operator==(const OPTResource&) const = default;
};
// The body of any other type, as the bytes on the wire.
struct UnknownResource {
  std::vector<uint8_t> Data;
  bool operator==(const UnknownResource&) const = default;
};

using ResourceBody = std::variant<AResource, AAAAResource, CNAMEResource, NSResource, PTRResource, TXTResource,
                                  SRVResource, SOAResource, OPTResource, UnknownResource>;

// The type a body is written as; UnknownResource has none of its own.
Type BodyType(const ResourceBody& body);

struct Resource {
  ResourceHeader Header;
  ResourceBody Body;

  bool operator==(const Resource&) const = default;
};

struct Message {
  dnsmessage::Header Header;
  std::vector<dnsmessage::Question> Questions;
  std::vector<Resource> Answers;
  std::vector<Resource> Authorities;
  std::vector<Resource> Additionals;

  bool operator==(const Message&) const = default;

  // Reads a whole message.
  static Result<Message> Parse(std::span<const uint8_t> msg);
  // Writes the whole message; the record types come from the bodies (an
  // UnknownResource keeps its header's type).
  Result<std::vector<uint8_t>> Build(bool compress) const;
};

// "end of section": the section being read holds no further entry. Compare
// with Is; every other parse error means the message is malformed.
const Error& ErrSectionDone();
// "name too long": a name's wire form exceeds 255 bytes.
const Error& ErrNameTooLong();

}  // namespace halvern::dnsmessage
