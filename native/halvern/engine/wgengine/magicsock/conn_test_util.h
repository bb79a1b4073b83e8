// File: wgengine/magicsock/conn_test_util.h
//
// Network-map nodes and socket options for the magic socket's tests.
#pragma once

#include <memory>
#include <string_view>

#include "corvcfg/node.h"
#include "net/netmon/monitor.h"
#include "net/netns/netns.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "util/eventbus/eventbus.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::magicsock::testutil {

// A peer with node ID `id` and key `k`: with a fresh disco key when `disco`,
// as a WireGuard-only peer at 192.0.2.7:51820 when `wireguard_only`.
inline corvcfg::NodeView Node(int64_t id, const key::NodePublic& k, bool disco,
                              std::string_view addr = "100.64.0.9/32", bool wireguard_only = false) {
  corvcfg::Node n;
  n.ID = id;
  n.Key = k;
  if (disco) n.DiscoKey = key::NewDisco().Public();
  n.Addresses = wire::List<netip::Prefix>{netip::MustParsePrefix(addr)};
  n.IsWireGuardOnly = wireguard_only;
  if (wireguard_only) n.Endpoints = wire::List<netip::AddrPort>{netip::MustParseAddrPort("192.0.2.7:51820")};
  return corvcfg::NodeView(std::move(n));
}

// Options for a socket on loopback: the sockets stay off the uplink.
inline Options LoopbackOptions(std::shared_ptr<eventbus::Bus> bus) {
  netns::SetDisableBindConnToInterface(logger::Discard, true);
  Options o;
  o.EventBus = std::move(bus);
  o.Logf = logger::Discard;
  o.NetMon = netmon::Monitor::NewStatic();
  return o;
}

}  // namespace halvern::magicsock::testutil
