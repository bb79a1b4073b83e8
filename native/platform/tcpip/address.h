// File: platform/tcpip/address.h
//
// `IpAddress`: the stack's own compact address (4 or 16 bytes in network
// order, trivially copyable, no allocation), used on the packet path and in
// endpoint tables. `TransportId` names a transport endpoint by its four-tuple
// (local address and port, remote address and port), as seen from this stack.
// netip_conv.h converts to and from the engine's netip values.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

namespace halvern::tcpip {

class IpAddress {
 public:
  constexpr IpAddress() = default;  // none (neither family)
  static IpAddress V4(const uint8_t* b) {
    IpAddress a;
    std::memcpy(a.b_.data(), b, 4);
    a.len_ = 4;
    return a;
  }
  static IpAddress V4(uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3) {
    const uint8_t b[4] = {a0, a1, a2, a3};
    return V4(b);
  }
  static IpAddress V6(const uint8_t* b) {
    IpAddress a;
    std::memcpy(a.b_.data(), b, 16);
    a.len_ = 16;
    return a;
  }
  // 4 bytes: IPv4, 16 bytes: IPv6, otherwise none.
  static IpAddress FromBytes(std::span<const uint8_t> b) {
    if (b.size() == 4) return V4(b.data());
    if (b.size() == 16) return V6(b.data());
    return IpAddress();
  }
  static IpAddress AnyV4() {
    IpAddress a;
    a.len_ = 4;
    return a;
  }
  static IpAddress AnyV6() {
    IpAddress a;
    a.len_ = 16;
    return a;
  }
  // Parses dotted IPv4 or RFC 4291 IPv6 text; none on error.
  static IpAddress Parse(const std::string& s);

  bool IsValid() const { return len_ != 0; }
  bool Is4() const { return len_ == 4; }
  bool Is6() const { return len_ == 16; }
  size_t size() const { return len_; }
  const uint8_t* data() const { return b_.data(); }
  std::span<const uint8_t> bytes() const { return {b_.data(), len_}; }
  bool IsUnspecified() const {
    for (size_t i = 0; i < len_; ++i)
      if (b_[i] != 0) return false;
    return len_ != 0;
  }
  bool IsV4Mapped() const {
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return len_ == 16 && std::memcmp(b_.data(), kPrefix, 12) == 0;
  }
  IpAddress Unmap() const { return IsV4Mapped() ? V4(b_.data() + 12) : *this; }
  // Whether the first `bits` bits equal those of p.
  bool HasPrefix(const IpAddress& p, int bits) const;

  std::string String() const;

  friend bool operator==(const IpAddress& a, const IpAddress& b) {
    return a.len_ == b.len_ && std::memcmp(a.b_.data(), b.b_.data(), a.len_) == 0;
  }
  friend bool operator!=(const IpAddress& a, const IpAddress& b) { return !(a == b); }
  size_t Hash() const {
    uint64_t x, y;
    std::memcpy(&x, b_.data(), 8);
    std::memcpy(&y, b_.data() + 8, 8);
    return static_cast<size_t>((x * 0x9E3779B97F4A7C15ull) ^ (y + len_) * 0xC2B2AE3D27D4EB4Full);
  }

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

// A transport endpoint's four-tuple, local side first.
struct TransportId {
  uint16_t local_port = 0;
  IpAddress local_address;
  uint16_t remote_port = 0;
  IpAddress remote_address;

  friend bool operator==(const TransportId& a, const TransportId& b) {
    return a.local_port == b.local_port && a.remote_port == b.remote_port && a.local_address == b.local_address &&
           a.remote_address == b.remote_address;
  }
  size_t Hash() const {
    return local_address.Hash() * 31 + remote_address.Hash() * 17 + (size_t{local_port} << 16 | remote_port);
  }
  // "remote -> local" with IPv6 addresses in brackets.
  std::string String() const;
};

// Address and port text: "1.2.3.4:80", "[::1]:80".
std::string JoinHostPort(const IpAddress& a, uint16_t port);

}  // namespace halvern::tcpip

template <>
struct std::hash<halvern::tcpip::IpAddress> {
  size_t operator()(const halvern::tcpip::IpAddress& a) const { return a.Hash(); }
};
template <>
struct std::hash<halvern::tcpip::TransportId> {
  size_t operator()(const halvern::tcpip::TransportId& t) const { return t.Hash(); }
};
