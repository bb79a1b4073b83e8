// File: zuzu/zuzuhttp/meta_cert.h
//
// The relay's meta certificate: a certificate sent after the leaf whose
// subject is "zuzukey" + 64 hex digits of the server's node key and whose
// serial number (at most 8 bits) is the server's protocol version. With
// both, a client skips the server-key frame and uses fast start.
#pragma once

#include <cstdint>
#include <span>

#include "net/tlsconn/certificate.h"
#include "types/key/node.h"

namespace halvern::zuzuhttp {

struct MetaCert {
  key::NodePublic server_key;  // zero when none was found
  int version = 0;
};

// Looks only after the leaf (chain[0]): the leaf is what the handshake
// verified, and a "zuzukey" certificate in its place proves nothing.
MetaCert ParseMetaCert(std::span<const tlsconn::Certificate> chain);

}  // namespace halvern::zuzuhttp
