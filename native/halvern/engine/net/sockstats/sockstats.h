// File: net/sockstats/sockstats.h
//
// Labels naming the component that opened a socket, for socket statistics.
#pragma once

#include <cstdint>
#include <string>

namespace halvern::sockstats {

enum class Label : uint8_t {
  ControlClientAuto = 0,
  ControlClientDialer = 1,
  ZUZUHTTPClient = 2,
  LogtailLogger = 3,
  DNSForwarderDoH = 4,
  DNSForwarderUDP = 5,
  NetcheckClient = 6,
  PortmapperClient = 7,
  MagicsockConnUDP4 = 8,
  MagicsockConnUDP6 = 9,
  NetlogLogger = 10,
  SockstatlogLogger = 11,
  DNSForwarderTCP = 12,
};

// The label's name; "Label(<n>)" for a value without one.
std::string LabelString(Label l);

}  // namespace halvern::sockstats
