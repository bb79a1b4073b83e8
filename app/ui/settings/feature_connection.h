// File: app/ui/settings/feature_connection.h
//
// What the settings and features screens ask of the rest of the app, as
// two seams: the connection (the status, whether the features have been
// handed to the engine since the last connect, the exit node, the exit
// route approval and forgetting this device) and the remembered forwards
// that the connection opens in the engine. `app/window` fills them from
// the main window's controller; tests script fakes. Both notify on every
// change of what they report. GUI thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/bridge/halvern/records.h"
#include "app/state/prefs_records.h"
#include "app/util/change_notifier.h"
#include "app/util/pending.h"

namespace velmora::settings {

class FeatureConnection : public util::ChangeNotifier {
 public:
  virtual const bridge::TunnelStatus& status() const = 0;
  // True once the features have been handed to the engine after the last
  // connect, while it runs.
  virtual bool featuresApplied() const = 0;
  // The exit node this device routes through, by name; none when none.
  virtual std::optional<std::string> exitNodeName() const = 0;
  // The service's error text, or none.
  virtual util::Pending<std::optional<std::string>> approveOwnExitRoutes() = 0;
  // Forgets this device's connection key: the engine's error text, or none.
  virtual util::Pending<std::optional<std::string>> logout() = 0;
};

inline bool TunnelRunning(const FeatureConnection& c) { return c.status().state == bridge::TunnelState::running; }

// The custom port mappings and the Remote Desktop forwards as the engine
// holds them. Outcomes go into the forward's bookkeeping record; none of
// these fails.
class ForwardControl : public util::ChangeNotifier {
 public:
  // key ("host:peerPort") to the local port of every forward open now.
  virtual const std::map<std::string, int64_t>& activeForwardPorts() const = 0;
  // Opens the mapping's forward while the engine runs; otherwise records
  // the failure (the next connect opens it).
  virtual util::Pending<util::Unit> tryOpenMapping(const state::PortMapping& mapping) = 0;
  // Opens the forward again: none when it is open afterwards, else the last
  // recorded error.
  virtual util::Pending<std::optional<std::string>> reactivateForward(const std::string& host, bool rdp,
                                                                      std::optional<int> localPort,
                                                                      int peerPort) = 0;
  // Closes the forward of key when one is open; nothing otherwise.
  virtual util::Pending<util::Unit> closeForward(const std::string& key) = 0;
  // Removes the Remote Desktop files that no stored forward backs.
  virtual util::Pending<util::Unit> pruneOrphanRdpFiles() = 0;
};

}  // namespace velmora::settings
