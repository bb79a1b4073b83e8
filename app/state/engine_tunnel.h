// File: app/state/engine_tunnel.h
//
// `EngineTunnel`: the main window's connection as the shell needs it, over
// the engine client: the status documents as they come, the peers and the
// self status refreshed once per new document while running, connect (the
// account's connect parameters, then `up`), disconnect (`down`) and the
// device's sign-out (down, then the route preferences cleared).
// GUI thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QObject>

#include "app/bridge/halvern/halvern.h"
#include "app/state/tunnel_control.h"

namespace velmora::state {

struct UpParams {
  std::string authKey;  // a credential: never logged
  std::string hostname;
  bool useSystemTun = false;
};

class EngineTunnel final : public TunnelControl {
 public:
  EngineTunnel(bridge::Halvern& halvern, bridge::TunnelStatus initial, std::function<util::Pending<UpParams>()> params);

  const bridge::TunnelStatus& status() const override { return status_; }
  const bridge::SelfStatus& selfStatus() const override { return self_; }
  const std::vector<bridge::PeerInfo>& peers() const override { return peers_; }
  int64_t incomingWaiting() const override { return 0; }
  int64_t incomingSeen() const override { return 0; }

  util::Pending<util::Unit> connect() override;
  util::Pending<util::Unit> disconnect() override;
  util::Pending<util::Unit> signOut() override;

 private:
  void OnStatus(bridge::TunnelStatus s);

  bridge::Halvern& halvern_;
  bridge::TunnelStatus status_;
  bridge::SelfStatus self_;
  std::vector<bridge::PeerInfo> peers_;
  std::function<util::Pending<UpParams>()> params_;
  int64_t refreshedSeq_ = -1;
  bridge::Subscription statusSub_;
  QObject alive_;
};

}  // namespace velmora::state
