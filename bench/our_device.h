// Our WireGuard device as a side program of a bench, one per namespace:
//   <bench> --device --ifname NAME --private-key-file PATH --listen-port N
//           --peer HEX --endpoint IP:PORT --allowed-ip PREFIX
#pragma once

#include <signal.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "tunnel_pair.h"
#include "platform/wireguard/device.h"
#include "platform/wireguard/linux_tun.h"
#include "platform/wireguard/udp_bind.h"
#include "platform/wireguard/wgtest/key_text.h"

namespace halvern::bench {

namespace wg = halvern::wireguard;

// The flags of a --device side program. A bench's own device may take
// --bind KIND as well.
struct DeviceFlags {
  std::string ifname, endpoint, allowed, bind;
  int port = 0;
  std::string key_hex;  // the private key as the key file holds it
  wg::Key priv{}, peer{};
};

// False when either key is not one in hex.
inline bool ParseDeviceFlags(int argc, char** argv, DeviceFlags* d) {
  std::string key_file, peer;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string f = argv[i], v = argv[i + 1];
    if (f == "--ifname") d->ifname = v;
    else if (f == "--private-key-file") key_file = v;
    else if (f == "--listen-port") d->port = std::stoi(v);
    else if (f == "--peer") peer = v;
    else if (f == "--endpoint") d->endpoint = v;
    else if (f == "--allowed-ip") d->allowed = v;
    else if (f == "--bind") d->bind = v;
  }
  std::ifstream(key_file) >> d->key_hex;
  return wg::KeyFromHex(d->key_hex, &d->priv) && wg::KeyFromHex(peer, &d->peer);
}

// --device: hosts our device in the current namespace until SIGTERM.
inline int RunOurDevice(int argc, char** argv, int mtu) {
  DeviceFlags d;
  if (!ParseDeviceFlags(argc, argv, &d)) {
    std::cerr << "bad key\n";
    return 2;
  }
  sigset_t set = BlockStopSignals();

  auto tun = wg::LinuxTun::Create(d.ifname, mtu);
  if (!tun.ok()) {
    std::cerr << tun.error().Message() << "\n";
    return 1;
  }
  auto bind = std::make_shared<wg::UdpBind>();
  auto dev = wg::Device::New(*tun, bind, wg::DeviceLogger{});
  if (Error err = dev->SetPrivateKey(d.priv)) return 1;
  dev->SetListenPort(uint16_t(d.port));
  auto p = dev->NewPeer(d.peer);
  if (!p.ok()) return 1;
  (*p)->SetAllowedIPs({netip::MustParsePrefix(d.allowed)});
  if (!d.endpoint.empty()) {
    auto ep = bind->ParseEndpoint(d.endpoint);
    if (!ep.ok()) return 1;
    (*p)->SetEndpoint(*ep);
  }
  if (Error err = dev->Up()) {
    std::cerr << err.Message() << "\n";
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  dev->Close();
  return 0;
}

}  // namespace halvern::bench
