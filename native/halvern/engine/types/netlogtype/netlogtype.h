// File: types/netlogtype/netlogtype.h
//
// The records of network flow logs and their JSON form: one `Message` per
// record of about five seconds, with this node, the nodes it talked to and
// the counted connections by kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"
#include "net/netip/netip.h"
#include "types/ipproto/ipproto.h"

namespace halvern::netlogtype {

struct Node {
  std::string NodeID;
  std::string Name;
  std::vector<netip::Addr> Addresses;
  std::string OS;
  std::string User;
  std::vector<std::string> Tags;

  bool IsZero() const { return NodeID.empty() && Name.empty() && Addresses.empty() && OS.empty() && User.empty() && Tags.empty(); }
  bool operator==(const Node&) const = default;
};

struct Connection {
  ipproto::Proto Proto;
  netip::AddrPort Src;
  netip::AddrPort Dst;

  bool IsZero() const { return static_cast<uint8_t>(Proto) == 0 && !Src.IsValid() && !Dst.IsValid(); }
  bool operator==(const Connection&) const = default;
  // Source, then destination (family, address, port), then protocol.
  bool operator<(const Connection& o) const;
};

struct Counts {
  uint64_t TxPackets = 0;
  uint64_t TxBytes = 0;
  uint64_t RxPackets = 0;
  uint64_t RxBytes = 0;

  bool IsZero() const { return TxPackets == 0 && TxBytes == 0 && RxPackets == 0 && RxBytes == 0; }
  Counts& operator+=(const Counts& o) {
    TxPackets += o.TxPackets;
    TxBytes += o.TxBytes;
    RxPackets += o.RxPackets;
    RxBytes += o.RxBytes;
    return *this;
  }
  bool operator==(const Counts&) const = default;
};

// Written as one flat object: the connection's keys, then the counts'.
struct ConnectionCounts {
  netlogtype::Connection Connection;
  netlogtype::Counts Counts;
  bool operator==(const ConnectionCounts&) const = default;
};

struct Message {
  std::string NodeID;
  Time Start;
  Time End;
  Node SrcNode;
  std::vector<Node> DstNodes;
  std::vector<ConnectionCounts> VirtualTraffic;
  std::vector<ConnectionCounts> SubnetTraffic;
  std::vector<ConnectionCounts> ExitTraffic;
  std::vector<ConnectionCounts> PhysicalTraffic;
};

std::string MarshalJSON(const Node& n);
std::string MarshalJSON(const ConnectionCounts& c);
// Texts that are not valid UTF-8 are written with replacement characters.
std::string MarshalJSON(const Message& m);

}  // namespace halvern::netlogtype
