#include "wgengine/magic_conn.h"

namespace halvern::wgengine {

const Error& ErrMagicsockUnsupported() {
  static const Error* e = new Error(Error::New("magicsock: not supported"));
  return *e;
}

Error MagicConn::HandleDiscoKeyAdvertisement(const corvcfg::NodeView& node, const key::DiscoPublic& k) {
  c_->HandleDiscoKeyAdvertisement(node, k);
  return Error();
}

std::string MagicConn::LastRecvActivityOfNodeKey(const key::NodePublic&) const { return "never"; }

void MagicConn::Ping(const corvcfg::NodeView&, ipnstate::PingResult res, int,
                     const std::function<void(const ipnstate::PingResult&)>& cb) {
  res.Err = ErrMagicsockUnsupported().Message();
  cb(res);
}

}  // namespace halvern::wgengine
