// File: wgengine/magic_conn.h
//
// What the engine needs of the magic socket beyond the socket's own calls:
// the in-band disco key advertisement, which it cannot take yet and answers
// ErrMagicsockUnsupported, changing nothing.
#pragma once

#include <memory>

#include "base/error.h"
#include "corvcfg/node.h"
#include "types/key/disco.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::wgengine {

// "magicsock: not supported"
const Error& ErrMagicsockUnsupported();

class MagicConn {
 public:
  explicit MagicConn(std::shared_ptr<magicsock::Conn> c) : c_(std::move(c)) {}

  Error HandleDiscoKeyAdvertisement(const corvcfg::NodeView& node, const key::DiscoPublic& k);

 private:
  const std::shared_ptr<magicsock::Conn> c_;
};

}  // namespace halvern::wgengine
