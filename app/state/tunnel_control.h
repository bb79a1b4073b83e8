// File: app/state/tunnel_control.h
//
// `TunnelControl`: what the shell (home page, sign-in gate, tray, root)
// reads of and asks of the main window's connection: the status, the self
// status, the incoming-file counts, connect, disconnect and the sign-out of
// the device. A change notifier: it notifies on every status change.
// GUI thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "app/bridge/halvern/records.h"
#include "app/util/change_notifier.h"
#include "app/util/pending.h"

namespace velmora::state {

class TunnelControl : public util::ChangeNotifier {
 public:
  virtual const bridge::TunnelStatus& status() const = 0;
  virtual const bridge::SelfStatus& selfStatus() const = 0;
  virtual const std::vector<bridge::PeerInfo>& peers() const = 0;
  // Incoming files waiting for acceptance, and those of them already seen.
  virtual int64_t incomingWaiting() const = 0;
  virtual int64_t incomingSeen() const = 0;

  virtual util::Pending<util::Unit> connect() = 0;
  virtual util::Pending<util::Unit> disconnect() = 0;
  // Disconnects and forgets the routes this device asked for.
  virtual util::Pending<util::Unit> signOut() = 0;
};

}  // namespace velmora::state
