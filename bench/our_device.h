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

// --device: hosts our device in the current namespace until SIGTERM.
inline int RunOurDevice(int argc, char** argv, int mtu) {
  std::string ifname, key_file, peer, endpoint, allowed;
  int port = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string f = argv[i], v = argv[i + 1];
    if (f == "--ifname") ifname = v;
    else if (f == "--private-key-file") key_file = v;
    else if (f == "--listen-port") port = std::stoi(v);
    else if (f == "--peer") peer = v;
    else if (f == "--endpoint") endpoint = v;
    else if (f == "--allowed-ip") allowed = v;
  }
  std::string key_hex;
  std::ifstream(key_file) >> key_hex;
  wg::Key priv_key{}, peer_key_value{};
  if (!wg::KeyFromHex(key_hex, &priv_key) || !wg::KeyFromHex(peer, &peer_key_value)) {
    std::cerr << "bad key\n";
    return 2;
  }
  sigset_t set = BlockStopSignals();

  auto tun = wg::LinuxTun::Create(ifname, mtu);
  if (!tun.ok()) {
    std::cerr << tun.error().Message() << "\n";
    return 1;
  }
  auto bind = std::make_shared<wg::UdpBind>();
  auto dev = wg::Device::New(*tun, bind, wg::DeviceLogger{});
  if (Error err = dev->SetPrivateKey(priv_key)) return 1;
  dev->SetListenPort(uint16_t(port));
  auto p = dev->NewPeer(peer_key_value);
  if (!p.ok()) return 1;
  (*p)->SetAllowedIPs({netip::MustParsePrefix(allowed)});
  if (!endpoint.empty()) {
    auto ep = bind->ParseEndpoint(endpoint);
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
