// File: control/controlclient/updaters.h
//
// Where a map session delivers what it made of a map response. Every
// updater offers `NetmapUpdater`; the other three are optional and are
// found on the same object with dynamic_cast. An updater that lacks one
// counts as "not applied", and the session then builds a full map.
//
// Everything handed over is shared read-only with the session and with
// other maps: keep it, pass it to another task, but never change it.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "corvcfg/filter.h"
#include "corvcfg/ids.h"
#include "corvcfg/node.h"
#include "types/netmap/netmap.h"
#include "types/views/views.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace halvern::controlclient {

class NetmapUpdater {
 public:
  virtual ~NetmapUpdater() = default;
  virtual void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> nm) = 0;
};

class NetmapDeltaUpdater {
 public:
  virtual ~NetmapDeltaUpdater() = default;
  // True when applied; false makes the session send a full map instead.
  virtual bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts) = 0;
};

class PacketFilterUpdater {
 public:
  virtual ~PacketFilterUpdater() = default;
  virtual bool UpdatePacketFilter(views::Slice<corvcfg::FilterRule> rules,
                                  const std::vector<filtertype::Match>& matches) = 0;
};

class UserProfileUpdater {
 public:
  virtual ~UserProfileUpdater() = default;
  virtual bool UpdateUserProfiles(const std::map<corvcfg::UserID, corvcfg::UserProfileView>& profiles) = 0;
};

}  // namespace halvern::controlclient
