#include "types/ipproto/ipproto.h"

namespace halvern::ipproto {

std::string Proto::String() const {
  switch (v_) {
    case 0: return "Unknown";
    case 1: return "ICMPv4";
    case 2: return "IGMP";
    case 6: return "TCP";
    case 17: return "UDP";
    case 33: return "DCCP";
    case 47: return "GRE";
    case 58: return "ICMPv6";
    case 99: return "QVMP";
    case 132: return "SCTP";
    case 255: return "Frag";
  }
  return "IPProto-" + std::to_string(v_);
}

}  // namespace halvern::ipproto
