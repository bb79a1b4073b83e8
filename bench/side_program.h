// For benches whose two sides run as separate programs, one per namespace:
// fresh WireGuard private keys in files, and the flags each side is given.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <string>

#include "platform/wireguard/crypto.h"
#include "platform/wireguard/wgtest/key_text.h"

namespace halvern::bench {

// Key files <stem>0-<sfx> and <stem>1-<sfx>, each holding a new private key in
// hex; removed when this goes.
class KeyFilePair {
 public:
  KeyFilePair(const std::string& stem, const std::string& sfx) {
    for (int i = 0; i < 2; i++) {
      paths_[i] = stem + std::to_string(i) + "-" + sfx;
      std::ofstream f(paths_[i]);
      f << wireguard::KeyHex(wireguard::NewPrivateKey()) << "\n";
      f.close();
      chmod(paths_[i].c_str(), 0600);
    }
  }
  ~KeyFilePair() {
    for (const std::string& p : paths_) unlink(p.c_str());
  }
  KeyFilePair(const KeyFilePair&) = delete;
  KeyFilePair& operator=(const KeyFilePair&) = delete;

  const std::string& operator[](int i) const { return paths_[i]; }

 private:
  std::array<std::string, 2> paths_;
};

struct SideArgs {
  std::string ifname, self_key, peer_key, endpoint, subnet = "100.64.0", ready;
  int self_index = 0;  // 0 or 1: picks the mesh address <subnet>.<index+1>
  int port = 0;
};

// The flags after the mode (argv[1]), as name/value pairs; unknown names are
// skipped.
inline SideArgs ParseSide(int argc, char** argv) {
  SideArgs a;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string f = argv[i], v = argv[i + 1];
    if (f == "--ifname") a.ifname = v;
    else if (f == "--key-file") std::ifstream(v) >> a.self_key;
    else if (f == "--peer-key-file") std::ifstream(v) >> a.peer_key;
    else if (f == "--endpoint") a.endpoint = v;
    else if (f == "--index") a.self_index = std::stoi(v);
    else if (f == "--listen-port") a.port = std::stoi(v);
    else if (f == "--subnet") a.subnet = v;
    else if (f == "--ready") a.ready = v;
  }
  return a;
}

}  // namespace halvern::bench
