// File: app/window/window_rpc.h
//
// The main window serves the child windows' remote-file and remote-shell
// requests, and the primary screen's work area, over three window channels;
// each request runs the main window's `Halvern` operation of the same name.
// A transfer's progress goes back to the window named by the request's
// "windowId" only.
//
// Every request carries an argument map; a required argument that is
// missing or of another kind, and every failure of the operation, answer a
// channel error. GUI thread only.
#pragma once

#include <cstdint>
#include <functional>

#include "app/bridge/halvern/halvern.h"
#include "app/state/messages_store.h"
#include "app/window/window_registry.h"

namespace velmora::window {

inline constexpr char kFileBrowserRpc[] = "velmora/file-browser-rpc";
inline constexpr char kSshRpc[] = "velmora/ssh-rpc";
inline constexpr char kShellRpc[] = "velmora/shell-rpc";
// Time limits of the requests that name none.
inline constexpr int64_t kShortRpcTimeoutMs = 15000;
inline constexpr int64_t kTransferRpcTimeoutMs = 60000;
// The window method a transfer's progress arrives by.
inline constexpr char kSftpTransferProgress[] = "sftpTransferProgress";

struct WorkArea {
  double visX = 0, visY = 0, visWidth = 0, visHeight = 0, sizeWidth = 0, sizeHeight = 0;
};
// The primary screen's, from QScreen; all zero without a screen.
WorkArea PrimaryWorkArea();

// "addFileMessage" stores into `messages` (none: the record is refused and
// answered with an empty map).
void RegisterFileBrowserRpcHandler(WindowChannelHub& hub, WindowRegistry& windows, bridge::Halvern& halvern,
                                   state::PersistedMessagesStore* messages = nullptr);
void RegisterSshRpcHandler(WindowChannelHub& hub, bridge::Halvern& halvern);
void RegisterShellRpcHandler(WindowChannelHub& hub, std::function<WorkArea()> work_area = PrimaryWorkArea);

}  // namespace velmora::window
