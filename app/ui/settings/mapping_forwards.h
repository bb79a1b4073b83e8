// File: app/ui/settings/mapping_forwards.h
//
// `MappingForwards`: the ForwardControl of the main window. It opens the
// remembered forwards in the window's engine, keeps the port and token of
// each open one, records every outcome in the forward's bookkeeping record
// and closes a forward by its key. The connection opens the remembered
// forwards itself after each connect: on every status event while running
// the map takes in what the engine lists as open. The engine drops every
// forward when the tunnel stops, and so does this map. GUI thread only; continuations are
// guarded on the object.
#pragma once

#include <QObject>

#include <functional>
#include <map>
#include <string>

#include "app/bridge/halvern/halvern.h"
#include "app/state/app_prefs.h"
#include "app/ui/settings/feature_connection.h"
#include "app/util/timestamp.h"

namespace velmora::settings {

class MappingForwards final : public QObject, public ForwardControl {
 public:
  // pruneRdpFiles removes the Remote Desktop files no forward backs; now
  // stamps the records. All outlive the object.
  MappingForwards(bridge::Halvern& halvern, state::AppPrefs& prefs, FeatureConnection& connection,
                  std::function<util::Pending<util::Unit>()> pruneRdpFiles, std::function<util::Timestamp()> now);
  ~MappingForwards() override;

  const std::map<std::string, int64_t>& activeForwardPorts() const override { return ports_; }
  util::Pending<util::Unit> tryOpenMapping(const state::PortMapping& mapping) override;
  util::Pending<std::optional<std::string>> reactivateForward(const std::string& host, bool rdp,
                                                              std::optional<int> localPort, int peerPort) override;
  util::Pending<util::Unit> closeForward(const std::string& key) override;
  util::Pending<util::Unit> pruneOrphanRdpFiles() override { return pruneRdpFiles_(); }

 private:
  // Opens the forward: none when it is open afterwards, else the error.
  util::Pending<std::optional<std::string>> Open(const std::string& host, int peerPort, std::optional<int> localPort,
                                                 bool rdp);
  util::Pending<util::Unit> Record(const std::string& key, bool rdp, std::optional<std::string> error);
  // Takes in the engine's open forwards, for the status event `eventSeq`.
  void Adopt(int64_t eventSeq);

  bridge::Halvern& halvern_;
  state::AppPrefs& prefs_;
  FeatureConnection& connection_;
  std::function<util::Pending<util::Unit>()> pruneRdpFiles_;
  std::function<util::Timestamp()> now_;
  util::ChangeNotifier::ListenerId listener_;
  std::map<std::string, int64_t> ports_;
  std::map<std::string, std::string> tokens_;
  int64_t adoptedSeq_ = -1;
};

}  // namespace velmora::settings
