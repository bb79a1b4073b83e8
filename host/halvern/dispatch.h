// File: host/halvern/dispatch.h
//
// The method channel "velmora/halvern" of one window: the dispatcher looks a
// call up by its exact name, reads its arguments (each with its method's
// default) on the GUI thread, runs its engine call on its lane and replies
// with the engine's text unchanged, or with the method's own reply when no
// bridge can be had. Names it does not know, in any other case too, get the
// not-implemented reply.
//
// Lanes (host/channel/lanes.h), so that no engine call runs on the GUI
// thread and a slow one delays only what must wait for it:
//   - direct: short calls that answer at once (status, version, forwards,
//     transfer cancel, terminal read and close), never behind a queue;
//   - the caller's window FIFO: every other call of that window, in order;
//   - transfer: file transfers, which a cancel on the direct lane overtakes;
//   - lifecycle: `up` and `down`, in the order they came, on the direct pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "host/channel/channel_host.h"
#include "host/channel/lanes.h"
#include "host/halvern/accessibility.h"
#include "host/halvern/embedded_qv_core.h"
#include "host/halvern/halvern_plugin.h"
#include "host/halvern/method_row.h"
#include "host/halvern/route_manager.h"
#include "host/halvern/state_dir_repair.h"
#include "host/halvern/system_extension_installer.h"
#include "host/halvern/system_tun_road.h"
#include "host/halvern/update_service.h"

namespace velmora::core {

std::span<const MethodRow> MethodTable();
// The row of that exact name in either table; null for any other.
const MethodRow* FindMethod(std::string_view name);

// What every window's dispatcher shares. A seam left null takes its
// stand-in (no system TUN, no repair needed, no updates, an installer that
// only submits, no permission to post input events).
struct DispatchDeps {
  std::shared_ptr<EmbeddedQvCore> core;
  std::shared_ptr<channel::Lanes> lanes;
  std::shared_ptr<RouteManager> routes;
  std::shared_ptr<SystemTunRoad> system_tun;
  std::shared_ptr<StateDirRepair> repair;
  std::shared_ptr<UpdateService> updates;
  std::shared_ptr<SystemExtensionInstaller> installer;
  // Whether this process may post input events, asking once (accessibility.h).
  std::function<AccessibilityRequest()> accessibility;
};

// Serves kMethodChannel on registrar's window for plugin, the window's
// engine plugin instance: a start whose instance has gone before it runs
// does nothing. Queued calls run on the lane of registrar's window token.
void ServeMethodChannel(channel::Registrar& registrar, const std::shared_ptr<HalvernPlugin>& plugin,
                        DispatchDeps deps);

}  // namespace velmora::core
