// Fresh WireGuard private keys in files, for the two sides of a bench started
// as separate programs.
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

}  // namespace halvern::bench
