// File: devnet/zuzu/tls_material.h
//
// TLS for the local mesh's relay: a devnet CA, a leaf for the server's host
// name and addresses, and the meta certificate carrying the server's node
// key (subject "zuzukey" + 64 hex digits, serial 2 = protocol version),
// which lets a TLS 1.3 client skip the server-key frame. The chain sent is
// exactly leaf, then meta.
//
// Kept in a state directory (the devnet CA's): ca.pem and ca.key survive
// restarts; the leaf and meta certificates are made again whenever host,
// addresses or node key change. A file is made only when it does not exist:
// one that exists but cannot be read is an error, never replaced.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "net/netip/netip.h"
#include "types/key/node.h"

namespace halvern::devzuzu {

inline constexpr std::string_view kMetaCertPrefix = "zuzukey";
inline constexpr long kMetaCertSerial = 2;

struct TLSMaterial {
  std::string ca_pem;
  std::string chain_pem;  // leaf, then meta
  std::string key_pem;    // the leaf's key
  // "sha256-raw:" + hex SHA-256 of the leaf's DER: the relay map's CertName.
  std::string cert_name;
};

// Loads the material from dir, making what is absent or stale.
Result<TLSMaterial> LoadOrCreateTLS(const std::string& dir, const std::string& host_name,
                                    const std::vector<netip::Addr>& addrs, const key::NodePublic& server_key);

// The node key in dir/node.key, made on first use (mode 0600).
Result<key::NodePrivate> LoadOrCreateNodeKey(const std::string& dir);

}  // namespace halvern::devzuzu
