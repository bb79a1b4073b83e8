// File: wgengine/magic_conn.h
//
// The engine's view of the magic socket. Calls the socket does not offer
// yet answer ErrMagicsockUnsupported (or report it in a ping result) and
// change nothing, so the engine runs over direct UDP paths alone.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "corvcfg/node.h"
#include "ipn/ipnstate/ipnstate.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::wgengine {

// "magicsock: not supported"
const Error& ErrMagicsockUnsupported();

class MagicConn {
 public:
  explicit MagicConn(std::shared_ptr<magicsock::Conn> c) : c_(std::move(c)) {}

  const std::shared_ptr<magicsock::Conn>& conn() const { return c_; }
  std::shared_ptr<wireguard::Bind> Bind() const { return c_->Bind(); }
  Error Close() { return c_->Close(); }
  uint16_t LocalPort() const { return c_->LocalPort(); }
  void SetNetworkUp(bool up) { c_->SetNetworkUp(up); }
  void Rebind() { c_->Rebind(); }
  Error SetPrivateKey(const key::NodePrivate& k) {
    c_->SetPrivateKey(k);
    return Error();
  }
  void SetPreferredPort(uint16_t port) { c_->SetPreferredPort(port); }
  void ReSTUN(std::string_view reason) { c_->ReSTUN(reason); }
  bool ShouldPMTUD() const { return c_->PeerMTUEnabled(); }
  bool PeerMTUEnabled() const { return c_->PeerMTUEnabled(); }
  void UpdatePMTUD() { c_->SetPeerMTUEnabled(ShouldPMTUD()); }
  int ZUZUs() const { return c_->ZUZUs(); }
  key::DiscoPublic DiscoPublicKey() const { return key::DiscoPublic(); }
  void UpdateStatus(ipnstate::StatusBuilder& sb) { c_->UpdateStatus(sb); }
  Error HandleDiscoKeyAdvertisement(const corvcfg::NodeView& node, const key::DiscoPublic& k);
  std::string LastRecvActivityOfNodeKey(const key::NodePublic& k) const;
  // Calls cb with the result, its Err set when the ping cannot be sent.
  void Ping(const corvcfg::NodeView& peer, ipnstate::PingResult res, int size,
            const std::function<void(const ipnstate::PingResult&)>& cb);

 private:
  const std::shared_ptr<magicsock::Conn> c_;
};

}  // namespace halvern::wgengine
