/*
 * Answers each advertisement with the same process-lifetime error, whatever node and key it is
 * given.
 */
#include "wgengine/magic_conn.h"

namespace halvern::wgengine {

const Error& ErrMagicsockUnsupported() {
  static const Error* e = new Error(Error::New("magicsock: not supported"));
  return *e;
}

Error MagicConn::HandleDiscoKeyAdvertisement(const corvcfg::NodeView&, const key::DiscoPublic&) {
  return ErrMagicsockUnsupported();
}

}  // namespace halvern::wgengine
