// File: app/state/forwards_replay.h
//
// `RememberedForwards`: the connection controller's ForwardsReplay. After
// each connect it asks the engine to open the remembered port mappings and
// RDP forwards again, deciding per forward whether to try, skip or forget
// it (evaluateForward), keeps each forward's failure record, follows the
// local port the engine actually opened (moving the .rdp files along) and
// ends the RDP replay with the sweep of orphaned .rdp files. While the
// engine runs, refreshForwardsNow() takes the engine's list of open
// forwards as the truth and reopens a port mapping that went missing.
//
// A replay whose peer list cannot be read decides nothing: with no
// addresses every forward would look gone and be marked given up, so such a
// replay leaves every forward and record as it was.
//
// GUI thread only; continuations are guarded on the object. Notifies when
// activeForwardPorts() changes.
#pragma once

#include <QObject>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "app/bridge/halvern/halvern.h"
#include "app/state/app_prefs.h"
#include "app/state/connection_seams.h"
#include "app/util/change_notifier.h"

namespace velmora::state {

struct RememberedForwardsDeps {
  bridge::Halvern& halvern;
  AppPrefs& prefs;
  std::function<Timestamp()> now;
  // Whether the controller's status is running.
  std::function<bool()> running;
  // The folder of the .rdp files (rdpFilesFolder in the app).
  std::function<halvern::Result<std::filesystem::path>()> rdpFolder;
};

class RememberedForwards final : public ForwardsReplay, public util::ChangeNotifier {
 public:
  // A port mapping missing from the engine is reopened at most this often.
  static constexpr std::chrono::seconds kReactivateSpacing{30};

  explicit RememberedForwards(RememberedForwardsDeps deps);

  util::Pending<util::Unit> reapplyPortMappings() override;
  util::Pending<util::Unit> reapplyRdpForwards() override;
  util::Pending<util::Unit> refreshForwardsNow() override;

  // Opens one mapping now and records the outcome; never fails.
  util::Pending<util::Unit> tryOpenMapping(const PortMapping& mapping);
  // Closes the forward of key ("host:peerPort") with the token the engine
  // last listed for it, else the one its opening answered; nothing when
  // neither is known.
  util::Pending<util::Unit> closeForward(const std::string& key);
  // Deletes the .rdp files no live forward backs; the number deleted.
  util::Pending<int> pruneOrphanRdpFiles();

  // key to the local port of each forward the engine holds open.
  const std::map<std::string, int64_t>& activeForwardPorts() const { return activeForwardPorts_; }

 private:
  // The peers' addresses; none when the engine could not list them.
  util::Pending<std::optional<std::set<std::string>>> netmapHostSet();
  util::Pending<util::Unit> replayMapping(const PortMapping& mapping, const std::set<std::string>& hosts);
  util::Pending<util::Unit> replayRdpEntry(const std::string& entry, const std::set<std::string>& hosts);
  util::Pending<util::Unit> recordMappingSuccess(const PortMapping& mapping, const bridge::PortForward& reply);
  util::Pending<util::Unit> recordMappingFailure(const PortMapping& mapping, const std::string& error,
                                                 const std::string& context);
  util::Pending<bridge::PortForward> open(const std::string& host, int peerPort, std::optional<int> localPort);
  util::Pending<int> patchRdpFiles(int newPort, int oldPort);
  void setActiveForwards(std::map<std::string, int64_t> ports);
  void publishOpened(const std::string& key, int64_t port);

  RememberedForwardsDeps d_;
  std::map<std::string, int64_t> activeForwardPorts_;
  std::map<std::string, Timestamp> mappingReactivatedAt_;
  // key to the token of the engine's last listing, or of the last opening.
  std::map<std::string, std::string> listedTokens_;
  std::map<std::string, std::string> openedTokens_;
  QObject alive_;
};

}  // namespace velmora::state
