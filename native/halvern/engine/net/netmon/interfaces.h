// File: net/netmon/interfaces.h
//
// The machine's interfaces as the engine sees them: listing them with their
// addresses (one rtnetlink link dump and one address dump), walking them,
// deciding which ones count (the name filter and the mesh's own interface),
// and choosing the machine's own endpoint addresses.
//
// The name filter keeps its Linux form: where a family of interfaces is a
// kind of link rather than a name prefix (tunnels), the link's kind from
// rtnetlink decides, so the engine's TUN may carry any name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/netip/netip.h"

namespace halvern::netmon {

// The operating system's record of one interface.
struct OSInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hwaddr;
  uint32_t flags = 0;  // IFF_*
  std::string kind;    // the link kind ("tun", "wireguard", "veth", ...); empty for none
  std::vector<netip::Prefix> addrs;  // as the kernel reported them
};

// "up|broadcast|loopback|pointtopoint|multicast|running" for the set flags;
// "0" for none.
std::string FlagsString(uint32_t flags);
// "aa:bb:cc:dd:ee:ff"; empty for none.
std::string HardwareAddrString(const std::vector<uint8_t>& hw);

struct Interface {
  // The OS record; absent for interfaces described by AltAddrs only.
  std::shared_ptr<const OSInterface> Interface;
  // When present (even empty) it replaces the OS's addresses.
  std::optional<std::vector<netip::Prefix>> AltAddrs;
  std::string Desc;

  std::string Name() const { return Interface ? Interface->name : std::string(); }
  int Index() const { return Interface ? Interface->index : 0; }
  // Administratively up with a carrier.
  bool IsUp() const;
  bool IsLoopback() const;
  std::vector<netip::Prefix> Addrs() const;
  bool Equal(const netmon::Interface& o) const;
};

using InterfaceList = std::vector<Interface>;

using InterfaceFunc = std::function<void(const Interface&, const std::vector<netip::Prefix>&)>;
using InterfaceAddrFunc = std::function<void(const Interface&, const netip::Prefix&)>;

// The interfaces in the kernel's order, each with its OS record.
Result<InterfaceList> GetInterfaceList();

// Calls f once per interface with its addresses sorted by address.
void ForeachInterface(const InterfaceList& ifs, const InterfaceFunc& f);
Error ForeachInterface(const InterfaceFunc& f);
// Calls f once per address, in the kernel's order.
void ForeachInterfaceAddress(const InterfaceList& ifs, const InterfaceAddrFunc& f);
Error ForeachInterfaceAddress(const InterfaceAddrFunc& f);

// Tunnel links: the kinds the mesh's own interface can be.
bool IsTunnelKind(const std::string& kind);
// The name filter: false for loopback, tunnels and the other names that
// never carry the machine's own traffic.
bool IsInterestingName(const std::string& name, const std::string& kind);
// Whether an interface counts for address-family and change detection.
bool IsInterestingInterface(const Interface& iface, const std::vector<netip::Prefix>& prefixes);
// Whether an interface is the mesh's own.
bool IsCorvaneInterface(const Interface& iface, const std::vector<netip::Prefix>& prefixes);

// Usable addresses for the engine's own endpoints.
bool IsUsableV4(const netip::Addr& ip);
bool IsUsableV6(const netip::Addr& ip);

struct LocalAddrs {
  std::vector<netip::Addr> regular;
  std::vector<netip::Addr> loopback;
};
LocalAddrs LocalAddressesOf(const InterfaceList& ifs, bool force_all_ipv6);
Result<LocalAddrs> LocalAddresses();

// Whether an up interface other than the mesh's holds an address in
// 100.64.0.0/10.
bool HasCGNATInterface(const InterfaceList& ifs);

// The mesh interface record is never set in this system: both fail.
Result<std::string> CorvaneInterfaceName();
Result<int> CorvaneInterfaceIndex();

}  // namespace halvern::netmon
