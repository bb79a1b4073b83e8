#include "platform/tcpip/address.h"

#include <arpa/inet.h>

namespace halvern::tcpip {

IpAddress IpAddress::Parse(const std::string& s) {
  uint8_t b[16];
  if (inet_pton(AF_INET, s.c_str(), b) == 1) return V4(b);
  if (inet_pton(AF_INET6, s.c_str(), b) == 1) return V6(b);
  return IpAddress();
}

bool IpAddress::HasPrefix(const IpAddress& p, int bits) const {
  if (p.len_ != len_ || bits < 0 || bits > len_ * 8) return false;
  const int full = bits / 8;
  if (std::memcmp(b_.data(), p.b_.data(), full) != 0) return false;
  const int rem = bits % 8;
  if (rem == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rem));
  return (b_[full] & mask) == (p.b_[full] & mask);
}

std::string IpAddress::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (len_ == 4) return inet_ntop(AF_INET, b_.data(), buf, sizeof buf);
  if (len_ == 16) return inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  return "invalid IP";
}

std::string JoinHostPort(const IpAddress& a, uint16_t port) {
  if (a.Is6()) return "[" + a.String() + "]:" + std::to_string(port);
  return a.String() + ":" + std::to_string(port);
}

std::string TransportId::String() const {
  return JoinHostPort(remote_address, remote_port) + " -> " + JoinHostPort(local_address, local_port);
}

}  // namespace halvern::tcpip
